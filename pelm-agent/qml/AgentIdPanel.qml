// The one-time Agent ID stage (stage 2): the ID to approve, a Copy button
// that reads "Copied" for 1.6 s after the last click, and the expiry.
import QtQuick

Rectangle {
    id: panel
    objectName: "AgentIdPanel"

    // The registration window.
    property QtObject host: null

    property bool copied: false
    // Set once assistive technology has replaced the displayed ID (the
    // set-value action): from then on the field keeps that text.
    property bool id_replaced: false
    property bool timer_running: false
    readonly property int feedback_ms: 1600

    function copy_id() {
        id_field.cursorPosition = 0
        id_field.moveCursorSelection(id_field.length, TextInput.SelectCharacters)
        if (id_field.selectedText !== "")
            id_field.copy()
        copied = true
        timer_running = false
        timer_running = true
    }

    color: "#0A0C0E"
    clip: true

    Timer {
        objectName: "FeedbackTimer"
        interval: panel.feedback_ms
        repeat: false
        running: panel.timer_running
        onTriggered: {
            panel.copied = false
            panel.timer_running = false
        }
    }

    WindowText {
        objectName: "AgentIdTitle"
        x: 32; y: 30; width: panel.width - 64; height: 30
        text: "Approve this Agent ID"
        font.pixelSize: 22
        font.weight: Font.DemiBold
        color: "#E8EBEF"
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
        wrapMode: Text.NoWrap
    }

    WindowText {
        objectName: "Instructions"
        x: 56; y: 70; width: panel.width - 112; height: 42
        text: "In the Web UI, open Tenants, choose Insert Agent ID, and enter the one-time ID below."
        font.pixelSize: 12
        color: "#8A939E"
        horizontalAlignment: Text.AlignHCenter
        wrapMode: Text.WordWrap
    }

    WindowText {
        objectName: "IdCaption"
        x: 32; y: 128; width: panel.width - 64; height: 18
        text: "ONE-TIME AGENT ID"
        font.pixelSize: 10
        font.weight: Font.DemiBold
        font.letterSpacing: 0.5
        color: "#8A939E"
        horizontalAlignment: Text.AlignHCenter
        wrapMode: Text.NoWrap
    }

    Item {
        id: block
        objectName: "IdBlock"
        x: 72; y: 152; width: panel.width - 144; height: 104

        Rectangle {
            objectName: "IdBox"
            x: 0; y: 21; width: block.width; height: 62
            color: "#14181F"
            border.width: 1
            border.color: "#2A313C"
            radius: 2

            Item {
                // The inside of the box's 1 px border.
                objectName: "IdClip"
                x: 1; y: 1; width: block.width - 2; height: 60
                clip: true

                TextInput {
                    id: id_field
                    objectName: "IdField"
                    x: 13; y: -1; width: block.width - 28; height: 62
                    readOnly: true
                    onTextChanged: if (text !== panel.host.agent_register_id) panel.id_replaced = true
                    selectByMouse: true
                    activeFocusOnTab: true
                    font.family: "Consolas"
                    font.pixelSize: 20
                    font.weight: Font.DemiBold
                    font.letterSpacing: 1.5
                    color: "#E8EBEF"
                    selectionColor: "#4DB8FF3E"
                    selectedTextColor: "#E8EBEF"
                    horizontalAlignment: TextInput.AlignHCenter
                    verticalAlignment: TextInput.AlignVCenter
                    Accessible.role: Accessible.EditableText
                    Accessible.name: "One-time Agent ID"
                    Accessible.readOnly: true

                    Binding on text {
                        value: panel.host.agent_register_id
                        when: !panel.id_replaced
                        restoreMode: Binding.RestoreNone
                    }
                }
            }
        }

        ActionButton {
            objectName: "CopyButton"
            x: (block.width - 136) / 2; y: 74; width: 136; height: 30
            label: panel.copied ? "Copied" : "Copy Agent ID"
            enabled: panel.host.agent_register_id !== ""
            onClicked: panel.copy_id()
        }
    }

    WindowText {
        objectName: "ExpiryLine"
        x: 32; y: 267; width: panel.width - 64; height: 20
        text: panel.host.expires_at !== "" ? "Expires: " + panel.host.expires_at
                                           : "Waiting for approval..."
        font.pixelSize: 11
        color: "#8A939E"
        horizontalAlignment: Text.AlignHCenter
        wrapMode: Text.NoWrap
    }

    RegistrationSpinner {
        objectName: "BusySpinner"
        x: (panel.width - 24) / 2; y: 300
    }
}
