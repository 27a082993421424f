// The local settings view: header bar, activity strip, sidebar with four
// navigation items, the page that `current_page` selects, and a status bar.
// Nothing here is stored or sent anywhere.
import QtQuick
import QtQuick.Window

Window {
    id: root

    property int current_page: 0
    function page_is(k) { return Math.abs(current_page - k) < 1e-6 }

    title: "PelmAgent - Settings"
    width: 940
    height: 620
    minimumWidth: 760
    minimumHeight: 560
    color: "#0A0C0E"
    visible: false

    Rectangle {
        objectName: "HeaderBar"
        x: 0; y: 0; width: root.width; height: 35
        color: "#11141A"
        border.width: 1
        border.color: "#1F242D"

        ProductMark {
            objectName: "HeaderMark"
            x: 10; y: 8; width: 19; height: 19
        }

        WindowText {
            objectName: "BrandText"
            x: 37; y: 0; width: 82; height: 35
            text: "PelmAgent"
            font.pixelSize: 12
            color: "#E8EBEF"
            verticalAlignment: Text.AlignVCenter
        }

        WindowText {
            objectName: "WindowCaption"
            x: 112; y: 0; width: root.width - 224; height: 35
            text: "Settings"
            font.pixelSize: 11
            color: "#8A939E"
            horizontalAlignment: Text.AlignHCenter
            verticalAlignment: Text.AlignVCenter
        }
    }

    Rectangle {
        objectName: "ActivityStrip"
        x: 0; y: 35; width: 48; height: root.height - 57
        color: "#11141A"
        border.width: 1
        border.color: "#1F242D"

        StripButton { objectName: "StripButton1"; x: 0; y: 0; label: "" }
        StripButton { objectName: "StripButton2"; x: 0; y: 48; label: "S"; active: true }
        StripButton { objectName: "StripButton3"; x: 0; y: root.height - 57 - 48; label: "?" }
    }

    Rectangle {
        objectName: "Sidebar"
        x: 48; y: 35; width: 210; height: root.height - 57
        color: "#11141A"
        border.width: 1
        border.color: "#1F242D"

        WindowText {
            objectName: "SidebarCaption"
            x: 14; y: 6; width: 182; height: 34
            text: "SETTINGS"
            font.pixelSize: 10
            font.letterSpacing: 0.8
            color: "#8A939E"
            verticalAlignment: Text.AlignVCenter
        }

        Repeater {
            model: ["General", "Connection", "Security", "About"]
            NavItem {
                required property int index
                required property string modelData
                objectName: "NavItem" + (index + 1)
                x: 0; y: 43 + 34 * index; width: 210
                label: modelData
                number: String(index + 1)
                selected: root.page_is(index)
                onClicked: root.current_page = index
            }
        }

        WindowText {
            objectName: "FooterLine"
            x: 14; y: root.height - 57 - 48; width: 182; height: 34
            text: "Local UI preview"
            font.pixelSize: 10
            color: "#555C66"
            verticalAlignment: Text.AlignVCenter
        }
    }

    Item {
        objectName: "ContentArea"
        x: 258; y: 35; width: root.width - 258; height: root.height - 57

        Loader {
            objectName: "GeneralPageSlot"
            anchors.fill: parent
            active: root.page_is(0)
            sourceComponent: GeneralPage {}
        }
        Loader {
            objectName: "ConnectionPageSlot"
            anchors.fill: parent
            active: root.page_is(1)
            sourceComponent: ConnectionPage {}
        }
        Loader {
            objectName: "SecurityPageSlot"
            anchors.fill: parent
            active: root.page_is(2)
            sourceComponent: SecurityPage {}
        }
        Loader {
            objectName: "AboutPageSlot"
            anchors.fill: parent
            active: root.page_is(3)
            sourceComponent: AboutPage {}
        }
    }

    Rectangle {
        objectName: "StatusBar"
        x: 0; y: root.height - 22; width: root.width; height: 22
        color: "#11141A"
        border.width: 1
        border.color: "#1F242D"

        Rectangle {
            objectName: "StatusDot"
            x: 9; y: 8; width: 6; height: 6
            radius: 3
            color: "#B8FF3E"
        }

        WindowText {
            objectName: "StatusText"
            x: 21; y: 0; width: 210; height: 22
            text: "Agent UI \u00B7 Local settings"
            font.pixelSize: 10
            color: "#E8EBEF"
            verticalAlignment: Text.AlignVCenter
        }

        WindowText {
            objectName: "ToolkitBadge"
            x: root.width - 145; y: 0; width: 132; height: 22
            text: "Qt Quick \u00B7 static"
            font.pixelSize: 10
            color: "#8A939E"
            horizontalAlignment: Text.AlignRight
            verticalAlignment: Text.AlignVCenter
        }
    }
}
