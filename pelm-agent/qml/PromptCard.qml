// The pending consent or join request, drawn over everything below the
// header; input never reaches what lies underneath, the keyboard included:
// the card takes the keyboard focus from whatever held it (none of its
// buttons gets it until Tab), keeps every key its buttons leave, and the
// window disables what lies beneath so that Tab never reaches it.
import QtQuick

Rectangle {
    id: card
    property var win

    width: 480
    color: "#0A0C0E"
    focus: true
    // Tab and Backtab travel on to the window's focus chain (which holds
    // only the card's buttons while it is shown); every other key stops here.
    Keys.onPressed: (event) => {
        event.accepted = event.key !== Qt.Key_Tab && event.key !== Qt.Key_Backtab
    }

    MouseArea {
        objectName: "PromptAbsorber"
        anchors.fill: parent
        hoverEnabled: true
        acceptedButtons: Qt.AllButtons
        onWheel: (wheel) => { wheel.accepted = true }
    }

    Text {
        objectName: "PromptTitle"
        x: 28; y: 26; width: 424; height: 58
        text: card.win.prompt_title
        font.pixelSize: 18
        font.weight: Font.DemiBold
        color: "#E8EBEF"
        wrapMode: Text.WordWrap
        verticalAlignment: Text.AlignTop
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }

    Text {
        objectName: "PromptMessage"
        x: 28; y: 92; width: 424; height: 64
        text: card.win.prompt_message
        font.pixelSize: 12
        color: "#8A939E"
        wrapMode: Text.WordWrap
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }

    RegistrationAction {
        objectName: "AcceptButton"
        x: 28; y: card.height - 62; width: 140
        primary: true
        text: card.win.prompt_kind === 1 ? "Allow" : "Join"
        onClicked: card.win.accept_prompt()
    }

    RegistrationAction {
        objectName: "DeclineButton"
        x: 180; y: card.height - 62; width: 140
        text: card.win.prompt_kind === 1 ? "Deny" : "Decline"
        onClicked: card.win.decline_prompt()
    }

    Text {
        objectName: "Countdown"
        x: 332; y: card.height - 62; width: 120; height: 30
        text: card.win.prompt_seconds_left > 0 ? card.win.prompt_seconds_left + " s" : ""
        font.pixelSize: 11
        color: "#8A939E"
        horizontalAlignment: Text.AlignRight
        verticalAlignment: Text.AlignVCenter
        maximumLineCount: 1
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }
}
