// The registration window: a fixed header and the one stage panel that
// `stage` selects (0 form, 1 progress, 2 one-time Agent ID; any other value
// none).
import QtQuick
import QtQuick.Window

Window {
    id: root

    property int stage: 0
    property string agent_register_id: ""
    property string expires_at: ""
    property string gateway_url: ""
    property bool gateway_locked: false
    property bool token_locked: false
    property string error_message: ""
    property string agent_version: ""

    signal register_with_token(string gateway, string token)
    signal request_agent_id(string gateway)

    function stage_is(k) { return Math.abs(stage - k) < 1e-6 }

    title: "Registration - PelmAgent"
    width: 640
    height: 420
    minimumWidth: 600
    minimumHeight: 420
    color: "#0A0C0E"
    visible: false

    Rectangle {
        objectName: "HeaderBar"
        x: 0; y: 0; width: root.width; height: 52
        color: "#11141A"

        ProductMark {
            objectName: "ProductMark"
            x: 22; y: 17; width: 18; height: 18
        }

        WindowText {
            objectName: "Title"
            x: 54; y: 0; width: 220; height: 52
            text: root.agent_version === "" ? "Pelm Agent" : "Pelm Agent " + root.agent_version
            font.pixelSize: 13
            font.weight: Font.DemiBold
            color: "#E8EBEF"
            verticalAlignment: Text.AlignVCenter
            maximumLineCount: 1
            wrapMode: Text.NoWrap
        }

        WindowText {
            objectName: "StageCaption"
            x: root.width - 178; y: 0; width: 158; height: 52
            text: root.stage_is(0) ? "Machine registration"
                : root.stage_is(1) ? "Connecting" : "Tenant approval"
            font.pixelSize: 11
            color: "#8A939E"
            horizontalAlignment: Text.AlignRight
            verticalAlignment: Text.AlignVCenter
            elide: Text.ElideRight
            maximumLineCount: 1
        }

        Rectangle {
            objectName: "Separator"
            x: 0; y: 51; width: root.width; height: 1
            color: "#1F242D"
        }
    }

    Loader {
        objectName: "FormPanelSlot"
        x: 0; y: 52; width: root.width; height: root.height - 52
        active: root.stage_is(0)
        sourceComponent: RegistrationFormPanel { host: root }
    }

    Loader {
        objectName: "ProgressPanelSlot"
        x: 0; y: 52; width: root.width; height: root.height - 52
        active: root.stage_is(1)
        sourceComponent: RegistrationProgressPanel {}
    }

    Loader {
        objectName: "AgentIdPanelSlot"
        x: 0; y: 52; width: root.width; height: root.height - 52
        active: root.stage_is(2)
        sourceComponent: AgentIdPanel { host: root }
    }
}
