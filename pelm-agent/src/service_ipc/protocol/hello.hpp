// The agent's side of the first two records of its link: the `agent_hello`
// it writes, the `bootstrap_accepted` it reads, and the message-type peek
// that every reader of service frames starts with.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "pelm-base/src/expected.hpp"
#include "pelm-base/src/json/error.hpp"

namespace pelm_agent::service_ipc::protocol {

struct BootstrapAccepted {
  std::string type;
  std::uint32_t protocol_version = 0;
  std::string os_session_generation;
};

// The compact text of an agent_hello: `type`, `protocol_version`,
// `build_id`, `capabilities`, in that order, and `refusal` last when the
// agent says why its session cannot be served (not empty).
std::string write_agent_hello(std::string_view type, std::uint32_t protocol_version,
                              std::string_view build_id, std::span<const std::string> capabilities,
                              std::string_view refusal = {});

// Reads a bootstrap_accepted: any key order, unknown keys skipped, a
// repeated key refused, also the array form of its three values.
std::expected<BootstrapAccepted, pelm_base::json::Error> read_bootstrap_accepted(
    std::string_view text);

// The `type` of a message, without looking at anything else: other keys are
// skipped whatever their value; a missing or repeated `type`, trailing
// characters or nesting deeper than 128 levels are errors.
std::expected<std::string, pelm_base::json::Error> peek_message_type(std::string_view text);

}  // namespace pelm_agent::service_ipc::protocol
