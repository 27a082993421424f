// The launcher's single-line field: placeholder, password mode, focus, error
// and disabled looks, and a horizontal scroll that keeps the cursor in view.
import QtQuick

Rectangle {
    id: field

    property alias text: input.text
    property string placeholder: ""
    property bool error: false
    property bool password: false
    // Read by tests.
    readonly property alias input: input
    readonly property real scrollOffset: s

    // The scroll offset s of the scroll rule; the input sits at s'.
    property real s: 0
    readonly property real visibleWidth: width - 18

    height: 32
    color: enabled ? "#06080A" : "#11141A"
    border.width: 1
    border.color: error ? "#FF4757" : input.activeFocus ? "#B8FF3E" : "#2A313C"

    function follow_cursor() {
        const c = input.cursorRectangle.x
        if (c + s < 0)
            s = -c
        else if (c + s > visibleWidth - 1)
            s = visibleWidth - c - 1
    }

    // The toolkit's text input hands its typed text to accessibility clients
    // even in password mode (as does any element with a "text" property), so
    // a password field is represented there by this element, which exposes
    // its placeholder and state but no value.
    Item {
        objectName: "PasswordAccessible"
        anchors.fill: parent
        Accessible.role: Accessible.EditableText
        Accessible.name: field.placeholder
        Accessible.description: field.placeholder
        Accessible.passwordEdit: true
        Accessible.ignored: !field.password
    }

    Item {
        // Outer clip: the frame inset by its 1 px border.
        x: 1; y: 1
        width: field.width - 2
        height: field.height - 2
        clip: true

        Item {
            // Inner area and its clip, 9 px from the frame on either side.
            x: 8; y: -1
            width: field.width - 18
            height: field.height
            clip: true

            Text {
                objectName: "Placeholder"
                anchors.fill: parent
                text: input.text.length === 0 && input.preeditText.length === 0
                      ? field.placeholder : ""
                font.pixelSize: 12
                color: field.enabled ? "#8A939E" : "#555C66"
                verticalAlignment: Text.AlignVCenter
                horizontalAlignment: Text.AlignLeft
                elide: Text.ElideRight
                maximumLineCount: 1
                wrapMode: Text.NoWrap
            }

            TextInput {
                id: input
                objectName: "Input"
                x: Math.min(0, Math.max(field.visibleWidth - width - 1, field.s))
                height: parent.height
                width: Math.max(field.width - 19, contentWidth)
                autoScroll: false
                echoMode: field.password ? TextInput.Password : TextInput.Normal
                font.pixelSize: 12
                color: field.enabled ? "#E8EBEF" : "#555C66"
                selectionColor: "#4DB8FF3E"
                selectedTextColor: "#E8EBEF"
                verticalAlignment: TextInput.AlignVCenter
                cursorDelegate: Rectangle {
                    width: 1
                    color: "#E8EBEF"
                    visible: input.activeFocus && input.cursorVisible
                }
                activeFocusOnTab: true
                onCursorRectangleChanged: field.follow_cursor()
                Accessible.role: Accessible.EditableText
                Accessible.name: field.placeholder
                Accessible.description: field.placeholder
                Accessible.ignored: field.password
            }
        }
    }
}
