// A window of the host: every window shows the one model; Ctrl+N opens another.
import QtQuick
import QtQuick.Controls.Basic

ApplicationWindow {
    id: window
    title: "Quaverly"
    width: 940
    height: 740
    minimumWidth: 700
    minimumHeight: 600
    visible: true
    color: theme.canvas
    palette.window: theme.canvas
    palette.windowText: theme.ink
    palette.text: theme.ink
    palette.base: theme.surface
    palette.button: theme.control
    palette.buttonText: theme.ink
    palette.highlight: theme.accent
    // The tooltips (Basic style) take these: the theme's surface and ink, outlined.
    palette.toolTipBase: theme.surface
    palette.toolTipText: theme.ink
    palette.dark: theme.outline

    FontLoader { source: "file:///usr/share/fonts/truetype/material-design-icons-iconfont/MaterialIcons-Regular.ttf" }

    HostView { anchors.fill: parent }

    Shortcut {
        sequence: StandardKey.New
        onActivated: windows.open()
    }
}
