// One permission of the System Permissions window: title, badge, description
// (or, while the permission is missing, how to fix it) and its two buttons,
// all following the card's inputs.
import QtQuick

Rectangle {
    id: card

    property string title: ""
    property string description: ""
    // What to do about it, shown in place of the description while the
    // permission is known to be missing.
    property string fix: ""
    // What the grant leaves out, shown in place of the description while the
    // permission is known to be granted.
    property string note: ""
    property bool status_known: false
    property bool granted: false
    property bool restart_required: false
    property string font_family: "Arial"
    signal request()
    signal open_settings()

    height: 132
    color: "#14181F"
    radius: 5
    border.width: 1
    border.color: granted ? "#66B8FF3E" : "#2A313C"

    WindowText {
        objectName: "CardTitle"
        x: 20; y: 16; width: card.width - 198; height: 24
        text: card.title
        font.family: card.font_family
        font.pixelSize: 15
        font.weight: Font.DemiBold
        color: "#E8EBEF"
        verticalAlignment: Text.AlignVCenter
    }

    Rectangle {
        objectName: "Badge"
        x: card.width - 144; y: 17; width: 124; height: 22
        radius: 11
        border.width: 1
        color: card.granted ? "#1AB8FF3E" : "#1AFFC845"
        border.color: card.granted ? "#66B8FF3E" : "#66FFC845"

        WindowText {
            objectName: "BadgeLabel"
            // Its natural size, centred in the badge.
            x: (124 - width) / 2
            y: (22 - height) / 2
            text: card.granted ? "Granted" : "Required"
            font.family: card.font_family
            font.pixelSize: 11
            font.weight: Font.DemiBold
            color: card.granted ? "#B8FF3E" : "#FFC845"
            horizontalAlignment: Text.AlignHCenter
        }
    }

    WindowText {
        objectName: "CardDescription"
        x: 20; y: 48; width: card.width - 40; height: 34
        text: card.status_known && !card.granted && card.fix !== "" ? card.fix
            : card.status_known && card.granted && card.note !== "" ? card.note
            : card.description
        font.family: card.font_family
        font.pixelSize: 11
        color: "#8A939E"
        wrapMode: Text.WordWrap
    }

    ActionButton {
        objectName: "PrimaryButton"
        x: 20; y: 91; width: 156; height: 28
        primary: true
        label: card.restart_required ? "Restart PelmAgent"
             : card.granted ? "Already enabled" : "Request Access"
        enabled: card.status_known && (card.restart_required || !card.granted)
        onClicked: card.request()
    }

    ActionButton {
        objectName: "SecondaryButton"
        x: 188; y: 91; width: 174; height: 28
        label: "Open System Settings"
        enabled: card.status_known && !card.granted
        onClicked: card.open_settings()
    }
}
