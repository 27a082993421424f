// One OS session as session discovery reports it, before the session catalog
// gives it its own generation and an agent state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelm_service::protocol {

// The state of an OS session. The byte value is the position; the JSON text
// is the name.
enum class SessionState : std::uint8_t {
  discovered = 0,
  available = 1,
  locked = 2,
  login_screen = 3,
  secure_desktop = 4,
  disconnected = 5,
  not_console = 6,
  logging_out = 7,
  gone = 8,
  permission_required = 9,
  degraded = 10,
  unsupported = 11,
};

// "discovered", "available", ... "unsupported".
std::string_view to_string(SessionState state);

struct DiscoveredSession {
  std::string os_session_id;          // stable id ("macos:cgs:257", "macos:loginwindow", ...)
  std::string os_session_generation;  // the platform's identity of this incarnation
  std::string username;               // empty for the login window
  std::string domain;                 // always empty on this platform
  std::string display_name;
  std::string protocol;                      // "console", "unknown" or "greeter"
  std::vector<std::string> capabilities;     // from "video", "audio", "input", "clipboard"
  std::vector<std::string> available_roles;  // empty or {"rc"}
  std::optional<std::uint32_t> cgs_session_id;
  std::optional<std::uint32_t> uid;
  bool on_console = false;
  bool login = false;  // the login window
  bool wayland = false;
  SessionState state = SessionState::discovered;
  // Why a session in the unsupported state cannot be served (our own, not
  // sent to the backend).
  std::string unsupported_reason;

  friend bool operator==(const DiscoveredSession&, const DiscoveredSession&) = default;
};

}  // namespace pelm_service::protocol
