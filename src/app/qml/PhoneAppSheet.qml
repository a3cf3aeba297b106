// Getting onto a phone. With a store: the app's store page as a QR code, as text, copied or
// opened. Without one: the room's browser link as a QR code and as text, and the browser's
// certificate step. The sheet holds no state: the presenter copies, raises the copied flag and
// hides it.
import QtQuick
import QtQuick.Layouts
import QtQuick.Controls.Basic

Popup {
    id: sheet
    objectName: "getPhoneAppSheet"
    modal: true
    focus: true
    x: parent ? (parent.width - width) / 2 : 0
    y: parent ? Math.max(24, (parent.height - height) / 2) : 0
    width: 420
    padding: 24
    background: Rectangle { color: theme.surface; radius: 12; border.width: 1; border.color: theme.outline }
    signal copyLink()
    signal done()

    contentItem: ColumnLayout {
        spacing: 18
        RowLayout {
            spacing: 10
            Layout.fillWidth: true
            BrandMark { size: 36 }
            Text { objectName: "sheetTitle"; text: host.sheetTitle; font.pixelSize: theme.title3; font.weight: Font.DemiBold; color: theme.ink }
            Item { Layout.fillWidth: true }
        }
        Text {
            objectName: "sheetInstruction"
            text: host.sheetInstruction
            font.pixelSize: theme.subheadline; color: theme.secondary; wrapMode: Text.WordWrap; Layout.fillWidth: true
        }
        Text {
            objectName: "sheetCertificateSteps"
            visible: text !== ""
            text: host.certificateSteps
            font.pixelSize: theme.subheadline; color: theme.secondary; wrapMode: Text.WordWrap; Layout.fillWidth: true
        }
        Rectangle {
            visible: host.sheetQRSource !== ""
            Layout.alignment: Qt.AlignHCenter
            implicitWidth: 180 + 32; implicitHeight: 180 + 32; radius: 16; color: "white"
            Image {
                objectName: "sheetQRCode"
                // Placed on whole device pixels, so that each module starts on one.
                x: Math.round((parent.width - width) / 2 * Screen.devicePixelRatio) / Screen.devicePixelRatio
                y: Math.round((parent.height - height) / 2 * Screen.devicePixelRatio) / Screen.devicePixelRatio
                width: implicitWidth; height: implicitHeight
                source: host.sheetQRSource
                smooth: false
                // Asked for at its box of 180 by 180 (Qt asks the provider in device pixels), answered with
                // whole pixels per module; its implicit size shows one image pixel on one device pixel.
                sourceSize: Qt.size(180, 180)
                cache: false
                Accessible.role: Accessible.Graphic
                Accessible.name: host.sheetQRName
            }
        }
        CopyableText {
            objectName: "sheetLink"
            visible: text !== ""
            text: host.sheetLink
            color: theme.secondary
            horizontalAlignment: TextEdit.AlignHCenter
            Layout.fillWidth: true
            Accessible.name: host.storeConfigured ? "App Store link" : "Singer page link"
        }
        Text {
            objectName: "sheetHint"
            visible: text !== ""
            text: host.sheetHint
            font.pixelSize: theme.caption; color: theme.secondary; horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.WordWrap; Layout.fillWidth: true
        }
        RowLayout {
            spacing: 12
            Layout.fillWidth: true
            QuaverlyButton { objectName: "sheetCopyLink"; visible: host.sheetLink !== ""; text: copying.sheetCopyLabel; onClicked: sheet.copyLink() }
            QuaverlyButton { objectName: "sheetOpenAppStore"; visible: host.storeConfigured; text: "Open App Store"; onClicked: host.openAppStore() }
            Item { Layout.fillWidth: true }
            QuaverlyButton { objectName: "sheetDone"; text: "Done"; primary: true; onClicked: sheet.done() }
        }
    }
}
