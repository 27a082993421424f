// The small upper-case caption over the Computer ID and each card: cut at
// its edge, never elided or wrapped.
import QtQuick

Text {
    height: 18
    color: "#8A939E"
    font.pixelSize: 10
    font.weight: Font.DemiBold
    font.letterSpacing: 0.5
    horizontalAlignment: Text.AlignLeft
    verticalAlignment: Text.AlignTop
    wrapMode: Text.NoWrap
    clip: true
    Accessible.role: Accessible.StaticText
    Accessible.name: text
}
