// The keyboard's mark on a control: a ring in the accent colour just outside it, shown while the
// control has focus from the keyboard (visualFocus) and not after a click. Outside, not on the
// control's own edge: in dark the accent is the primary button's fill and a border there would not
// show.
import QtQuick

Rectangle {
    property bool shown: false
    property real cornerRadius: 6
    anchors.fill: parent
    anchors.margins: -4
    radius: cornerRadius + 4
    color: "transparent"
    border.width: 2
    border.color: theme.accent
    visible: shown
    z: 10
    Accessible.ignored: true
}
