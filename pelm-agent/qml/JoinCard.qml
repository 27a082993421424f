// Adds the computer to a team with a registration token.
import QtQuick

Rectangle {
    id: card
    property var win

    width: 480
    height: win.join_card_height
    color: "#0A0C0E"

    function join() {
        const token = tokenField.text
        card.win.join_message = ""
        card.win.joining = true
        card.win.join_with_token(token)
        // The token is never kept in the window, whatever the outcome.
        tokenField.text = ""
    }

    SectionCaption {
        x: 24; y: 0; width: 432
        text: "JOIN A TEAM"
    }

    LauncherTextField {
        id: tokenField
        objectName: "TokenField"
        x: 24; y: 22; width: 322
        password: true
        placeholder: card.win.join_token_locked ? "Provided during installation"
                                                : "Paste a registration token"
        enabled: !card.win.join_token_locked && !card.win.joining
        error: card.win.join_message !== ""
    }

    RegistrationAction {
        objectName: "JoinButton"
        x: 356; y: 23; width: 100
        primary: true
        text: card.win.joining ? "Joining..." : "Join"
        enabled: card.win.joining ? false
               : card.win.join_token_locked ? true
               : tokenField.text !== ""
        onClicked: card.join()
    }

    Text {
        objectName: "JoinDescription"
        x: 24; y: 60; width: 432; height: 34
        text: "An administrator issues the token in the console, or adds this computer by its Computer ID and you confirm here."
        font.pixelSize: 10
        color: "#8A939E"
        horizontalAlignment: Text.AlignLeft
        verticalAlignment: Text.AlignTop
        wrapMode: Text.WordWrap
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }

    Loader {
        objectName: "JoinMessageSlot"
        x: 24; y: 100
        active: card.win.join_message !== ""
        sourceComponent: MessageBox {
            objectName: "JoinMessageBox"
            text: card.win.join_message
        }
    }
}
