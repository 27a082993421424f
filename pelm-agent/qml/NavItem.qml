// One navigation item of the settings window's sidebar.
import QtQuick

Rectangle {
    id: item
    property string label: ""
    property string number: ""
    property bool selected: false
    signal clicked()

    width: 210
    height: 34
    color: selected ? "#14181F" : touch.containsMouse ? "#1F242D" : "transparent"

    Loader {
        objectName: "SelectionMarkerSlot"
        x: (item.width - 2) / 2; y: 0; width: 2; height: 34
        active: item.selected
        sourceComponent: Rectangle { objectName: "SelectionMarker"; color: "#B8FF3E" }
    }

    WindowText {
        objectName: "NavLabel"
        x: 14; y: 0; width: item.width - 46; height: 34
        text: item.label
        font.pixelSize: 12
        color: "#E8EBEF"
        verticalAlignment: Text.AlignVCenter
        elide: Text.ElideRight
        maximumLineCount: 1
        wrapMode: Text.NoWrap
    }

    WindowText {
        objectName: "NavNumber"
        x: item.width - 31; y: 0; width: 20; height: 34
        text: item.number
        font.pixelSize: 10
        color: "#8A939E"
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
    }

    MouseArea {
        id: touch
        anchors.fill: parent
        hoverEnabled: true
        cursorShape: Qt.PointingHandCursor
        onClicked: item.clicked()
    }
}
