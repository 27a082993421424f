// Unattended access: its state, the password editor and the last message.
import QtQuick
import ZedeVIV.Launcher

Rectangle {
    id: card
    property var win
    readonly property bool on: win.unattended_enabled
    readonly property bool canChange: win.service_connected && !win.unattended_pending

    width: 480
    height: win.unattended_card_height
    color: "#0A0C0E"

    SectionCaption {
        x: 24; y: 0; width: 432
        text: "UNATTENDED ACCESS"
    }

    Loader {
        objectName: "StatusRowSlot"
        x: 24; y: 22
        active: !card.win.password_editor_open
        sourceComponent: Item {
            objectName: "StatusRow"
            width: 432; height: 40

            Text {
                objectName: "UnattendedStatus"
                x: 0; y: 0; width: card.on ? 200 : 288; height: 40
                text: card.on ? "On. Whoever knows the password connects without asking."
                              : "Off. Someone at this computer allows every connection."
                font.pixelSize: 11
                color: "#8A939E"
                wrapMode: Text.WordWrap
                verticalAlignment: Text.AlignVCenter
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }

            RegistrationAction {
                objectName: "PasswordButton"
                x: card.on ? 210 : 298; y: 5; width: 134
                text: card.on ? "Change password" : "Set a password"
                enabled: card.canChange
                onClicked: card.win.set_password_editor_open(true)
            }

            Loader {
                x: 352; y: 5
                active: card.on
                sourceComponent: RegistrationAction {
                    objectName: "TurnOffButton"
                    width: 80
                    text: "Turn off"
                    enabled: card.canChange
                    onClicked: card.win.set_unattended("")
                }
            }
        }
    }

    Loader {
        objectName: "PasswordEditorSlot"
        x: 24; y: 22
        active: card.win.password_editor_open
        sourceComponent: Item {
            id: editor
            objectName: "PasswordEditor"
            width: 432; height: 140

            readonly property bool saveAllowed: card.canChange
                && LauncherSupport.grapheme_count(newField.text) >= 8
                && repeatField.text === newField.text

            function clear() {
                newField.text = ""
                repeatField.text = ""
            }

            LauncherTextField {
                id: newField
                objectName: "NewPasswordField"
                x: 0; y: 0; width: 432
                password: true
                placeholder: "New password, 8 characters or more"
                enabled: !card.win.unattended_pending
            }

            LauncherTextField {
                id: repeatField
                objectName: "RepeatPasswordField"
                x: 0; y: 38; width: 432
                password: true
                placeholder: "Repeat the password"
                enabled: !card.win.unattended_pending
                error: text !== "" && text !== newField.text
            }

            RegistrationAction {
                objectName: "SaveButton"
                x: 0; y: 79; width: 200
                primary: true
                text: card.win.unattended_pending ? "Waiting for an administrator..." : "Save"
                enabled: editor.saveAllowed
                onClicked: {
                    const password = newField.text
                    card.win.set_unattended(password)
                    editor.clear()
                }
            }

            RegistrationAction {
                objectName: "CancelButton"
                x: 210; y: 79; width: 90
                text: "Cancel"
                enabled: !card.win.unattended_pending
                onClicked: {
                    editor.clear()
                    card.win.set_password_editor_open(false)
                }
            }

            Text {
                objectName: "EditorNote"
                x: 0; y: 114; width: 432; height: 24
                text: "An administrator of this computer confirms the change."
                font.pixelSize: 10
                color: "#8A939E"
                verticalAlignment: Text.AlignVCenter
                maximumLineCount: 1
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
        }
    }

    Loader {
        objectName: "UnattendedMessageSlot"
        x: 24; y: card.win.password_editor_open ? 166 : 70
        active: card.win.unattended_message !== ""
        sourceComponent: MessageBox {
            objectName: "UnattendedMessageBox"
            text: card.win.unattended_message
        }
    }
}
