// The heading and one-line description at the top of a settings page.
import QtQuick

Item {
    id: header
    property string title: ""
    property string description: ""
    height: 78

    WindowText {
        objectName: "PageTitle"
        x: 28; y: 18; width: header.width - 56; height: 28
        text: header.title
        font.pixelSize: 21
        font.weight: Font.Medium
        color: "#E8EBEF"
        verticalAlignment: Text.AlignVCenter
        elide: Text.ElideRight
        maximumLineCount: 1
        wrapMode: Text.NoWrap
    }

    WindowText {
        objectName: "PageDescription"
        x: 28; y: 48; width: header.width - 56; height: 20
        text: header.description
        font.pixelSize: 12
        color: "#8A939E"
        verticalAlignment: Text.AlignVCenter
        elide: Text.ElideRight
        maximumLineCount: 1
        wrapMode: Text.NoWrap
    }
}
