// The small capital caption above a group of settings.
import QtQuick

WindowText {
    x: 28
    width: 220
    height: 18
    font.pixelSize: 10
    font.weight: Font.DemiBold
    font.letterSpacing: 0.8
    color: "#8A939E"
    verticalAlignment: Text.AlignVCenter
    wrapMode: Text.NoWrap
}
