// The first two records of every agent link: the `agent_hello` that a
// session agent or window process writes and the service reads, and the
// service's answer `bootstrap_accepted`, which the agent and the windows
// read; and the message-type peek with which every reader of service frames
// starts.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pelm-base/src/expected.hpp"
#include "pelm-base/src/json/error.hpp"
#include "pelm-base/src/json/value.hpp"
#include "pelm-rmm-proto/src/agent_link/link.hpp"

namespace pelm_rmm_proto::agent_link {

struct AgentHello {
  std::string type = "agent_hello";
  std::uint32_t protocol_version = kProtocolVersion;
  std::string build_id;
  std::vector<std::string> capabilities;
  // Why the agent's session cannot be served, in the agent's words (what
  // its desktop really gave it); empty when it can.
  std::string refusal;
};

struct BootstrapAccepted {
  std::string type = "bootstrap_accepted";
  std::uint32_t protocol_version = kProtocolVersion;
  std::string os_session_generation;
};

// The compact text of an agent_hello: `type`, `protocol_version`,
// `build_id`, `capabilities`, in that order, and `refusal` last when the
// agent says why its session cannot be served (not empty).
std::string write_agent_hello(std::string_view type, std::uint32_t protocol_version,
                              std::string_view build_id, std::span<const std::string> capabilities,
                              std::string_view refusal = {});

// The service's reader of an `agent_hello`, from a parsed body: object form
// in any key order (unknown keys skipped, a repeated key refused) or the
// array form of the values in that order. `build_id`, `capabilities` and `refusal`
// default to empty. Error messages name keys and kinds, never the values sent.
std::expected<AgentHello, pelm_base::json::Error> read_agent_hello(
    const pelm_base::json::Value& body);

// The compact text of a `bootstrap_accepted`: `type`, `protocol_version`,
// `os_session_generation`, in that order.
std::string write_bootstrap_accepted(const BootstrapAccepted& record);

// The agent's and windows' reader of a bootstrap_accepted, from the frame's
// text: any key order, unknown keys skipped, a repeated key refused, also
// the array form of its three values; all three required.
std::expected<BootstrapAccepted, pelm_base::json::Error> read_bootstrap_accepted(
    std::string_view text);

// The `type` of a message, without looking at anything else: other keys are
// skipped whatever their value; a missing or repeated `type`, trailing
// characters or nesting deeper than 128 levels are errors.
std::expected<std::string, pelm_base::json::Error> peek_message_type(std::string_view text);

}  // namespace pelm_rmm_proto::agent_link
