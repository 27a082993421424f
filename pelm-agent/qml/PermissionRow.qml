// One macOS privacy permission: its state and the two ways to grant it.
import QtQuick

Rectangle {
    id: row

    property string name: ""
    property string description: ""
    property bool granted: false
    // Named apart from Item.enabled: the row's buttons may be used.
    property bool usable: false
    signal request()
    signal openSystemSettings()

    height: 132
    color: "#14181F"
    border.width: 1
    border.color: granted ? "#66B8FF3E" : "#2A313C"
    radius: 5

    Text {
        objectName: "PermissionTitle"
        x: 20; y: 16; width: row.width - 198; height: 24
        text: row.name
        font.pixelSize: 15
        font.weight: Font.DemiBold
        color: "#E8EBEF"
        verticalAlignment: Text.AlignVCenter
        maximumLineCount: 1
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }

    Rectangle {
        objectName: "Badge"
        x: row.width - 144; y: 17; width: 124; height: 22
        radius: 11
        color: row.granted ? "#1AB8FF3E" : "#1AFFC845"
        border.width: 1
        border.color: row.granted ? "#66B8FF3E" : "#66FFC845"

        Text {
            objectName: "BadgeText"
            x: (124 - width) / 2
            y: (22 - height) / 2
            text: row.granted ? "Granted" : "Required"
            font.pixelSize: 11
            font.weight: Font.DemiBold
            color: row.granted ? "#B8FF3E" : "#FFC845"
            maximumLineCount: 1
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
    }

    Text {
        objectName: "PermissionDescription"
        x: 20; y: 48; width: row.width - 40; height: 34
        text: row.description
        font.pixelSize: 11
        color: "#8A939E"
        wrapMode: Text.WordWrap
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }

    RegistrationAction {
        objectName: "RequestButton"
        x: 20; y: 91; width: 156; height: 28
        primary: true
        text: row.granted ? "Already enabled" : "Request Access"
        enabled: row.usable && !row.granted
        onClicked: row.request()
    }

    RegistrationAction {
        objectName: "SettingsButton"
        x: 188; y: 91; width: 174; height: 28
        text: "Open System Settings"
        enabled: row.usable && !row.granted
        onClicked: row.openSystemSettings()
    }
}
