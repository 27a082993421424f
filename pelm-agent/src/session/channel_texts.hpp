// The texts an attempt exchanges on its channel WebSocket before its
// session begins. The readers accept the object form (unknown keys skipped,
// a repeated key refused, nothing after the object) and the array form of
// the record's values in table order; their errors never repeat a value.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "pelm-base/src/expected.hpp"
#include "pelm-base/src/json/error.hpp"
#include "pelm-base/src/json/value.hpp"
#include "pelm-base/src/secret/secret.hpp"

namespace pelm_agent::session {

using pelm_base::json::Error;

// {"type":"channel_attach","protocol_version":1,"communication_attempt_id":..,"ticket":..}
std::expected<pelm_base::json::String, Error> write_channel_attach(
    std::string_view communication_attempt_id, std::string_view ticket);

struct ChannelAttachResult {
  std::string type;
  std::string status;
  std::string communication_attempt_id;
  std::string agent_instance_id;
};
std::expected<ChannelAttachResult, Error> read_channel_attach_result(std::string_view text);
// Type "channel_attach_result", status "paired" and both ids equal (bytes).
bool attach_result_matches(const ChannelAttachResult& result,
                           std::string_view communication_attempt_id,
                           std::string_view agent_instance_id);

// The "type" of a backend control message (any other key ignored).
std::expected<std::string, Error> read_backend_control_message(std::string_view text);

struct AgentStartRemoteControlPayload {
  std::optional<std::string> webrtc_policy;
  std::optional<std::string> preferred_codec;
};
struct AgentStartRemoteControlMessage {
  std::string type;
  AgentStartRemoteControlPayload payload;
};
std::expected<AgentStartRemoteControlMessage, Error> read_start_rc(std::string_view text);

// The "protocol_version" check of "start_uiql" and "start_machine_tree":
// true when the text's object has the integer 1 there; the parser's error
// when the text is not JSON.
std::expected<bool, Error> start_version_is_one(std::string_view text);

// A close notice's code as the logs and reasons write it: "Some(1000)", or
// "None" when the close carried no code.
std::string close_code_text(std::optional<std::uint16_t> code);

// {"status":<status>,"type":"quick_gate_result"} for the operator's side.
std::string write_operator_gate_result(std::string_view status);

}  // namespace pelm_agent::session
