// The capsule button of every main action: primary (brand fill) or secondary (control fill),
// at 40 % while disabled and 72 % while pressed, tinted towards the ink while the pointer is over
// it, ringed while focused from the keyboard. As wide as its label plus 18 on each side. Return and
// Enter press it as Space does: keyboard users expect either.
import QtQuick
import QtQuick.Controls.Basic

Button {
    id: button
    property bool primary: false
    property string symbol: ""
    font.pixelSize: theme.body
    font.weight: Font.Medium
    leftPadding: 18
    rightPadding: 18
    implicitHeight: Math.max(44, implicitContentHeight + topPadding + bottomPadding)
    opacity: !enabled ? 0.4 : (down ? 0.72 : 1)
    focusPolicy: Qt.StrongFocus
    Accessible.name: text
    Keys.onReturnPressed: clicked()
    Keys.onEnterPressed: clicked()
    contentItem: Row {
        spacing: 6
        SymbolText {
            visible: button.symbol !== ""
            symbol: button.symbol
            textSize: button.font.pixelSize
            color: button.primary ? theme.onBrand : theme.ink
            anchors.verticalCenter: parent.verticalCenter
        }
        Text {
            text: button.text
            font: button.font
            color: button.primary ? theme.onBrand : theme.ink
            anchors.verticalCenter: parent.verticalCenter
        }
    }
    background: Rectangle {
        radius: height / 2
        color: {
            const fill = button.primary ? theme.brand : theme.control
            return button.hovered && button.enabled ? Qt.tint(fill, Qt.rgba(theme.ink.r, theme.ink.g, theme.ink.b, 0.08)) : fill
        }
        border.width: 1
        border.color: button.primary ? Qt.rgba(theme.accent.r, theme.accent.g, theme.accent.b, 0.35) : theme.outline
    }
    FocusRing { shown: button.visualFocus; cornerRadius: button.height / 2 }
}
