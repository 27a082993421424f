// Settings page 1: the connection strategy chooser and streaming switches
// (local only).
import QtQuick

Rectangle {
    id: page
    objectName: "ConnectionPage"
    color: "#0A0C0E"

    property int connection_strategy: 0

    PageHeader {
        width: page.width
        title: "Connection"
        description: "Placeholder transport and streaming preferences."
    }

    SettingsCaption { y: 88; text: "PREFERRED ROUTE" }

    SectionCard {
        objectName: "RouteCard"
        y: 112; width: page.width - 56; height: 98

        WindowText {
            objectName: "StrategyLabel"
            x: 16; y: 13; width: page.width - 88; height: 20
            text: "Connection strategy"
            font.pixelSize: 13
            color: "#E8EBEF"
            wrapMode: Text.NoWrap
        }

        WindowText {
            objectName: "StrategyExplanation"
            x: 16; y: 36; width: page.width - 88; height: 18
            text: "Automatic falls back to relay when a direct route is unavailable."
            font.pixelSize: 11
            color: "#8A939E"
            elide: Text.ElideRight
            maximumLineCount: 1
            wrapMode: Text.NoWrap
        }

        Repeater {
            model: ["Automatic", "Direct", "Relay"]
            StrategyOption {
                required property int index
                required property string modelData
                objectName: "Option" + modelData
                x: 16 + 100 * index; y: 61
                text: modelData
                selected: Math.abs(page.connection_strategy - index) < 1e-6
                onClicked: page.connection_strategy = index
            }
        }
    }

    SettingsCaption { y: 230; text: "STREAMING" }

    SectionCard {
        objectName: "StreamingCard"
        y: 254; width: page.width - 56; height: 130

        SettingRow {
            objectName: "HardwareEncodingRow"
            y: 0; width: page.width - 56
            title: "Prefer hardware encoding"
            description: "Use the platform encoder when it is available."
            checked: true
        }
        SettingRow {
            objectName: "AdaptiveQualityRow"
            y: 64; width: page.width - 56
            title: "Adaptive image quality"
            description: "Balance latency and image detail as network conditions change."
            checked: true
            show_divider: false
        }
    }
}
