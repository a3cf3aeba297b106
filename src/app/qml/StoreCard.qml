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
                // Placed on whole device pixels, so that each module starts on one.
                x: Math.round((parent.width - width) / 2 * Screen.devicePixelRatio) / Screen.devicePixelRatio
                y: Math.round((parent.height - height) / 2 * Screen.devicePixelRatio) / Screen.devicePixelRatio
                width: implicitWidth; height: implicitHeight
                source: host.hasStoreQR ? "image://quaverly/store" : ""
                smooth: false
                // Asked for at its box of 118 by 118 (Qt asks the provider in device pixels), answered with
                // whole pixels per module; its implicit size shows one image pixel on one device pixel.
                sourceSize: Qt.size(118, 118)
                Accessible.role: Accessible.Graphic
                Accessible.name: host.sheetQRName
                Accessible.description: "Scan it with the phone's camera to open the app's store page"
            }
        }
        ColumnLayout {
            Layout.fillWidth: true
            spacing: 8
            Text { objectName: "storeHeading"; text: host.storeHeading; font.pixelSize: Math.round(10 * theme.scale); font.weight: Font.Medium; font.letterSpacing: 1.3; color: theme.secondary }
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
                // A link to the keyboard as well: Tab reaches it (with a ring), Return, Enter and
                // Space open it. Not a Control: a control's own role would hide the link role.
                Text {
                    id: storeLink
                    objectName: "appStoreLink"
                    text: "App Store \u2197"
                    font.pixelSize: theme.caption
                    font.weight: Font.Medium
                    font.underline: linkHover.hovered
                    color: theme.violet
                    activeFocusOnTab: true
                    Accessible.role: Accessible.Link
                    Accessible.name: text
                    Accessible.description: "Opens the app's store page in the browser"
                    Accessible.focusable: true
                    Accessible.onPressAction: host.openAppStore()
                    Keys.onReturnPressed: host.openAppStore()
                    Keys.onEnterPressed: host.openAppStore()
                    Keys.onSpacePressed: host.openAppStore()
                    HoverHandler { id: linkHover; cursorShape: Qt.PointingHandCursor }
                    TapHandler { onTapped: host.openAppStore() }
                    // Only the keyboard gives it focus (a tap does not), so focus is the keyboard's.
                    FocusRing { shown: storeLink.activeFocus; cornerRadius: 3 }
                }
                AbstractButton {
                    id: copyButton
                    objectName: "copyAppStoreLink"
                    text: copying.copyLinkLabel
                    Accessible.name: text
                    Accessible.description: "Copies the store page's link"
                    focusPolicy: Qt.StrongFocus
                    Keys.onReturnPressed: clicked()
                    Keys.onEnterPressed: clicked()
                    padding: 0
                    font.pixelSize: theme.caption
                    font.weight: Font.Medium
                    opacity: down ? 0.72 : 1
                    contentItem: Text {
                        text: copyButton.text; color: theme.accent
                        font.pixelSize: copyButton.font.pixelSize; font.weight: copyButton.font.weight
                        font.underline: copyButton.hovered
                    }
                    onClicked: copyLink()
                    FocusRing { shown: copyButton.visualFocus; cornerRadius: 3 }
                }
            }
        }
    }
}
