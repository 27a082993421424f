// Offers to install the machine service while the agent runs portable.
import QtQuick

Rectangle {
    id: card
    property var win

    width: 480
    height: win.install_card_height
    color: "#0A0C0E"

    SectionCaption {
        x: 24; y: 0; width: 432
        text: "INSTALL"
    }

    Item {
        x: 24; y: 22; width: 432; height: 40

        Text {
            objectName: "InstallDescription"
            x: 0; y: 0; width: 288; height: 40
            text: card.win.installing
                  ? "Installing. An administrator of this computer confirms it."
                  : "Keeps this Computer ID after a restart and reaches the login screen."
            font.pixelSize: 11
            color: "#8A939E"
            horizontalAlignment: Text.AlignLeft
            verticalAlignment: Text.AlignVCenter
            wrapMode: Text.WordWrap
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }

        RegistrationAction {
            objectName: "InstallButton"
            x: 298; y: 5; width: 134
            primary: true
            text: card.win.installing ? "Installing..." : "Install"
            enabled: card.win.service_connected && !card.win.installing
            onClicked: card.win.install()
        }
    }

    Loader {
        objectName: "InstallMessageSlot"
        x: 24; y: 70
        active: card.win.install_message !== ""
        sourceComponent: MessageBox {
            objectName: "InstallMessageBox"
            text: card.win.install_message
        }
    }
}
