// The clipboard policy of a communication attempt, as the service proposes
// it to the backend and forwards it to the session agent in start_attempt.
// The record and its writer are defined once in the local link's library.
#pragma once

#include <span>
#include <string>

#include "pelm-rmm-proto/src/agent_link/clipboard_policy.hpp"
#include "pelm-service/src/protocol/json_writer.hpp"

namespace pelm_service::protocol {

namespace agent_link = pelm_rmm_proto::agent_link;

// A default-constructed policy is the service default: disabled, with the
// default limits.
using agent_link::ClipboardPolicy;
using agent_link::write_clipboard_policy;

// Reads a policy object (or its array form) from the value of
// `clipboard_policy`. Every key is optional and a missing one keeps the
// service default; unknown keys are skipped; a repeated key, a wrong JSON
// type or a number outside its type is an error. Nothing else is checked:
// the service forwards what the backend sent.
inline agent_link::Read<ClipboardPolicy> read_clipboard_policy(
    const pelm_base::json::Value& value) {
  return agent_link::read_clipboard_policy(value, ClipboardPolicy{});
}

// The policy the service proposes for a connection with these granted
// capabilities: with "clipboard" granted, every format both ways with files
// and the default limits; otherwise the service default.
ClipboardPolicy proposed_clipboard_policy(std::span<const std::string> granted_capabilities);

}  // namespace pelm_service::protocol
