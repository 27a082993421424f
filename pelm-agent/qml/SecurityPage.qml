// Settings page 2: remote access switches and the placeholder notice (local
// only).
import QtQuick

Rectangle {
    id: page
    objectName: "SecurityPage"
    color: "#0A0C0E"

    PageHeader {
        width: page.width
        title: "Security"
        description: "Placeholder access and privacy controls."
    }

    SettingsCaption { y: 88; text: "REMOTE ACCESS" }

    SectionCard {
        objectName: "RemoteAccessCard"
        y: 112; width: page.width - 56; height: 194

        SettingRow {
            objectName: "ConfirmationRow"
            y: 0; width: page.width - 56
            title: "Require local confirmation"
            description: "Ask the desktop user before accepting an interactive session."
            checked: true
        }
        SettingRow {
            objectName: "ClipboardRow"
            y: 64; width: page.width - 56
            title: "Allow clipboard synchronization"
            description: "Share text clipboard content with the connected client."
            checked: true
        }
        SettingRow {
            objectName: "UnattendedRow"
            y: 128; width: page.width - 56
            title: "Allow unattended access"
            description: "Permit trusted devices to connect without local approval."
            show_divider: false
        }
    }

    Rectangle {
        objectName: "Notice"
        x: 28; y: 330; width: page.width - 56; height: 58
        color: "#1AB8FF3E"
        border.width: 1
        border.color: "#66B8FF3E"
        radius: 3

        WindowText {
            objectName: "NoticeTitle"
            x: 14; y: 9; width: page.width - 84; height: 18
            text: "Settings are currently UI placeholders"
            font.pixelSize: 12
            font.weight: Font.DemiBold
            color: "#E8EBEF"
            wrapMode: Text.NoWrap
        }

        WindowText {
            objectName: "NoticeBody"
            x: 14; y: 29; width: page.width - 84; height: 18
            text: "No security policy is changed by these controls yet."
            font.pixelSize: 11
            color: "#E8EBEF"
            elide: Text.ElideRight
            maximumLineCount: 1
            wrapMode: Text.NoWrap
        }
    }
}
