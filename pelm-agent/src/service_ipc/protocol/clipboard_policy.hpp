// The clipboard policy of an attempt as the session agent reads it from
// start_attempt, and the rule that ties it to the attempt's grants. The
// record is defined once in the local link's library.
#pragma once

#include "pelm-rmm-proto/src/agent_link/clipboard_policy.hpp"

namespace pelm_agent::service_ipc::protocol {

namespace agent_link = pelm_rmm_proto::agent_link;

// Unlike the service the agent has no useful default: a key it does not
// read is zero, false or empty, and a whole missing policy is the unset
// record, which the rule refuses.
using agent_link::clipboard_attempt_policy_valid;
using agent_link::ClipboardPolicy;
using agent_link::unset_clipboard_policy;

// Reads the value of `clipboard_policy` (an object, or its array form):
// unknown keys skipped, a repeated key, a wrong JSON type or a number
// outside its type refused, a missing key zero.
inline agent_link::Read<ClipboardPolicy> read_clipboard_policy(
    const pelm_base::json::Value& value) {
  return agent_link::read_clipboard_policy(value, unset_clipboard_policy());
}

}  // namespace pelm_agent::service_ipc::protocol
