// The product mark: a lime four-pointed star in a 24 x 24 view box, scaled
// uniformly to the element.
import QtQuick
import QtQuick.Shapes

Shape {
    id: mark
    width: 18
    height: 18
    readonly property real k: Math.min(width, height) / 24
    Accessible.ignored: true

    ShapePath {
        fillColor: "#B8FF3E"
        strokeColor: "transparent"
        strokeWidth: 0
        startX: 12 * mark.k; startY: 1 * mark.k
        PathLine { x: 13.5 * mark.k; y: 10.5 * mark.k }
        PathLine { x: 23 * mark.k; y: 12 * mark.k }
        PathLine { x: 13.5 * mark.k; y: 13.5 * mark.k }
        PathLine { x: 12 * mark.k; y: 23 * mark.k }
        PathLine { x: 10.5 * mark.k; y: 13.5 * mark.k }
        PathLine { x: 1 * mark.k; y: 12 * mark.k }
        PathLine { x: 10.5 * mark.k; y: 10.5 * mark.k }
        PathLine { x: 12 * mark.k; y: 1 * mark.k }
    }
}
