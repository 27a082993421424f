// The bordered panel that holds one group of settings.
import QtQuick

Rectangle {
    x: 28
    color: "#11141A"
    border.width: 1
    border.color: "#1F242D"
    radius: 3
}
