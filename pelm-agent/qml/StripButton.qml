// A 48 x 48 button of the settings window's activity strip: a hover look,
// the active marker and, with an empty label, the product mark. A click does
// nothing.
import QtQuick

Rectangle {
    id: button
    property string label: ""
    property bool active: false

    width: 48
    height: 48
    color: touch.containsMouse ? "#14181F" : "transparent"

    Loader {
        objectName: "ActiveMarkerSlot"
        x: 23; y: 0; width: 2; height: 48
        active: button.active
        sourceComponent: Rectangle { objectName: "ActiveMarker"; color: "#E8EBEF" }
    }

    Loader {
        objectName: "MarkSlot"
        x: 15; y: 15; width: 18; height: 18
        active: button.label.length === 0
        sourceComponent: ProductMark { objectName: "StripMark" }
    }

    WindowText {
        objectName: "StripLabel"
        x: 0; y: 0; width: 48; height: 48
        text: button.label
        font.pixelSize: 13
        font.weight: Font.DemiBold
        color: button.active ? "#E8EBEF" : "#8A939E"
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
    }

    MouseArea {
        id: touch
        anchors.fill: parent
        hoverEnabled: true
        cursorShape: Qt.PointingHandCursor
    }
}
