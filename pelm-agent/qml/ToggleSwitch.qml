// An on/off switch, toggled by a click on its track; only the knob moves.
import QtQuick

Rectangle {
    id: track
    property bool checked: false

    width: 38
    height: 20
    radius: 10
    border.width: 1
    color: checked ? "#B8FF3E" : "#2A313C"
    border.color: checked ? "#B8FF3E" : "#555C66"

    Rectangle {
        objectName: "Knob"
        x: track.checked ? 21 : 3
        y: 3
        width: 14
        height: 14
        radius: 7
        color: track.checked ? "#0A0C0E" : "#8A939E"
        Behavior on x { NumberAnimation { duration: 100; easing.type: Easing.Linear } }
    }

    MouseArea {
        anchors.fill: parent
        cursorShape: Qt.PointingHandCursor
        onClicked: track.checked = !track.checked
    }
}
