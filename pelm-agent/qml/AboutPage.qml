// Settings page 3: the product, fixed build and runtime lines, and an
// update-check button that only changes its own text.
import QtQuick

Rectangle {
    id: page
    objectName: "AboutPage"
    color: "#0A0C0E"

    property bool up_to_date: false

    PageHeader {
        width: page.width
        title: "About"
        description: "Build and runtime information for PelmAgent."
    }

    Rectangle {
        id: card
        objectName: "AboutCard"
        x: 28; y: 98; width: page.width - 56; height: 212
        color: "#11141A"
        border.width: 1
        border.color: "#1F242D"
        radius: 3

        ProductMark {
            objectName: "AboutMark"
            x: 22; y: 22; width: 40; height: 40
        }

        WindowText {
            objectName: "ProductName"
            x: 82; y: 18; width: page.width - 156; height: 26
            text: "PelmAgent"
            font.pixelSize: 18
            font.weight: Font.DemiBold
            color: "#E8EBEF"
            verticalAlignment: Text.AlignVCenter
            wrapMode: Text.NoWrap
        }

        WindowText {
            objectName: "Tagline"
            x: 82; y: 44; width: page.width - 156; height: 20
            text: "Cross-platform remote session agent"
            font.pixelSize: 11
            color: "#8A939E"
            verticalAlignment: Text.AlignVCenter
            wrapMode: Text.NoWrap
        }

        Rectangle {
            objectName: "AboutSeparator"
            x: 18; y: 82; width: page.width - 92; height: 1
            color: "#1F242D"
        }

        Repeater {
            model: [
                { label: "UI toolkit", value: "Qt Quick 6.4 \u00B7 statically linked",
                  colour: "#E8EBEF" },
                { label: "Renderer", value: "Software renderer \u00B7 X11 backend",
                  colour: "#E8EBEF" },
                { label: "Settings backend", value: "Placeholder (not persisted)",
                  colour: "#FFC845" }
            ]
            Item {
                required property int index
                required property var modelData
                y: 98 + 26 * index
                width: card.width
                height: 20

                WindowText {
                    objectName: "InfoLabel" + index
                    x: 18; width: 130; height: 20
                    text: modelData.label
                    font.pixelSize: 11
                    color: "#8A939E"
                    wrapMode: Text.NoWrap
                }
                WindowText {
                    objectName: "InfoValue" + index
                    x: 158; width: page.width - 232; height: 20
                    text: modelData.value
                    font.pixelSize: 11
                    color: modelData.colour
                    wrapMode: Text.NoWrap
                }
            }
        }

        Rectangle {
            objectName: "UpdateButton"
            x: 18; y: 174; width: 144; height: 28
            radius: 2
            border.width: 1
            border.color: "#B8FF3E"
            color: update_touch.pressed ? "#A4E636"
                 : update_touch.containsMouse ? "#C8FF5E" : "#B8FF3E"

            WindowText {
                objectName: "UpdateLabel"
                x: (144 - width) / 2
                y: (28 - height) / 2
                text: page.up_to_date ? "You're up to date" : "Check for updates"
                font.pixelSize: 12
                color: "#0A0C0E"
                wrapMode: Text.NoWrap
            }

            MouseArea {
                id: update_touch
                anchors.fill: parent
                hoverEnabled: true
                cursorShape: Qt.PointingHandCursor
                onClicked: page.up_to_date = true
            }
        }
    }
}
