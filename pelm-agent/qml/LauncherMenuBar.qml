// The window's Edit menu, shown inside the window where the platform has no
// menu bar of its own. The shortcuts live on the window (one owner per key
// sequence), so they work whichever menu bar shows the entries.
import QtQuick
import QtQuick.Controls.Basic

MenuBar {
    id: bar
    property var win

    Menu {
        title: "Edit"
        MenuItem {
            objectName: "CopyComputerIdItem"
            text: "Copy Computer ID"
            enabled: bar.win.has_computer_id
            onTriggered: bar.win.copy_computer_id()
        }
        MenuSeparator {}
        MenuItem {
            objectName: "SettingsItem"
            text: "Settings\u2026"
            onTriggered: bar.win.open_settings()
        }
    }
}
