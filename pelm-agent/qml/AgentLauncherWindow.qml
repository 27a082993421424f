// The launcher window: header, Computer ID, status line and the stacked
// cards, with the prompt card over them while a request waits.
import QtQuick
import QtQuick.Window
import QtQuick.Shapes
import ZedeVIV.Launcher

Window {
    id: root

    // Public properties, written by the launcher's view code.
    property string computer_id: ""
    property string version: ""
    property string status_line: "Connecting to the ZedeVIV service..."
    property string update_notice: ""
    property bool online: false
    // An array of { connection_id, label }; a new array rebuilds the rows.
    property var connections: null
    property bool install_available: false
    property bool installing: false
    property string install_message: ""
    property bool join_available: false
    property bool joining: false
    property bool join_token_locked: false
    property string join_message: ""
    property bool unattended_available: false
    property bool unattended_enabled: false
    property bool unattended_pending: false
    property bool password_editor_open: false
    property string unattended_message: ""
    property bool permissions_required: false
    property bool has_screen_recording: false
    property bool has_accessibility: false
    property bool service_connected: false
    property int prompt_kind: 0
    property string prompt_title: ""
    property string prompt_message: ""
    property int prompt_seconds_left: 0

    // Public callbacks.
    signal disconnect(string connection_id)
    signal set_password_editor_open(bool open)
    signal install()
    signal join_with_token(string token)
    signal open_accessibility_settings()
    signal open_screen_recording_settings()
    signal open_settings()
    signal accept_prompt()
    signal decline_prompt()
    signal request_accessibility()
    signal request_screen_recording()
    signal set_unattended(string password)

    // Set by the C++ side before the component completes.
    property bool native_menu_bar: false

    // Derived.
    readonly property bool has_computer_id: computer_id !== ""
    readonly property int connection_rows: connections ? connections.length : 0
    readonly property int connections_card_height: connection_rows > 0 ? connection_rows * 46 + 26 : 0
    readonly property int install_card_height:
        !install_available ? 0 : (install_message === "" ? 78 : 130)
    readonly property int join_card_height:
        !join_available ? 0 : (join_message === "" ? 124 : 176)
    readonly property int unattended_card_height:
        !unattended_available ? 0
        : (password_editor_open ? 174 : 78) + (unattended_message !== "" ? 52 : 0)
    readonly property int permissions_card_height: permissions_required ? 336 : 0
    readonly property int content_height: 202 + connections_card_height + install_card_height
        + join_card_height + unattended_card_height + permissions_card_height + 16
    readonly property int window_height: prompt_kind !== 0 ? Math.max(300, content_height)
                                                           : content_height
    // The in-window menu bar takes room above the content; the window grows by
    // it so that the bottom of the last card is not cut off.
    readonly property int menu_bar_height: menuSlot.item ? menuSlot.item.height : 0

    function copy_computer_id() {
        if (computer_id === "")
            return
        idText.selectAll()
        idText.copy()
        idText.select(idText.cursorPosition, idText.cursorPosition)
    }

    title: "ZedeVIV"
    color: "#0A0C0E"
    width: 480
    minimumWidth: 480
    maximumWidth: 480
    height: window_height + menu_bar_height
    minimumHeight: window_height + menu_bar_height
    maximumHeight: window_height + menu_bar_height
    visible: false

    Shortcut {
        sequence: "Ctrl+C"
        context: Qt.WindowShortcut
        enabled: root.has_computer_id
        onActivated: root.copy_computer_id()
    }
    Shortcut {
        sequence: "Ctrl+,"
        context: Qt.WindowShortcut
        onActivated: root.open_settings()
    }

    Loader {
        id: menuSlot
        objectName: "MenuBarSlot"
        width: 480
        active: !root.native_menu_bar
        sourceComponent: LauncherMenuBar { win: root }
    }

    Item {
        id: content
        objectName: "ContentArea"
        x: 0
        y: root.menu_bar_height
        width: 480
        height: root.height - root.menu_bar_height

        Rectangle {
            objectName: "HeaderBand"
            x: 0; y: 0; width: 480; height: 52
            color: "#11141A"

            Shape {
                objectName: "ProductMark"
                x: 22; y: 17; width: 18; height: 18
                ShapePath {
                    fillColor: "#B8FF3E"
                    strokeColor: "transparent"
                    strokeWidth: 0
                    startX: 12 * 0.75; startY: 1 * 0.75
                    PathLine { x: 13.5 * 0.75; y: 10.5 * 0.75 }
                    PathLine { x: 23 * 0.75; y: 12 * 0.75 }
                    PathLine { x: 13.5 * 0.75; y: 13.5 * 0.75 }
                    PathLine { x: 12 * 0.75; y: 23 * 0.75 }
                    PathLine { x: 10.5 * 0.75; y: 13.5 * 0.75 }
                    PathLine { x: 1 * 0.75; y: 12 * 0.75 }
                    PathLine { x: 10.5 * 0.75; y: 10.5 * 0.75 }
                    PathLine { x: 12 * 0.75; y: 1 * 0.75 }
                }
            }

            Text {
                objectName: "ProductName"
                x: 54; y: 0; width: 170; height: 52
                text: root.version === "" ? "ZedeVIV" : "ZedeVIV " + root.version
                font.pixelSize: 13
                font.weight: Font.DemiBold
                color: "#E8EBEF"
                horizontalAlignment: Text.AlignLeft
                verticalAlignment: Text.AlignVCenter
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }

            Text {
                objectName: "UpdateNotice"
                x: 224; y: 0; width: 216; height: 52
                text: root.update_notice
                font.pixelSize: 11
                color: "#FFC845"
                horizontalAlignment: Text.AlignRight
                verticalAlignment: Text.AlignVCenter
                elide: Text.ElideRight
                maximumLineCount: 1
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }

            Rectangle {
                objectName: "OnlineDot"
                x: 452; y: 22; width: 8; height: 8
                radius: 4
                color: root.online ? "#B8FF3E" : "#555C66"
            }

            Rectangle {
                objectName: "HeaderDivider"
                x: 0; y: 51; width: 480; height: 1
                color: "#1F242D"
            }
        }

        Rectangle {
            objectName: "IdRow"
            // Under a prompt nothing here takes the keyboard (the card covers it).
            enabled: root.prompt_kind === 0
            x: 0; y: 52; width: 480; height: 150
            color: "#0A0C0E"

            SectionCaption {
                objectName: "IdCaption"
                x: 24; y: 18; width: 432
                text: "COMPUTER ID"
            }

            Rectangle {
                objectName: "IdField"
                x: 24; y: 40; width: 432; height: 62
                color: "#14181F"
                border.width: 1
                border.color: "#2A313C"
                radius: 2

                // The children are clipped to the inside of the border.
                Item {
                    x: 1; y: 1; width: 430; height: 60
                    clip: true

                    Item {
                        x: -1; y: -1; width: 432; height: 62

                        // Zero-size wrapper: clipping on hides the ID text
                        // while there is no ID, without destroying it.
                        Item {
                            objectName: "IdTextWrapper"
                            width: 0; height: 0
                            clip: !root.has_computer_id

                            TextInput {
                                id: idText
                                objectName: "IdText"
                                x: 14; y: 0; width: 322; height: 62
                                text: root.computer_id
                                font.family: "Consolas"
                                font.pixelSize: 26
                                font.weight: Font.DemiBold
                                font.letterSpacing: 2
                                color: "#E8EBEF"
                                horizontalAlignment: TextInput.AlignHCenter
                                verticalAlignment: TextInput.AlignVCenter
                                readOnly: true
                                enabled: false
                                selectByMouse: false
                                selectionColor: "#4DB8FF3E"
                                selectedTextColor: "#E8EBEF"
                                cursorVisible: false
                                cursorDelegate: Item {}
                                Accessible.role: Accessible.EditableText
                                Accessible.name: "Computer ID"
                                Accessible.readOnly: true
                            }
                        }

                        Loader {
                            x: 350; y: 16
                            active: root.has_computer_id
                            sourceComponent: RegistrationAction {
                                objectName: "CopyButton"
                                width: 70
                                text: "Copy"
                                onClicked: root.copy_computer_id()
                            }
                        }

                        Loader {
                            x: 204; y: 19
                            active: !root.has_computer_id
                            sourceComponent: RegistrationSpinner {
                                objectName: "IdSpinner"
                            }
                        }
                    }
                }
            }

            Text {
                objectName: "StatusLine"
                x: 24; y: 112; width: 432; height: 24
                text: root.status_line
                font.pixelSize: 12
                color: "#8A939E"
                horizontalAlignment: Text.AlignLeft
                verticalAlignment: Text.AlignVCenter
                elide: Text.ElideRight
                maximumLineCount: 1
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
        }

        Loader {
            objectName: "ConnectionsSlot"
            // Under a prompt nothing here takes the keyboard (the card covers it).
            enabled: root.prompt_kind === 0
            x: 0; y: 202
            active: root.connection_rows > 0
            sourceComponent: ConnectionsCard { objectName: "ConnectionsCard"; win: root }
        }

        Loader {
            objectName: "InstallSlot"
            // Under a prompt nothing here takes the keyboard (the card covers it).
            enabled: root.prompt_kind === 0
            x: 0; y: 202 + root.connections_card_height
            active: root.install_available
            sourceComponent: InstallCard { objectName: "InstallCard"; win: root }
        }

        Loader {
            objectName: "JoinSlot"
            // Under a prompt nothing here takes the keyboard (the card covers it).
            enabled: root.prompt_kind === 0
            x: 0; y: 202 + root.connections_card_height + root.install_card_height
            active: root.join_available
            sourceComponent: JoinCard { objectName: "JoinCard"; win: root }
        }

        Loader {
            objectName: "UnattendedSlot"
            // Under a prompt nothing here takes the keyboard (the card covers it).
            enabled: root.prompt_kind === 0
            x: 0
            y: 202 + root.connections_card_height + root.install_card_height
               + root.join_card_height
            active: root.unattended_available
            sourceComponent: UnattendedAccessCard { objectName: "UnattendedCard"; win: root }
        }

        Loader {
            objectName: "PermissionsSlot"
            // Under a prompt nothing here takes the keyboard (the card covers it).
            enabled: root.prompt_kind === 0
            x: 0
            y: 202 + root.connections_card_height + root.install_card_height
               + root.join_card_height + root.unattended_card_height
            active: root.permissions_required
            sourceComponent: PermissionsCard { objectName: "PermissionsCard"; win: root }
        }

        Loader {
            objectName: "PromptSlot"
            x: 0; y: 52
            active: root.prompt_kind !== 0
            // The card takes the keyboard from whatever held it beneath.
            onLoaded: item.forceActiveFocus()
            sourceComponent: PromptCard {
                objectName: "PromptCard"
                win: root
                height: content.height - 52
            }
        }
    }
}
