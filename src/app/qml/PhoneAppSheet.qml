// How to get the phone app: its store page as a QR code, as text, copied or opened. The sheet
// holds no state: the presenter copies, raises the copied flag and hides it.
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
            Text { objectName: "sheetTitle"; text: "Get Lyrebell on iPhone"; font.pixelSize: theme.title3; font.weight: Font.DemiBold; color: theme.ink }
            Item { Layout.fillWidth: true }
        }
        Text {
            objectName: "sheetInstruction"
            text: "Scan this QR code with your iPhone\u2019s Camera app to download Lyrebell from the App Store."
            font.pixelSize: theme.subheadline; color: theme.secondary; wrapMode: Text.WordWrap; Layout.fillWidth: true
        }
        Rectangle {
            visible: host.hasStoreQR
            Layout.alignment: Qt.AlignHCenter
            implicitWidth: 180 + 32; implicitHeight: 180 + 32; radius: 16; color: "white"
            Image {
                objectName: "sheetQRCode"
                anchors.centerIn: parent
                width: 180; height: 180
                source: host.hasStoreQR ? "image://quaverly/store" : ""
                smooth: false
                Accessible.role: Accessible.Graphic
                Accessible.name: "Lyrebell iPhone App Store QR code"
            }
        }
        TextEdit {
            objectName: "sheetLink"
            text: host.appStoreURL; readOnly: true; selectByMouse: true
            font.family: "monospace"; font.pixelSize: theme.caption; color: theme.secondary
            Layout.alignment: Qt.AlignHCenter
        }
        RowLayout {
            spacing: 12
            Layout.fillWidth: true
            QuaverlyButton { objectName: "sheetCopyLink"; text: host.sheetCopyLabel; onClicked: sheet.copyLink() }
            QuaverlyButton { objectName: "sheetOpenAppStore"; text: "Open App Store"; onClicked: host.openAppStore() }
            Item { Layout.fillWidth: true }
            QuaverlyButton { objectName: "sheetDone"; text: "Done"; primary: true; onClicked: sheet.done() }
        }
    }
}
