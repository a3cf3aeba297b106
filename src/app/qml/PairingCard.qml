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
                Text { objectName: "pairingTitle"; text: "Join the room"; font.pixelSize: 23; font.weight: Font.Medium; color: theme.ink; Layout.alignment: Qt.AlignHCenter }
                Text {
                    objectName: "pairingSubtitle"
                    text: "Scan with Quaverly on your iPhone."
                    font.pixelSize: theme.subheadline; color: theme.secondary; horizontalAlignment: Text.AlignHCenter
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
            // A disclosure: the chevron turns down while the code shows under it. A positioner, not
            // a layout: it moves the code below the title each time the code is shown.
            Column {
                objectName: "disclosure"
                Layout.fillWidth: true
                AbstractButton {
                    objectName: "connectManually"
                    checkable: true
                    checked: card.showingPairingCode
                    onToggled: card.showingPairingCode = checked
                    Accessible.name: "Connect manually"
                    padding: 0
                    contentItem: Row {
                        spacing: 2
                        SymbolText {
                            symbol: card.showingPairingCode ? "chevron.down" : "chevron.right"
                            textSize: theme.caption; color: theme.secondary
                            anchors.verticalCenter: parent.verticalCenter
                        }
                        Text { text: "Connect manually"; font.pixelSize: theme.caption; color: theme.secondary; anchors.verticalCenter: parent.verticalCenter }
                    }
                }
                TextEdit {
                    objectName: "pairingCode"
                    visible: card.showingPairingCode
                    width: parent.width
                    topPadding: 8
                    text: host.code
                    readOnly: true; selectByMouse: true
                    font.family: "monospace"; font.pixelSize: theme.caption; color: theme.secondary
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
                Text {
                    objectName: "waitingSymbol"
                    anchors.centerIn: parent
                    text: host.waitingGlyph; font.family: "Material Icons"; color: theme.onBrand
                    font.pixelSize: Math.round(42 * 1.2)  // a symbol at 42, as SymbolText sizes them
                    Accessible.ignored: true
                }
            }
            ColumnLayout {
                spacing: 8
                Layout.alignment: Qt.AlignHCenter
                Text { objectName: "waitingTitle"; text: host.waitingTitle; font.pixelSize: 23; font.weight: Font.Medium; color: theme.ink; Layout.alignment: Qt.AlignHCenter }
                Text {
                    objectName: "waitingSubtitle"
                    text: host.waitingSubtitle; font.pixelSize: theme.subheadline; color: theme.secondary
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
                    objectName: "idleSubtitle"
                    text: "Get Lyrebell on your iPhone, then start a room to sing together."
                    font.pixelSize: theme.subheadline; color: theme.secondary; horizontalAlignment: Text.AlignHCenter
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
