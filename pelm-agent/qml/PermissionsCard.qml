// Screen Recording and Accessibility, while either is missing.
import QtQuick

Rectangle {
    id: card
    property var win

    width: 480
    height: 336
    color: "#0A0C0E"

    SectionCaption {
        x: 24; y: 0; width: 432
        text: "PERMISSIONS"
    }

    Text {
        objectName: "PermissionsDescription"
        x: 24; y: 20; width: 432; height: 30
        text: "macOS requires these permissions before ZedeVIV can share the screen or control this Mac."
        font.pixelSize: 10
        color: "#8A939E"
        wrapMode: Text.WordWrap
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }

    PermissionRow {
        objectName: "ScreenRecordingRow"
        x: 24; y: 56; width: 432
        name: "Screen Recording"
        description: "Lets ZedeVIV capture the display during an authorized remote session."
        granted: card.win.has_screen_recording
        usable: card.win.service_connected
        onRequest: card.win.request_screen_recording()
        onOpenSystemSettings: card.win.open_screen_recording_settings()
    }

    PermissionRow {
        objectName: "AccessibilityRow"
        x: 24; y: 196; width: 432
        name: "Accessibility"
        description: "Lets ZedeVIV send mouse and keyboard input during an authorized remote session."
        granted: card.win.has_accessibility
        usable: card.win.service_connected
        onRequest: card.win.request_accessibility()
        onOpenSystemSettings: card.win.open_accessibility_settings()
    }
}
