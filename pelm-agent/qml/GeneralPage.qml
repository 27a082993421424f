// Settings page 0: desktop experience and startup switches (local only).
import QtQuick

Rectangle {
    id: page
    objectName: "GeneralPage"
    color: "#0A0C0E"

    PageHeader {
        width: page.width
        title: "General"
        description: "Local Agent behavior and desktop integration."
    }

    SettingsCaption { y: 88; text: "DESKTOP EXPERIENCE" }

    SectionCard {
        objectName: "DesktopCard"
        y: 112; width: page.width - 56; height: 194

        SettingRow {
            objectName: "NotificationsRow"
            y: 0; width: page.width - 56
            title: "Show connection notifications"
            description: "Display a notification when a remote session starts or ends."
            checked: true
        }
        SettingRow {
            objectName: "TrayRow"
            y: 64; width: page.width - 56
            title: "Keep Agent visible in the system tray"
            description: "Provide quick access to status and local settings."
            checked: true
        }
        SettingRow {
            objectName: "CompactRow"
            y: 128; width: page.width - 56
            title: "Use compact status messages"
            description: "Reduce visual noise while a remote session is active."
            show_divider: false
        }
    }

    SettingsCaption { y: 326; text: "STARTUP" }

    SectionCard {
        objectName: "StartupCard"
        y: 350; width: page.width - 56; height: 66

        SettingRow {
            objectName: "OpenSettingsRow"
            y: 0; width: page.width - 56
            title: "Open settings after interactive launch"
            description: "Show this window when PelmAgent is started by the current user."
            show_divider: false
        }
    }
}
