// The registration form (stage 0): gateway and token, the last error, and
// the two requests.
import QtQuick

Rectangle {
    id: panel
    objectName: "FormPanel"

    // The registration window.
    property QtObject host: null

    readonly property bool has_error: host.error_message !== ""
    readonly property bool can_register: host.gateway_url !== ""
                                         && (host.token_locked || token.text !== "")
    readonly property bool can_request_id: host.gateway_url !== ""

    function start_register() {
        const gateway = host.gateway_url
        const typed = token.text
        host.error_message = ""
        host.stage = 1
        host.register_with_token(gateway, typed)
        token.text = ""
    }

    function start_agent_id() {
        const gateway = host.gateway_url
        host.error_message = ""
        host.stage = 1
        host.request_agent_id(gateway)
    }

    color: "#0A0C0E"
    clip: true

    WindowText {
        objectName: "FormTitle"
        x: 32; y: 23; width: panel.width - 64; height: 30
        text: "Register this machine"
        font.pixelSize: 22
        font.weight: Font.DemiBold
        color: "#E8EBEF"
        verticalAlignment: Text.AlignVCenter
        maximumLineCount: 1
        wrapMode: Text.NoWrap
    }

    WindowText {
        objectName: "Introduction"
        x: 32; y: 55; width: panel.width - 64; height: 34
        text: "Connect PelmAgent to your tenant with a registration token or a one-time Agent ID."
        font.pixelSize: 12
        color: "#8A939E"
        wrapMode: Text.WordWrap
    }

    WindowText {
        objectName: "GatewayLabel"
        x: 32; y: 101; width: panel.width - 64; height: 18
        text: "REGISTRATION GATEWAY"
        font.pixelSize: 10
        font.weight: Font.DemiBold
        font.letterSpacing: 0.5
        color: "#8A939E"
    }

    TextField {
        id: gateway
        objectName: "GatewayField"
        x: 32; y: 122; width: panel.width - 64; height: 32
        // Both ways: the field shows the property, and every edit writes it.
        text: panel.host.gateway_url
        onTextChanged: if (panel.host.gateway_url !== text) panel.host.gateway_url = text
        placeholder_text: "wss://gateway.example.com/register"
        enabled: !panel.host.gateway_locked
        has_error: panel.has_error
    }

    WindowText {
        objectName: "GatewayHint"
        x: 32; y: 157; width: panel.width - 64; height: 17
        text: panel.host.gateway_locked ? "Set by the PelmAgent installer"
                                        : "WebSocket endpoint for the registration gateway"
        font.pixelSize: 10
        color: "#8A939E"
        elide: Text.ElideRight
        maximumLineCount: 1
        wrapMode: Text.NoWrap
    }

    WindowText {
        objectName: "TokenLabel"
        x: 32; y: 187; width: panel.width - 64; height: 18
        text: "TENANT REGISTRATION TOKEN"
        font.pixelSize: 10
        font.weight: Font.DemiBold
        font.letterSpacing: 0.5
        color: "#8A939E"
    }

    TextField {
        id: token
        objectName: "TokenField"
        x: 32; y: 208; width: panel.width - 64; height: 32
        placeholder_text: panel.host.token_locked ? "Provided during installation"
                                                  : "Paste tenant registration token"
        enabled: !panel.host.token_locked
        has_error: panel.has_error
        input_type: 1
    }

    WindowText {
        objectName: "TokenHint"
        x: 32; y: 243; width: panel.width - 64; height: 17
        text: panel.host.token_locked ? "A protected token was provided during installation"
                                      : "Create a token from Tenants in the Web UI"
        font.pixelSize: 10
        color: "#8A939E"
        elide: Text.ElideRight
        maximumLineCount: 1
        wrapMode: Text.NoWrap
    }

    Loader {
        objectName: "ErrorLineSlot"
        x: 32; y: 269; width: panel.width - 64; height: 46
        active: panel.has_error
        sourceComponent: Rectangle {
            objectName: "ErrorBox"
            color: "#1FFF4757"
            border.width: 1
            border.color: "#FF4757"
            radius: 2

            WindowText {
                objectName: "ErrorText"
                x: 12; y: 6; width: panel.width - 88; height: 34
                text: panel.host.error_message
                font.pixelSize: 11
                color: "#E8EBEF"
                verticalAlignment: Text.AlignVCenter
                wrapMode: Text.WordWrap
            }
        }
    }

    ActionButton {
        objectName: "RegisterButton"
        x: 32; y: panel.height - 52; width: 150; height: 30
        primary: true
        label: "Register with token"
        enabled: panel.can_register
        onClicked: panel.start_register()
    }

    ActionButton {
        objectName: "AgentIdButton"
        x: 192; y: panel.height - 52; width: 132; height: 30
        label: "Use Agent ID"
        enabled: panel.can_request_id
        onClicked: panel.start_agent_id()
    }
}
