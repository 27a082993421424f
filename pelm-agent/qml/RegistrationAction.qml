// The launcher's push button: primary (lime) or plain (outlined), its states
// shown through colour only.
import QtQuick

Rectangle {
    id: face

    property string text: ""
    property bool primary: false
    signal clicked()

    // Read by tests and by the focus look.
    readonly property bool hovered: touch.containsMouse
    readonly property bool pressed: touch.pressed
    readonly property bool keyboardFocus: scope.activeFocus

    height: 30
    radius: 2
    border.width: 1
    color: !enabled ? "#14181F"
         : touch.pressed ? (primary ? "#A4E636" : "#2A313C")
         : touch.containsMouse ? (primary ? "#C8FF5E" : "#1F242D")
         : (primary ? "#B8FF3E" : "#00000000")
    border.color: scope.activeFocus ? "#E8EBEF"
                : !enabled ? "#1F242D"
                : primary ? "#B8FF3E" : "#2A313C"

    Accessible.role: Accessible.Button
    Accessible.name: face.text
    // A disabled button ignores the default action as it ignores clicks.
    Accessible.onPressAction: if (face.enabled) face.clicked()

    Text {
        objectName: "ButtonLabel"
        x: 10
        width: face.width - 20
        height: face.height
        text: face.text
        font.pixelSize: 12
        color: !face.enabled ? "#555C66"
             : face.primary ? "#0A0C0E"
             : touch.containsMouse ? "#E8EBEF" : "#8A939E"
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
        elide: Text.ElideRight
        maximumLineCount: 1
        Accessible.role: Accessible.StaticText
        Accessible.name: face.text
    }

    MouseArea {
        id: touch
        anchors.fill: parent
        hoverEnabled: true
        cursorShape: Qt.PointingHandCursor
        onClicked: face.clicked()
    }

    // Zero width, so the pointer never reaches it and a click leaves the
    // keyboard focus where it was; Tab reaches it.
    FocusScope {
        id: scope
        objectName: "FocusScope"
        width: 0
        height: face.height
        activeFocusOnTab: face.enabled
        Keys.onPressed: (event) => {
            // Tested against `enabled` too: a button disabled while it holds
            // the focus must not keep firing on Space or Return.
            // Every press counts, the repeated presses of a held key too.
            // The keypad's Enter (Qt.Key_Enter) is not Return and is passed on.
            if (face.enabled && (event.text === " " || event.key === Qt.Key_Return)) {
                event.accepted = true
                face.clicked()
            } else {
                event.accepted = false
            }
        }
    }
}
