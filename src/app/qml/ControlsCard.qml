// The two microphone rows, the vocal output level and mute, and the speaker picker.
import QtQuick
import QtQuick.Layouts
import QtQuick.Controls.Basic

Card {
    objectName: "controlsCard"
    property real minimumHeight: 438
    readonly property real naturalHeight: column.implicitHeight + 48
    implicitHeight: Math.max(minimumHeight, naturalHeight)
    implicitWidth: 320

    ColumnLayout {
        id: column
        anchors.fill: parent
        anchors.margins: 24
        spacing: 14

        Text { objectName: "microphonesHeading"; text: "MICROPHONES"; font.pixelSize: Math.round(10 * theme.scale); font.weight: Font.Medium; font.letterSpacing: 1.4; color: theme.secondary }

        ColumnLayout {
            Layout.fillWidth: true
            spacing: 14
            Repeater {
                model: host.microphones
                delegate: RowLayout {
                    objectName: "microphoneRow" + modelData.slot
                    Layout.fillWidth: true
                    spacing: 12
                    Text {
                        objectName: "microphoneSymbol" + modelData.slot
                        text: modelData.glyph; font.family: "Material Icons"
                        font.pixelSize: Math.round(theme.title3 * 1.2)  // a symbol in the title 3 style, as SymbolText sizes them
                        color: modelData.connected ? theme.accent : theme.secondary
                        horizontalAlignment: Text.AlignHCenter
                        Layout.preferredWidth: 26
                        Accessible.ignored: true
                    }
                    ColumnLayout {
                        spacing: 4
                        Layout.fillWidth: true
                        Text {
                            objectName: "microphoneName" + modelData.slot
                            text: modelData.name; font.pixelSize: theme.subheadline; font.weight: Font.Medium; color: theme.ink
                            maximumLineCount: 2; wrapMode: Text.Wrap; elide: Text.ElideRight; Layout.fillWidth: true
                        }
                        Text { objectName: "microphoneStatus" + modelData.slot; text: modelData.status; font.pixelSize: theme.caption; color: theme.secondary }
                    }
                    // At least 4 between the texts and the disconnect button.
                    Item { Layout.preferredWidth: 4; Layout.minimumWidth: 4 }
                    AbstractButton {
                        id: disconnectButton
                        objectName: "disconnect" + modelData.slot
                        focusPolicy: Qt.StrongFocus
                        Keys.onReturnPressed: clicked()
                        Keys.onEnterPressed: clicked()
                        Accessible.description: "Disconnects this singer's phone"
                        FocusRing { shown: disconnectButton.visualFocus; cornerRadius: disconnectButton.height / 2; anchors.margins: -2 }
                        visible: modelData.connected
                        padding: 0
                        Accessible.name: modelData.disconnectLabel
                        opacity: down ? 0.72 : 1
                        contentItem: SymbolText { symbol: "xmark.circle"; textSize: theme.body; color: theme.secondary }
                        onClicked: host.removeSlot(modelData.slot)
                    }
                }
            }
        }

        Rectangle { Layout.fillWidth: true; implicitHeight: 1; color: theme.outline }

        ColumnLayout {
            Layout.fillWidth: true
            spacing: 12
            RowLayout {
                Layout.fillWidth: true
                spacing: 8
                Text { objectName: "vocalOutputTitle"; text: "Vocal output"; font.pixelSize: theme.subheadline; color: theme.ink }
                Item { Layout.fillWidth: true }
                // The interface font's digits all have one width (a test holds it to that), so the
                // percentage does not shift while the slider moves.
                Text { objectName: "levelText"; text: host.levelText; font.pixelSize: theme.subheadline; color: theme.secondary }
            }
            Slider {
                id: slider
                objectName: "levelSlider"
                Layout.fillWidth: true
                from: 0; to: 1; stepSize: 0
                value: host.level
                onMoved: host.level = value
                Accessible.name: "Vocal output level"
                // The window's tint fills the part up to the handle.
                background: Rectangle {
                    x: slider.leftPadding
                    y: slider.topPadding + (slider.availableHeight - height) / 2
                    implicitWidth: 200; implicitHeight: 4
                    width: slider.availableWidth; height: implicitHeight
                    radius: 2
                    color: theme.outline
                    Rectangle {
                        width: slider.visualPosition * parent.width; height: parent.height
                        radius: 2
                        color: theme.accent
                    }
                }
                handle: Rectangle {
                    x: slider.leftPadding + slider.visualPosition * (slider.availableWidth - width)
                    y: slider.topPadding + (slider.availableHeight - height) / 2
                    implicitWidth: 20; implicitHeight: 20
                    radius: 10
                    color: slider.pressed ? theme.control : theme.surface
                    border.width: 1
                    border.color: slider.hovered || slider.pressed ? theme.accent : theme.outline
                    FocusRing { shown: slider.visualFocus; cornerRadius: 10 }
                }
            }
            QuaverlyButton {
                objectName: "muteOutput"
                text: "Mute vocal output"
                symbol: "mic.slash"
                enabled: host.running
                onClicked: host.muteOutput()
            }
        }

        ColumnLayout {
            Layout.fillWidth: true
            spacing: 8
            Text { objectName: "voicePlaysOnTitle"; text: "Voice plays on"; font.pixelSize: theme.subheadline; color: theme.ink }
            ComboBox {
                id: picker
                objectName: "voiceSpeaker"
                Accessible.description: "The speaker the singers' voices play on"
                Accessible.name: "Voice plays on"
                Layout.fillWidth: true
                font.pixelSize: theme.body
                model: host.pickerOptions
                textRole: "text"
                valueRole: "value"
                currentIndex: host.pickerIndex
                // The model decides what is current: a pick it ignores (the system default entry)
                // or resolves elsewhere must not stay shown.
                onActivated: {
                    host.pickSpeaker(currentValue)
                    currentIndex = Qt.binding(() => host.pickerIndex)
                }
                ToolTip.visible: hovered
                ToolTip.text: host.pickerHelp
                background: Rectangle {
                    implicitHeight: 30
                    radius: 6
                    color: picker.hovered ? Qt.tint(theme.control, Qt.rgba(theme.ink.r, theme.ink.g, theme.ink.b, 0.08)) : theme.control
                    border.width: 1
                    border.color: theme.outline
                    opacity: picker.down ? 0.72 : 1
                    FocusRing { shown: picker.visualFocus }
                }
                contentItem: Text {
                    leftPadding: 10
                    rightPadding: picker.indicator.width + 6
                    text: picker.displayText
                    font: picker.font
                    color: theme.ink
                    verticalAlignment: Text.AlignVCenter
                    elide: Text.ElideRight
                }
                delegate: ItemDelegate {
                    id: option
                    required property int index
                    width: picker.width - 8
                    text: picker.textAt(index)
                    font.pixelSize: theme.body
                    font.weight: picker.currentIndex === index ? Font.DemiBold : Font.Normal
                    highlighted: picker.highlightedIndex === index
                    contentItem: Text { text: option.text; font: option.font; color: theme.ink; elide: Text.ElideRight; verticalAlignment: Text.AlignVCenter }
                    background: Rectangle { radius: 4; color: option.highlighted ? theme.control : "transparent" }
                }
                popup: Popup {
                    y: picker.height + 2
                    width: picker.width
                    padding: 4
                    implicitHeight: contentItem.implicitHeight + topPadding + bottomPadding
                    contentItem: ListView {
                        clip: true
                        implicitHeight: contentHeight
                        model: picker.popup.visible ? picker.delegateModel : null
                        currentIndex: picker.highlightedIndex
                    }
                    background: Rectangle { radius: 6; color: theme.surface; border.width: 1; border.color: theme.outline }
                }
                indicator: SymbolText {
                    x: picker.width - width - 8
                    y: (picker.height - height) / 2
                    symbol: "chevron.up.chevron.down"
                    textSize: theme.body
                    color: theme.secondary
                }
            }
        }

        Text {
            objectName: "voiceBoostNote"
            text: "Each singer can adjust their own voice boost on their phone."
            font.pixelSize: theme.caption; color: theme.secondary; wrapMode: Text.WordWrap; Layout.fillWidth: true
        }
        Item { Layout.fillHeight: true }
    }
}
