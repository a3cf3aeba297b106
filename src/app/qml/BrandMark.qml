// The brand image in a rounded square; an empty square of the same size where there is none.
import QtQuick

Item {
    property real size: 38
    width: size
    height: size
    Accessible.ignored: true
    Rectangle {
        anchors.fill: parent
        radius: size * 0.22
        color: "transparent"
        clip: true
        Image {
            anchors.fill: parent
            source: "qrc:/qml/BrandMark.png"
            fillMode: Image.PreserveAspectFit
            smooth: true
            mipmap: true
        }
    }
}
