// The check that the service applies to every decoded clipboard_bridge_event
// before it trusts it: envelope, which events the peer's role may send,
// fail_attempt, control values and the frame payload (canonical Base64 of 1
// to 65536 bytes). Pure: no state, no log.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "pelm-base/src/error/os_error.hpp"
#include "pelm-base/src/expected.hpp"
#include "pelm-service/src/protocol/agent_messages.hpp"

namespace pelm_service::ipc {

// Success, or a permission-denied error (EACCES) whose text names the first
// step that failed, for example "invalid clipboard bridge envelope".
std::expected<void, pelm_base::error::OsError> validate_clipboard_bridge_event(
    std::string_view role, const protocol::ClipboardBridgeEvent& event);

}  // namespace pelm_service::ipc

namespace pelm_service::protocol {

// The number of bytes that `text` decodes to as standard Base64 (alphabet
// A-Z a-z 0-9 + /, "=" padding to a multiple of 4 characters, no white
// space, zero trailing bits); none when it is not such a text. The empty
// text decodes to 0 bytes.
std::optional<std::size_t> canonical_base64_length(std::string_view text);

}  // namespace pelm_service::protocol
