// The phone app's store page: its QR code, how to use it, the link and a copy button.
import QtQuick
import QtQuick.Layouts
import QtQuick.Controls.Basic

Rectangle {
    signal copyLink()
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
            width: 118 + 20; height: 118 + 20; radius: 14; color: "white"
            Image {
                objectName: "appStoreQRCode"
                anchors.centerIn: parent
                width: 118; height: 118
                source: host.hasStoreQR ? "image://quaverly/store" : ""
                smooth: false
                Accessible.role: Accessible.Graphic
                Accessible.name: "Lyrebell iPhone App Store QR code"
                Accessible.description: "appStoreQRCode"
            }
        }
        ColumnLayout {
            Layout.fillWidth: true
            spacing: 8
            Text { text: "IPHONE APP"; font.pixelSize: 10; font.weight: Font.Medium; font.letterSpacing: 1.3; color: theme.secondary }
            Text { text: "Scan to download"; font.pixelSize: 13; font.weight: Font.Medium; color: theme.ink }
            Text {
                text: "Point your iPhone Camera here to open Lyrebell on the App Store."
                font.pixelSize: 11; color: theme.secondary; wrapMode: Text.WordWrap; Layout.fillWidth: true
            }
            RowLayout {
                spacing: 10
                Layout.topMargin: 2
                Text {
                    objectName: "appStoreLink"
                    Accessible.description: "appStoreLink"
                    text: "App Store \u2197"; font.pixelSize: 11; font.weight: Font.Medium; color: theme.violet
                    MouseArea { anchors.fill: parent; cursorShape: Qt.PointingHandCursor; onClicked: host.openAppStore() }
                }
                Text {
                    objectName: "copyAppStoreLink"
                    Accessible.role: Accessible.Button
                    Accessible.name: text
                    Accessible.description: "copyAppStoreLink"
                    text: host.copyLinkLabel; font.pixelSize: 11; font.weight: Font.Medium; color: theme.accent
                    MouseArea { anchors.fill: parent; cursorShape: Qt.PointingHandCursor; onClicked: copyLink() }
                }
            }
        }
    }
}
