// One connected operator: a dot, the label and its Disconnect button.
import QtQuick

Rectangle {
    id: row

    property var rowData: ({})
    property int rowIndex: 0
    signal disconnectRequest()

    x: 24
    y: 22 + 46 * rowIndex
    width: 432
    height: 40
    color: "#14181F"
    border.width: 1
    border.color: "#66B8FF3E"
    radius: 2

    Rectangle {
        objectName: "StatusDot"
        x: 12; y: 16; width: 8; height: 8
        radius: 4
        color: "#B8FF3E"
    }

    Text {
        objectName: "ConnectionLabel"
        x: 30
        width: row.width - 152
        height: 40
        text: row.rowData.label !== undefined ? row.rowData.label : ""
        font.pixelSize: 12
        color: "#E8EBEF"
        horizontalAlignment: Text.AlignLeft
        verticalAlignment: Text.AlignVCenter
        elide: Text.ElideRight
        maximumLineCount: 1
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }

    RegistrationAction {
        objectName: "DisconnectButton"
        x: row.width - 112
        y: 5
        width: 102
        text: "Disconnect"
        onClicked: row.disconnectRequest()
    }
}
