// The room's state: the join QR code with the code under "Connect manually", a room being
// prepared (or full), or idle with the phone app's store card; the session button at its foot.
import QtQuick
import QtQuick.Layouts
import QtQuick.Controls.Basic

Card {
    id: card
    objectName: "pairingCard"
    property bool showingPairingCode: false
    signal copyLink()
    implicitHeight: Math.max(438, column.implicitHeight + 48)
    implicitWidth: column.implicitWidth + 48

    ColumnLayout {
        id: column
        anchors.fill: parent
        anchors.margins: 24
        spacing: 20

        // A. Pairing
        ColumnLayout {
            objectName: "pairingState"
            visible: host.roomState === 0
            Layout.alignment: Qt.AlignHCenter
            spacing: 20
            ColumnLayout {
                spacing: 7
                Layout.alignment: Qt.AlignHCenter
                Text { text: "Join the room"; font.pixelSize: 23; font.weight: Font.Medium; color: theme.ink; Layout.alignment: Qt.AlignHCenter }
                Text {
                    text: "Scan with Quaverly on your iPhone."
                    font.pixelSize: 13; color: theme.secondary; horizontalAlignment: Text.AlignHCenter
                    wrapMode: Text.WordWrap; Layout.maximumWidth: 280; Layout.alignment: Qt.AlignHCenter
                }
            }
            Rectangle {
                Layout.alignment: Qt.AlignHCenter
                width: 176 + 32; height: 176 + 32; radius: 16; color: "white"
                Image {
                    objectName: "pairingQRCode"
                    anchors.centerIn: parent
                    width: 176; height: 176
                    source: host.qrSource
                    smooth: false
                    cache: false
                    Accessible.role: Accessible.Graphic
                    Accessible.name: "Pairing QR code"
                }
            }
            ColumnLayout {
                Layout.fillWidth: true
                spacing: 0
                Text {
                    objectName: "connectManually"
                    text: (card.showingPairingCode ? "\u25BE " : "\u25B8 ") + "Connect manually"
                    font.pixelSize: 11; color: theme.secondary
                    MouseArea { anchors.fill: parent; onClicked: card.showingPairingCode = !card.showingPairingCode }
                }
                TextEdit {
                    objectName: "pairingCode"
                    visible: card.showingPairingCode
                    text: host.code
                    readOnly: true; selectByMouse: true
                    font.family: "monospace"; font.pixelSize: 11; color: theme.secondary
                    Layout.fillWidth: true; Layout.topMargin: 8
                    wrapMode: TextEdit.WrapAnywhere
                }
            }
        }

        // B. Waiting
        ColumnLayout {
            objectName: "waitingState"
            visible: host.roomState === 1
            Layout.alignment: Qt.AlignHCenter
            Layout.fillHeight: true
            spacing: 20
            Item { Layout.fillHeight: true }
            Rectangle {
                Layout.alignment: Qt.AlignHCenter
                width: 88; height: 88; radius: 44; color: theme.brand
                Text { anchors.centerIn: parent; text: host.waitingGlyph; font.family: "Material Icons"; font.pixelSize: 42; color: theme.onBrand }
            }
            ColumnLayout {
                spacing: 8
                Layout.alignment: Qt.AlignHCenter
                Text { objectName: "waitingTitle"; text: host.waitingTitle; font.pixelSize: 23; font.weight: Font.Medium; color: theme.ink; Layout.alignment: Qt.AlignHCenter }
                Text {
                    text: host.waitingSubtitle; font.pixelSize: 13; color: theme.secondary
                    horizontalAlignment: Text.AlignHCenter; wrapMode: Text.WordWrap
                    Layout.maximumWidth: 280; Layout.alignment: Qt.AlignHCenter
                }
            }
            Item { Layout.fillHeight: true }
        }

        // C. Idle
        ColumnLayout {
            objectName: "idleState"
            visible: host.roomState === 2
            Layout.fillWidth: true
            Layout.fillHeight: true
            spacing: 20
            ColumnLayout {
                spacing: 7
                Layout.alignment: Qt.AlignHCenter
                Text { objectName: "idleTitle"; text: "Ready when you are."; font.pixelSize: 23; font.weight: Font.Medium; color: theme.ink; Layout.alignment: Qt.AlignHCenter }
                Text {
                    text: "Get Lyrebell on your iPhone, then start a room to sing together."
                    font.pixelSize: 13; color: theme.secondary; horizontalAlignment: Text.AlignHCenter
                    wrapMode: Text.WordWrap; Layout.maximumWidth: 320; Layout.alignment: Qt.AlignHCenter
                }
            }
            StoreCard { Layout.fillWidth: true; onCopyLink: card.copyLink() }
            Item { Layout.fillHeight: true }
        }

        QuaverlyButton {
            objectName: "sessionToggle"
            Accessible.description: "sessionToggle"
            Layout.alignment: Qt.AlignHCenter
            primary: !host.running
            text: host.running ? "End session" : "Start session"
            onClicked: host.toggleSession()
        }
    }
}
