// The first two records of every agent link: the agent's `agent_hello` and
// the service's answer `bootstrap_accepted`.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "pelm-base/src/expected.hpp"
#include "pelm-base/src/json/error.hpp"
#include "pelm-base/src/json/value.hpp"

namespace pelm_service::protocol {

inline constexpr std::uint32_t kProtocolVersion = 3;

struct AgentHello {
  std::string type;
  std::uint32_t protocol_version = 0;
  std::string build_id;
  std::vector<std::string> capabilities;
};

struct BootstrapAccepted {
  std::string type = "bootstrap_accepted";
  std::uint32_t protocol_version = kProtocolVersion;
  std::string os_session_generation;
};

// Reads an `agent_hello` from a parsed body: object form in any key order
// (unknown keys skipped, a repeated key refused) or the array form of the
// four values. `build_id` and `capabilities` default to empty. Error
// messages name keys and kinds, never the values sent.
std::expected<AgentHello, pelm_base::json::Error> read_agent_hello(
    const pelm_base::json::Value& body);

// The compact text of a `bootstrap_accepted`: `type`, `protocol_version`,
// `os_session_generation`, in that order.
std::string write_bootstrap_accepted(const BootstrapAccepted& record);

}  // namespace pelm_service::protocol
