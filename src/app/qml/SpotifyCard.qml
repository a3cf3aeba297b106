// What the music player plays, the button that opens it or enables its control from the phones,
// and the choice of player.
import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts

Card {
    id: card
    objectName: "spotifyCard"
    implicitHeight: grid.implicitHeight + 36
    // Wide enough: the picker and the button stand at the row's end, so that the card stays one
    // row high and the window's default size holds everything; narrower, they go under the texts.
    readonly property bool oneRow: width >= 760

    GridLayout {
        id: grid
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: parent.top
        anchors.margins: 18
        columns: card.oneRow ? 3 : 2
        columnSpacing: 14
        rowSpacing: 12
        Rectangle {
            Layout.row: 0; Layout.column: 0
            Layout.alignment: Qt.AlignTop
            implicitWidth: 40; implicitHeight: 40; radius: 12; color: theme.brand
            SymbolText { anchors.centerIn: parent; symbol: "music.note"; textSize: Math.round(19 * theme.scale); color: theme.onBrand }
        }
        ColumnLayout {
            Layout.row: 0; Layout.column: 1
            spacing: 5
            Layout.fillWidth: true
            Text { objectName: "spotifyHeading"; text: host.spotifyHeading; font.pixelSize: Math.round(10 * theme.scale); font.weight: Font.Medium; font.letterSpacing: 1.4; color: theme.secondary }
            Text {
                objectName: "spotifyTitle"
                text: host.spotifyTitle; font.pixelSize: Math.round(14 * theme.scale); font.weight: Font.Medium; color: theme.ink
                maximumLineCount: 2; wrapMode: Text.Wrap; elide: Text.ElideRight; Layout.fillWidth: true
            }
            Text {
                objectName: "spotifySubtitle"
                text: host.spotifySubtitle; font.pixelSize: theme.subheadline; color: theme.secondary
                wrapMode: Text.Wrap; Layout.fillWidth: true
            }
        }
        RowLayout {
            objectName: "musicActions"
            Layout.row: card.oneRow ? 0 : 1
            Layout.column: card.oneRow ? 2 : 1
            Layout.alignment: card.oneRow ? (Qt.AlignRight | Qt.AlignVCenter) : Qt.AlignLeft
            spacing: 12
            visible: host.spotifyButtonShown || host.playerPickerShown
            QuaverlyButton {
                id: enableButton
                objectName: "enableSpotify"
                Accessible.description: "Opens the music player, or lets the singers' phones control it"
                visible: host.spotifyButtonShown
                enabled: host.spotifyButtonEnabled
                text: host.spotifyButtonLabel
                onClicked: host.enableSpotify()
            }
            // Which music player the phones control, while any runs.
            ComboBox {
                id: playerPicker
                objectName: "musicPlayer"
                Accessible.description: "The music player the singers control"
                Accessible.name: "Music player"
                visible: host.playerPickerShown
                Layout.preferredWidth: 220
                ToolTip.visible: hovered
                ToolTip.text: "The music player the singers control"
                font.pixelSize: theme.body
                model: host.playerOptions
                textRole: "text"
                valueRole: "value"
                currentIndex: host.playerIndex
                // The model decides what is current: the choice shows once the player's next look has it.
                onActivated: {
                    host.pickPlayer(currentValue)
                    currentIndex = Qt.binding(() => host.playerIndex)
                }
                background: Rectangle {
                    implicitHeight: 30
                    radius: 6
                    color: playerPicker.hovered ? Qt.tint(theme.control, Qt.rgba(theme.ink.r, theme.ink.g, theme.ink.b, 0.08)) : theme.control
                    border.width: 1
                    border.color: theme.outline
                    opacity: playerPicker.down ? 0.72 : 1
                    FocusRing { shown: playerPicker.visualFocus }
                }
                contentItem: Text {
                    leftPadding: 10
                    rightPadding: playerPicker.indicator.width + 6
                    text: playerPicker.displayText
                    font: playerPicker.font
                    color: theme.ink
                    verticalAlignment: Text.AlignVCenter
                    elide: Text.ElideRight
                }
                delegate: ItemDelegate {
                    id: playerOption
                    required property int index
                    width: playerPicker.width - 8
                    text: playerPicker.textAt(index)
                    font.pixelSize: theme.body
                    font.weight: playerPicker.currentIndex === index ? Font.DemiBold : Font.Normal
                    highlighted: playerPicker.highlightedIndex === index
                    contentItem: Text { text: playerOption.text; font: playerOption.font; color: theme.ink; elide: Text.ElideRight; verticalAlignment: Text.AlignVCenter }
                    background: Rectangle { radius: 4; color: playerOption.highlighted ? theme.control : "transparent" }
                }
                popup: Popup {
                    y: playerPicker.height + 2
                    width: playerPicker.width
                    padding: 4
                    implicitHeight: contentItem.implicitHeight + topPadding + bottomPadding
                    contentItem: ListView {
                        clip: true
                        implicitHeight: contentHeight
                        model: playerPicker.popup.visible ? playerPicker.delegateModel : null
                        currentIndex: playerPicker.highlightedIndex
                    }
                    background: Rectangle { radius: 6; color: theme.surface; border.width: 1; border.color: theme.outline }
                }
                indicator: SymbolText {
                    x: playerPicker.width - width - 8
                    y: (playerPicker.height - height) / 2
                    symbol: "chevron.up.chevron.down"
                    textSize: theme.body
                    color: theme.secondary
                }
            }
        }
    }
}
