// Getting onto a phone: with a store, the app's store page (its QR code, how to use it, the link
// and a copy button); without one, singing from the phone's browser and its certificate step.
import QtQuick
import QtQuick.Layouts
import QtQuick.Controls.Basic

Rectangle {
    signal copyLink()
    objectName: "storeCard"
    color: theme.canvas
    radius: 16
    border.width: 1
    border.color: Qt.rgba(theme.outline.r, theme.outline.g, theme.outline.b, 0.7)
    implicitHeight: row.implicitHeight + 28

    RowLayout {
        id: row
        anchors.fill: parent
        anchors.margins: 14
        spacing: 16
        Rectangle {
            visible: host.hasStoreQR
            implicitWidth: 118 + 20; implicitHeight: 118 + 20; radius: 14; color: "white"
            Image {
                objectName: "appStoreQRCode"
                anchors.centerIn: parent
                width: 118; height: 118
                source: host.hasStoreQR ? "image://quaverly/store" : ""
                smooth: false
                Accessible.role: Accessible.Graphic
                Accessible.name: host.sheetQRName
                Accessible.description: "appStoreQRCode"
            }
        }
        ColumnLayout {
            Layout.fillWidth: true
            spacing: 8
            Text { objectName: "storeHeading"; text: host.storeHeading; font.pixelSize: 10; font.weight: Font.Medium; font.letterSpacing: 1.3; color: theme.secondary }
            Text { objectName: "storeTitle"; text: host.storeTitle; font.pixelSize: theme.subheadline; font.weight: Font.Medium; color: theme.ink }
            Text {
                objectName: "storeInstruction"
                text: host.storeInstruction
                font.pixelSize: theme.caption; color: theme.secondary; wrapMode: Text.WordWrap; Layout.fillWidth: true
            }
            RowLayout {
                visible: host.storeConfigured
                spacing: 10
                Layout.topMargin: 2
                Text {
                    objectName: "appStoreLink"
                    text: "App Store \u2197"
                    font.pixelSize: theme.caption
                    font.weight: Font.Medium
                    color: theme.violet
                    Accessible.role: Accessible.Link
                    Accessible.name: text
                    Accessible.description: "appStoreLink"
                    Accessible.onPressAction: host.openAppStore()
                    HoverHandler { cursorShape: Qt.PointingHandCursor }
                    TapHandler { onTapped: host.openAppStore() }
                }
                AbstractButton {
                    id: copyButton
                    objectName: "copyAppStoreLink"
                    text: copying.copyLinkLabel
                    Accessible.name: text
                    Accessible.description: "copyAppStoreLink"
                    padding: 0
                    font.pixelSize: theme.caption
                    font.weight: Font.Medium
                    opacity: down ? 0.72 : 1
                    contentItem: Text { text: copyButton.text; font: copyButton.font; color: theme.accent }
                    onClicked: copyLink()
                }
            }
        }
    }
}
