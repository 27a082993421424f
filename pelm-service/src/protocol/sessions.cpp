#include "pelm-service/src/protocol/sessions.hpp"

#include <string>

namespace pelm_service::protocol {

void write_sessions(ObjectWriter& object, std::span<const state::SessionView> sessions) {
  object.key("sessions");
  pelm_base::json::String& out = object.buffer();
  out.push_back('[');
  bool first = true;
  for (const state::SessionView& view : sessions) {
    if (!first) out.push_back(',');
    first = false;
    // The catalog owns the layout of one session object.
    const std::string one = state::to_json(view);
    out.append(one.data(), one.size());
  }
  out.push_back(']');
}

}  // namespace pelm_service::protocol
