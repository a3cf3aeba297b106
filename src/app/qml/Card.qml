// The chrome every card shares: surface fill, rounded 20, a thin outline.
import QtQuick

Rectangle {
    color: theme.surface
    radius: 20
    border.width: 1
    border.color: Qt.rgba(theme.outline.r, theme.outline.g, theme.outline.b, 0.7)
}
