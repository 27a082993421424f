// The waiting stage (stage 1) of the registration window.
import QtQuick

Rectangle {
    id: panel
    objectName: "ProgressPanel"
    color: "#0A0C0E"
    clip: true

    WindowText {
        objectName: "ProgressTitle"
        x: 32; y: 58; width: panel.width - 64; height: 30
        text: "Registering this machine"
        font.pixelSize: 22
        font.weight: Font.DemiBold
        color: "#E8EBEF"
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
        wrapMode: Text.NoWrap
    }

    WindowText {
        objectName: "ProgressExplanation"
        x: 48; y: 98; width: panel.width - 96; height: 40
        text: "PelmAgent is contacting the registration gateway. Keep this window open."
        font.pixelSize: 12
        color: "#8A939E"
        horizontalAlignment: Text.AlignHCenter
        wrapMode: Text.WordWrap
    }

    RegistrationSpinner {
        objectName: "BusySpinner"
        x: (panel.width - 24) / 2; y: 164
    }

    WindowText {
        objectName: "WaitingLine"
        x: 32; y: 218; width: panel.width - 64; height: 24
        text: "Waiting for a response..."
        font.pixelSize: 11
        color: "#E8EBEF"
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
        wrapMode: Text.NoWrap
    }
}
