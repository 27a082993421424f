// The red box that carries a card's last failure message.
import QtQuick

Rectangle {
    id: box
    property string text: ""

    width: 432
    height: 46
    color: "#1FFF4757"
    border.width: 1
    border.color: "#FF4757"
    radius: 2

    Text {
        objectName: "MessageText"
        x: 12; y: 6; width: 408; height: 34
        text: box.text
        font.pixelSize: 11
        color: "#E8EBEF"
        horizontalAlignment: Text.AlignLeft
        verticalAlignment: Text.AlignVCenter
        wrapMode: Text.WordWrap
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }
}
