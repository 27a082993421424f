// Identifiers of the local link (attempt ids, connection ids, request ids):
// 1 to 128 bytes, each an ASCII letter, an ASCII digit, "-", "." or "_".
#pragma once

#include "pelm-rmm-proto/src/agent_link/identifier.hpp"

namespace pelm_agent::service_ipc::protocol {

using pelm_rmm_proto::agent_link::identifier_valid;

}  // namespace pelm_agent::service_ipc::protocol
