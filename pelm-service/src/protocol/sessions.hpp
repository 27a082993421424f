// The `sessions` fragment of the backend bodies that carry the machine's OS
// sessions (service-session registration, session snapshot updates).
#pragma once

#include <span>

#include "pelm-service/src/protocol/json_writer.hpp"
#include "pelm-service/src/protocol/session_view.hpp"

namespace pelm_service::protocol {

// Writes the key `sessions` (after a comma when the object already has a
// key) and an array of one object per session, in the order given (the
// catalog's snapshot, ascending os_session_id); an empty list gives [].
void write_sessions(ObjectWriter& object, std::span<const SessionView> sessions);

}  // namespace pelm_service::protocol
