// The host window's one view: header, the pairing and controls cards (side by side from 820
// wide, stacked below), the music card, the message line and the speaker hint.
import QtQuick
import QtQuick.Layouts
import QtQuick.Controls.Basic

Rectangle {
    id: view
    objectName: "hostView"
    color: theme.canvas
    property bool showingPairingCode: false
    property bool showingPhoneAppSheet: false
    readonly property bool sideBySide: width >= 820
    // Side by side the two cards take the taller one's height, so that their bottoms line up. It
    // follows their contents after the layout pass that changed them, never inside it: a card's
    // size changed while Qt 6.4's layouts arrange its contents crashes their grid engine.
    property real rowHeight: 438
    function fitRow() { rowHeight = Math.max(438, pairing.naturalHeight, controls.naturalHeight) }

    ScrollView {
        anchors.fill: parent
        contentWidth: availableWidth
        ScrollBar.vertical.policy: ScrollBar.AsNeeded

        Item {
            width: parent.width
            implicitHeight: page.implicitHeight + 40

            ColumnLayout {
                id: page
                width: Math.min(1000, parent.width - 48)
                anchors.horizontalCenter: parent.horizontalCenter
                y: 20
                // Tighter than the cards' own spacing, so that the window's default size holds the
                // whole page, the message line included, without scrolling.
                spacing: 16

                // Header
                RowLayout {
                    objectName: "header"
                    Layout.fillWidth: true
                    Layout.topMargin: 4
                    Layout.bottomMargin: 4
                    spacing: 10
                    BrandMark { size: 38 }
                    Text { text: "Quaverly"; font.pixelSize: Math.round(20 * theme.scale); font.weight: Font.Medium; color: theme.ink }
                    Item { Layout.fillWidth: true; Layout.minimumWidth: 12 }
                    AbstractButton {
                        id: phoneButton
                        objectName: "getPhoneApp"
                        Accessible.name: host.phoneButtonLabel
                        Accessible.description: "Shows how singers get onto the room from their phones"
                        focusPolicy: Qt.StrongFocus
                        Keys.onReturnPressed: clicked()
                        Keys.onEnterPressed: clicked()
                        leftPadding: 11
                        rightPadding: 11
                        topPadding: 7
                        bottomPadding: 7
                        font.pixelSize: theme.caption
                        font.weight: Font.Medium
                        opacity: down ? 0.72 : 1
                        background: Rectangle {
                            radius: height / 2
                            color: phoneButton.hovered ? Qt.tint(theme.control, Qt.rgba(theme.ink.r, theme.ink.g, theme.ink.b, 0.08)) : theme.control
                            border.width: 1
                            border.color: theme.outline
                        }
                        contentItem: Row {
                            spacing: 5
                            SymbolText { symbol: "iphone.and.arrow.forward"; textSize: theme.caption; color: theme.ink; anchors.verticalCenter: parent.verticalCenter }
                            Text { text: host.phoneButtonLabel; font.pixelSize: theme.caption; font.weight: Font.Medium; color: theme.ink; anchors.verticalCenter: parent.verticalCenter }
                        }
                        onClicked: view.showingPhoneAppSheet = true
                        FocusRing { shown: phoneButton.visualFocus; cornerRadius: phoneButton.height / 2 }
                    }
                    Rectangle {
                        objectName: "roomBadge"
                        implicitWidth: badgeRow.implicitWidth + 22
                        implicitHeight: badgeRow.implicitHeight + 14
                        radius: height / 2
                        color: theme.surface
                        border.width: 1
                        border.color: theme.outline
                        Row {
                            id: badgeRow
                            anchors.centerIn: parent
                            spacing: 7
                            Rectangle {
                                objectName: "roomDot"
                                width: 6; height: 6; radius: 3
                                anchors.verticalCenter: parent.verticalCenter
                                color: host.running ? theme.brand : theme.secondary
                                border.width: host.running ? 0.5 : 0
                                border.color: Qt.rgba(theme.accent.r, theme.accent.g, theme.accent.b, 0.5)
                            }
                            Text { objectName: "badgeText"; text: host.badgeText; font.pixelSize: theme.caption; font.weight: Font.Medium; color: theme.secondary }
                        }
                    }
                }

                // The cards: side by side from 820 wide, stacked below.
                GridLayout {
                    objectName: "cards"
                    Layout.fillWidth: true
                    columns: view.sideBySide ? 2 : 1
                    columnSpacing: 20
                    rowSpacing: 20
                    PairingCard {
                        id: pairing
                        Layout.fillWidth: true
                        Layout.alignment: Qt.AlignTop
                        compact: !view.sideBySide
                        showingPairingCode: view.showingPairingCode
                        minimumHeight: view.sideBySide ? view.rowHeight : 0
                        onNaturalHeightChanged: Qt.callLater(view.fitRow)
                        onShowingPairingCodeChanged: view.showingPairingCode = showingPairingCode
                        onCopyLink: copying.copyAppStoreLink()
                    }
                    ControlsCard {
                        id: controls
                        Layout.alignment: Qt.AlignTop
                        minimumHeight: view.sideBySide ? view.rowHeight : 438
                        onNaturalHeightChanged: Qt.callLater(view.fitRow)
                        Layout.preferredWidth: view.sideBySide ? 320 : -1
                        Layout.fillWidth: !view.sideBySide
                    }
                }

                SpotifyCard { Layout.fillWidth: true }

                Text {
                    objectName: "messageLine"
                    visible: host.messageShown
                    text: host.message
                    color: theme.warning
                    font.pixelSize: theme.callout
                    wrapMode: Text.WordWrap
                    Layout.fillWidth: true
                }

                RowLayout {
                    objectName: "speakerHint"
                    spacing: 6
                    Layout.fillWidth: true
                    SymbolText { symbol: "speaker.wave.2"; textSize: theme.caption; color: theme.secondary }
                    Text {
                        objectName: "speakerHintText"
                        text: "Use built-in or wired speakers. Keep microphones away from the speakers."
                        font.pixelSize: theme.caption; color: theme.secondary; wrapMode: Text.WordWrap; Layout.fillWidth: true
                    }
                }
            }
        }
    }

    PhoneAppSheet {
        id: sheet
        visible: view.showingPhoneAppSheet
        // "Done" and the sheet's own dismissal (Escape, a click beside it) both end it.
        onDone: view.showingPhoneAppSheet = false
        onClosed: view.showingPhoneAppSheet = false
        onCopyLink: copying.copySheetLink()
    }
}
