#include "pelm-service/src/protocol/session_view.hpp"

#include <array>

#include "pelm-base/src/json/write.hpp"
#include "pelm-base/src/text/utf8.hpp"

namespace pelm_service::protocol {

namespace {

// Discovery's texts are valid UTF-8; should one not be, it is written with
// its ill-formed bytes replaced rather than not at all.
void append_json_string(std::string& out, std::string_view text) {
  if (!pelm_base::json::append_string(text, out)) {
    (void)pelm_base::json::append_string(pelm_base::text::to_utf8_lossy(text), out);
  }
}

void append_json_list(std::string& out, const std::vector<std::string>& list) {
  out.push_back('[');
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out.push_back(',');
    append_json_string(out, list[i]);
  }
  out.push_back(']');
}

}  // namespace

std::string_view to_string(AgentState state) {
  static constexpr std::array<std::string_view, 4> kNames = {"stopped", "starting", "authenticated",
                                                             "failed"};
  const auto index = static_cast<std::size_t>(state);
  return index < kNames.size() ? kNames[index] : std::string_view("failed");
}

std::string to_json(const SessionView& v) {
  std::string out;
  out.reserve(256);
  auto key = [&out](std::string_view name, bool first = false) {
    if (!first) out.push_back(',');
    append_json_string(out, name);
    out.push_back(':');
  };
  auto text = [&](std::string_view name, std::string_view value, bool first = false) {
    key(name, first);
    append_json_string(out, value);
  };
  auto flag = [&](std::string_view name, bool value) {
    key(name);
    out += value ? "true" : "false";
  };
  out.push_back('{');
  text("os_session_id", v.os_session_id, true);
  text("os_session_generation", v.os_session_generation);
  text("username", v.username);
  text("domain", v.domain);
  text("display_name", v.display_name);
  text("protocol", v.protocol);
  text("state", protocol::to_string(v.state));
  text("agent_state", to_string(v.agent_state));
  flag("on_console", v.on_console);
  flag("login", v.login);
  flag("wayland", v.wayland);
  key("capabilities");
  append_json_list(out, v.capabilities);
  key("available_roles");
  append_json_list(out, v.available_roles);
  out.push_back('}');
  return out;
}

}  // namespace pelm_service::protocol
