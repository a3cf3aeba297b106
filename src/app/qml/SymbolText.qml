// A symbol drawn as a glyph of the icon font, tinted by its colour. It is sized by the text it
// stands beside: the font's glyphs fill 20 of their 24-unit box, so a glyph a fifth larger than the
// text size stands as tall as a symbol set in that text.
import QtQuick

Text {
    property string symbol
    property real textSize: theme.body
    text: host.glyph(symbol)
    font.family: "Material Icons"
    font.pixelSize: Math.round(textSize * 1.2)
    Accessible.ignored: true
}
