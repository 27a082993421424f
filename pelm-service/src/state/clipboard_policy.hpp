// The connection registry stores the clipboard policy of each attempt whole
// and reads none of its fields; the record is the IPC protocol's.
#pragma once

#include "pelm-service/src/protocol/clipboard_policy.hpp"

namespace pelm_service::state {

using ClipboardPolicy = protocol::ClipboardPolicy;

}  // namespace pelm_service::state
