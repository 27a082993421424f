// The events socket's envelope: every text frame after the attach holds one
// JSON envelope {"type", "event_id"?, "payload"?} (or the array form
// [type, event_id, payload] of one to three elements), which is read, its
// payload decoded by the record of its type, and queued as one BackendEvent.
//
// A frame that is not a usable event is logged (WARN) and dropped; only a
// frame above 1 MiB or a queue that cannot take the event ends the session.
// Nothing is ever answered on the socket.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "pelm-base/src/expected.hpp"
#include "pelm-base/src/json/error.hpp"
#include "pelm-base/src/json/value.hpp"
#include "pelm-service/src/backend/error.hpp"
#include "pelm-service/src/backend/events.hpp"

namespace pelm_service::backend {

// The largest text of one events frame, in bytes.
inline constexpr std::size_t kMaxEventText = 1048576;

struct EventEnvelope {
  std::string type;
  std::optional<std::string> event_id;  // absent or null: none
  json::Value payload;                  // absent: null
};

// The backend's first text frame on the events socket, the answer to the
// attach: "type" required, "status" and "session_id" optional (empty when
// absent), other keys skipped.
struct EventsAttachResult {
  std::string type;
  std::string status;
  std::string session_id;
};
std::expected<EventsAttachResult, json::Error> read_attach_result(std::string_view text);

// Parses the whole text (nesting at most 127 levels, nothing but white space
// after the value) and reads the envelope: "type" a string; "event_id" a
// string or null; "payload" any value; other keys skipped; one of the three
// given twice is malformed.
std::expected<EventEnvelope, json::Error> read_envelope(std::string_view text);

// Handles one text frame: the size check, the envelope, the type, the payload
// and the queue. Errors: the capacity error of a text over kMaxEventText, or
// the queue's error.
std::expected<void, SessionError> handle_text_with_broker(std::string_view text, EventSender& tx);

}  // namespace pelm_service::backend
