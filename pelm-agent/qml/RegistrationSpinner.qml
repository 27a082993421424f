// A 24 x 24 busy indicator: a lime band turning clockwise around a dark ring,
// one turn every 900 ms of the shared spinner clock.
import QtQuick
import QtQuick.Shapes
import ZedeVIV.Launcher

Item {
    id: spinner
    width: 24
    height: 24

    Accessible.role: Accessible.ProgressBar

    // View-box units (0..100) to pixels.
    readonly property real k: width / 100
    readonly property real f: (SpinnerClock.tick % 900) / 900
    readonly property real a1: -2 * Math.PI * f
    readonly property real a2: -2 * Math.PI * (f + 0.22)

    function px(r, a) { return (50 - r * Math.sin(a)) * k }
    function py(r, a) { return (50 - r * Math.cos(a)) * k }

    Component.onCompleted: SpinnerClock.acquire()
    Component.onDestruction: SpinnerClock.release()

    Rectangle {
        objectName: "SpinnerRing"
        x: 2; y: 2; width: 20; height: 20
        radius: 10
        color: "transparent"
        border.width: 2
        border.color: "#2A313C"
    }

    Shape {
        objectName: "SpinnerArc"
        anchors.fill: parent
        ShapePath {
            fillColor: "#B8FF3E"
            strokeColor: "transparent"
            strokeWidth: 0
            startX: spinner.px(46, spinner.a1); startY: spinner.py(46, spinner.a1)
            PathArc {
                x: spinner.px(38, spinner.a1); y: spinner.py(38, spinner.a1)
                radiusX: spinner.k; radiusY: spinner.k
                direction: PathArc.Counterclockwise
            }
            PathArc {
                x: spinner.px(38, spinner.a2); y: spinner.py(38, spinner.a2)
                radiusX: 38 * spinner.k; radiusY: 38 * spinner.k
                direction: PathArc.Clockwise
            }
            PathArc {
                x: spinner.px(46, spinner.a2); y: spinner.py(46, spinner.a2)
                radiusX: spinner.k; radiusY: spinner.k
                direction: PathArc.Counterclockwise
            }
            PathArc {
                x: spinner.px(46, spinner.a1); y: spinner.py(46, spinner.a1)
                radiusX: 46 * spinner.k; radiusY: 46 * spinner.k
                direction: PathArc.Counterclockwise
            }
            PathLine { x: spinner.px(46, spinner.a1); y: spinner.py(46, spinner.a1) }
        }
    }
}
