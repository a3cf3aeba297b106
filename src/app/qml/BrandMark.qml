// The brand image in a square with rounded corners (0.22 of the edge); an empty square of the same
// size where there is none. Decoration only: the texts beside it carry the meaning.
import QtQuick

Image {
    property real size: 38
    width: size
    height: size
    source: "image://quaverly/brand"
    sourceSize: Qt.size(Math.ceil(size * Screen.devicePixelRatio), Math.ceil(size * Screen.devicePixelRatio))
    fillMode: Image.PreserveAspectFit
    smooth: true
    Accessible.ignored: true
}
