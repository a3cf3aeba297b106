// The two microphone rows, the vocal output level and mute, and the speaker picker.
import QtQuick
import QtQuick.Layouts
import QtQuick.Controls.Basic

Card {
    objectName: "controlsCard"
    implicitHeight: Math.max(438, column.implicitHeight + 48)
    implicitWidth: 320

    ColumnLayout {
        id: column
        anchors.fill: parent
        anchors.margins: 24
        spacing: 20

        Text { text: "MICROPHONES"; font.pixelSize: 10; font.weight: Font.Medium; font.letterSpacing: 1.4; color: theme.secondary }

        ColumnLayout {
            Layout.fillWidth: true
            spacing: 18
            Repeater {
                model: host.microphones
                delegate: RowLayout {
                    objectName: "microphoneRow" + modelData.slot
                    Layout.fillWidth: true
                    spacing: 12
                    Text {
                        text: modelData.glyph; font.family: "Material Icons"; font.pixelSize: 20
                        color: modelData.connected ? theme.accent : theme.secondary
                        Layout.preferredWidth: 26
                    }
                    ColumnLayout {
                        spacing: 4
                        Layout.fillWidth: true
                        Text {
                            objectName: "microphoneName" + modelData.slot
                            text: modelData.name; font.pixelSize: 13; font.weight: Font.Medium; color: theme.ink
                            maximumLineCount: 2; wrapMode: Text.WordWrap; elide: Text.ElideRight; Layout.fillWidth: true
                        }
                        Text { objectName: "microphoneStatus" + modelData.slot; text: modelData.status; font.pixelSize: 11; color: theme.secondary }
                    }
                    Text {
                        objectName: "disconnect" + modelData.slot
                        visible: modelData.connected
                        text: host.glyph("xmark.circle"); font.family: "Material Icons"; font.pixelSize: 18; color: theme.secondary
                        Accessible.role: Accessible.Button
                        Accessible.name: modelData.disconnectLabel
                        MouseArea { anchors.fill: parent; onClicked: host.removeSlot(modelData.slot) }
                    }
                }
            }
        }

        Rectangle { Layout.fillWidth: true; height: 1; color: theme.outline }

        ColumnLayout {
            Layout.fillWidth: true
            spacing: 12
            RowLayout {
                Layout.fillWidth: true
                Text { text: "Vocal output"; font.pixelSize: 13; color: theme.ink }
                Item { Layout.fillWidth: true }
                Text { objectName: "levelText"; text: host.levelText; font.pixelSize: 13; font.family: "monospace"; color: theme.secondary }
            }
            Slider {
                objectName: "levelSlider"
                Layout.fillWidth: true
                from: 0; to: 1; stepSize: 0
                value: host.level
                onMoved: host.level = value
                Accessible.name: "Vocal output level"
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
            Text { text: "Voice plays on"; font.pixelSize: 13; color: theme.ink }
            ComboBox {
                objectName: "voiceSpeaker"
                Accessible.description: "voiceSpeaker"
                Accessible.name: "Voice plays on"
                Layout.fillWidth: true
                model: host.pickerOptions
                textRole: "text"
                valueRole: "value"
                currentIndex: host.pickerIndex
                onActivated: host.pickSpeaker(currentValue)
                ToolTip.visible: hovered
                ToolTip.text: host.pickerHelp
            }
        }

        Text {
            text: "Each singer can adjust their own voice boost on their phone."
            font.pixelSize: 11; color: theme.secondary; wrapMode: Text.WordWrap; Layout.fillWidth: true
        }
        Item { Layout.fillHeight: true }
    }
}
