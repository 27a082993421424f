// One button of the connection strategy chooser.
import QtQuick

Rectangle {
    id: option
    property string text: ""
    property bool selected: false
    signal clicked()

    width: 92
    height: 26
    radius: 2
    border.width: 1
    color: selected ? "#1AB8FF3E" : touch.containsMouse ? "#1F242D" : "#11141A"
    border.color: selected ? "#B8FF3E" : "#2A313C"

    WindowText {
        objectName: "OptionLabel"
        x: (option.width - width) / 2
        y: (option.height - height) / 2
        text: option.text
        font.pixelSize: 11
        color: "#E8EBEF"
        wrapMode: Text.NoWrap
    }

    MouseArea {
        id: touch
        anchors.fill: parent
        hoverEnabled: true
        cursorShape: Qt.PointingHandCursor
        onClicked: option.clicked()
    }
}
