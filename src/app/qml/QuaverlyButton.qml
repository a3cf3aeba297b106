// The capsule button of every main action: primary (brand fill) or secondary (control fill),
// at 40 % while disabled and 72 % while pressed. As wide as its label plus 18 on each side.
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
    Accessible.name: text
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
        color: button.primary ? theme.brand : theme.control
        border.width: 1
        border.color: button.primary ? Qt.rgba(theme.accent.r, theme.accent.g, theme.accent.b, 0.35) : theme.outline
    }
}
