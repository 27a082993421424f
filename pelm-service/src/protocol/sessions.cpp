#include "pelm-service/src/protocol/sessions.hpp"

#include <string>

namespace pelm_service::protocol {

void write_sessions(ObjectWriter& object, std::span<const SessionView> sessions) {
  object.key("sessions");
  pelm_base::json::String& out = object.buffer();
  out.push_back('[');
  bool first = true;
  for (const SessionView& view : sessions) {
    if (!first) out.push_back(',');
    first = false;
    // session_view.cpp owns the layout of one session object.
    const std::string one = to_json(view);
    out.append(one.data(), one.size());
  }
  out.push_back(']');
}

}  // namespace pelm_service::protocol
