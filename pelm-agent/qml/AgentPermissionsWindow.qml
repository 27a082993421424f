// The System Permissions window: whether Screen Recording and Accessibility
// are granted, a way to ask for each, and "Later".
import QtQuick
import QtQuick.Window

Window {
    id: root

    property bool status_known: false
    property bool screen_recording_granted: false
    property bool accessibility_granted: false
    // The other part of Accessibility here: whether the desktop answers
    // accessibility queries.
    property bool accessibility_queries_allowed: false
    property bool restart_required: false
    property string status_text: "Connecting securely to PelmService..."
    // What each permission is and how to fix it; the desktop's kind sets them.
    property string screen_recording_description: "Lets PelmAgent capture the display during an authorized remote session."
    property string screen_recording_fix: "Missing: this session's X display cannot be read. Sign in to a session whose display this account may open."
    property string accessibility_description: "Lets PelmAgent send mouse and keyboard input during an authorized remote session."
    property string accessibility_fix: "Missing: this session's X server has no XTEST extension, through which input is posted. Use an X server that has it turned on."

    signal request_screen_recording()
    signal open_screen_recording_settings()
    signal request_accessibility()
    signal open_accessibility_settings()
    signal later()

    readonly property string font_family: "Arial"
    readonly property bool restart_notice: status_known && restart_required

    title: "System Permissions - PelmAgent"
    width: 600
    height: 470
    minimumWidth: 560
    minimumHeight: 470
    maximumHeight: 520
    color: "#0A0C0E"
    visible: false

    Rectangle {
        objectName: "HeaderBand"
        x: 0; y: 0; width: root.width; height: 58
        color: "#11141A"

        ProductMark {
            objectName: "ProductMark"
            x: 24; y: 19; width: 20; height: 20
        }

        WindowText {
            objectName: "HeaderTitle"
            x: 60; y: 0; width: 250; height: 58
            text: "PelmAgent System Permissions"
            font.family: root.font_family
            font.pixelSize: 14
            font.weight: Font.DemiBold
            color: "#E8EBEF"
            verticalAlignment: Text.AlignVCenter
        }

        Rectangle {
            objectName: "HeaderDivider"
            x: 0; y: 57; width: root.width; height: 1
            color: "#1F242D"
        }
    }

    WindowText {
        objectName: "Subtitle"
        x: 28; y: 76; width: root.width - 56; height: 23
        text: "Allow remote screen viewing and control"
        font.family: root.font_family
        font.pixelSize: 18
        font.weight: Font.DemiBold
        color: "#E8EBEF"
        maximumLineCount: 1
    }

    WindowText {
        objectName: "Explanation"
        x: 28; y: 105; width: root.width - 56; height: 34
        text: "macOS requires these permissions before PelmAgent can share the screen or control this Mac."
        font.family: root.font_family
        font.pixelSize: 11
        color: "#8A939E"
        wrapMode: Text.WordWrap
    }

    PermissionCard {
        objectName: "ScreenRecordingCard"
        x: 28; y: 148; width: root.width - 56
        title: "Screen Recording"
        description: root.screen_recording_description
        fix: root.screen_recording_fix
        font_family: root.font_family
        status_known: root.status_known
        granted: root.screen_recording_granted
        restart_required: root.restart_required
        onRequest: root.request_screen_recording()
        onOpen_settings: root.open_screen_recording_settings()
    }

    PermissionCard {
        objectName: "AccessibilityCard"
        x: 28; y: 290; width: root.width - 56
        title: "Accessibility"
        description: root.accessibility_description
        fix: root.accessibility_fix
        note: root.accessibility_queries_allowed ? ""
            : "Input is allowed; accessibility queries are refused while the desktop's accessibility is off. Turn on assistive technologies to allow them."
        font_family: root.font_family
        status_known: root.status_known
        granted: root.accessibility_granted
        onRequest: root.request_accessibility()
        onOpen_settings: root.open_accessibility_settings()
    }

    WindowText {
        objectName: "StatusLine"
        x: 28; y: 432; width: root.width - 160; height: 24
        text: root.restart_notice ? "Grant Screen Recording, then click Restart PelmAgent."
                                  : root.status_text
        font.family: root.font_family
        font.pixelSize: 10
        color: root.restart_notice ? "#FFC845" : "#8A939E"
        verticalAlignment: Text.AlignVCenter
        elide: Text.ElideRight
        maximumLineCount: 1
        wrapMode: Text.NoWrap
    }

    ActionButton {
        objectName: "LaterButton"
        x: root.width - 112; y: 429; width: 84; height: 28
        label: "Later"
        onClicked: root.later()
    }
}
