// One 64 px row of a settings card: title, description, switch and, unless
// it is the last of its card, a divider.
import QtQuick

Item {
    id: row
    property string title: ""
    property string description: ""
    property bool checked: false
    property bool show_divider: true

    height: 64

    WindowText {
        objectName: "RowTitle"
        x: 16; y: 10; width: row.width - 82; height: 22
        text: row.title
        font.pixelSize: 13
        color: "#E8EBEF"
        verticalAlignment: Text.AlignVCenter
        elide: Text.ElideRight
        maximumLineCount: 1
        wrapMode: Text.NoWrap
    }

    WindowText {
        objectName: "RowDescription"
        x: 16; y: 33; width: row.width - 82; height: 18
        text: row.description
        font.pixelSize: 11
        color: "#8A939E"
        verticalAlignment: Text.AlignVCenter
        elide: Text.ElideRight
        maximumLineCount: 1
        wrapMode: Text.NoWrap
    }

    ToggleSwitch {
        objectName: "Switch"
        x: row.width - 54; y: 22
        checked: row.checked
        onCheckedChanged: row.checked = checked
    }

    Loader {
        objectName: "DividerSlot"
        x: 16; y: 63; width: row.width - 32; height: 1
        active: row.show_divider
        sourceComponent: Rectangle { objectName: "RowDivider"; color: "#1F242D" }
    }
}
