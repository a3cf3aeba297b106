// What the music player plays, and the button that enables its control from the phones.
import QtQuick
import QtQuick.Layouts

Card {
    objectName: "spotifyCard"
    implicitHeight: column.implicitHeight + 40

    ColumnLayout {
        id: column
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: parent.top
        anchors.margins: 20
        spacing: 12
        RowLayout {
            spacing: 14
            Layout.fillWidth: true
            Rectangle {
                implicitWidth: 40; implicitHeight: 40; radius: 12; color: theme.brand
                SymbolText { anchors.centerIn: parent; symbol: "music.note"; textSize: 19; color: theme.onBrand }
            }
            ColumnLayout {
                spacing: 5
                Layout.fillWidth: true
                Text { objectName: "spotifyHeading"; text: host.spotifyHeading; font.pixelSize: 10; font.weight: Font.Medium; font.letterSpacing: 1.4; color: theme.secondary }
                Text {
                    objectName: "spotifyTitle"
                    text: host.spotifyTitle; font.pixelSize: 14; font.weight: Font.Medium; color: theme.ink
                    maximumLineCount: 2; wrapMode: Text.Wrap; elide: Text.ElideRight; Layout.fillWidth: true
                }
                Text {
                    objectName: "spotifySubtitle"
                    text: host.spotifySubtitle; font.pixelSize: theme.subheadline; color: theme.secondary
                    wrapMode: Text.Wrap; Layout.fillWidth: true
                }
            }
        }
        QuaverlyButton {
            objectName: "enableSpotify"
            Accessible.description: "enableSpotify"
            visible: host.spotifyButtonShown
            enabled: host.spotifyButtonEnabled
            text: host.spotifyButtonLabel
            Layout.leftMargin: 54
            onClicked: host.enableSpotify()
        }
    }
}
