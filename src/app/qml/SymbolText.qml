// A symbol drawn as a glyph of the icon font, tinted by its colour.
import QtQuick

Text {
    property string symbol
    property real size: 16
    text: host.glyph(symbol)
    font.family: "Material Icons"
    font.pixelSize: size
    Accessible.ignored: true
}
