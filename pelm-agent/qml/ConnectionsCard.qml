// "CONNECTED NOW": one row per connection of the window's model.
import QtQuick

Rectangle {
    id: card
    property var win
    readonly property int rows: win.connections ? win.connections.length : 0

    width: 480
    height: 46 * rows + 26
    color: "#0A0C0E"

    SectionCaption {
        x: 24; y: 0; width: 432
        text: "CONNECTED NOW"
    }

    Repeater {
        model: card.win.connections
        delegate: ConnectionRow {
            required property var modelData
            required property int index
            objectName: "ConnectionRow" + index
            rowData: modelData
            rowIndex: index
            onDisconnectRequest: card.win.disconnect(modelData.connection_id)
        }
    }
}
