// What the session agent asks of the platform before it says hello: which
// login session it runs in, and which of its capabilities the machine
// grants (Screen Recording, Accessibility, a clipboard).
//
// Stand-in until the platform session module is built: the login session is
// found in the host's session list (the JSON rows that OS-session discovery
// reads, linux_host::sessions), matched by this process's effective user and
// audit session (/proc/self/sessionid) the way the platform's own session
// list is matched; the two privacy permissions come from the host's privacy
// file (paths::kHostPrivacy, {"screen_recording": bool, "accessibility":
// bool}; missing means not granted); the clipboard is always available.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "linux-host/sessions/session_list.hpp"

namespace pelm_agent::platform {

struct SessionContext {
  std::int64_t cgs_session = -1;
  std::int64_t audit_session = -1;
  std::uint32_t uid = 0;
  bool valid = false;
  bool login_done = false;
  bool login_window = false;
  bool on_console = false;
  bool audit_bound = false;

  // "macos:cgs:" and a signed decimal equal to cgs_session, on a valid,
  // audit-bound context.
  bool matches(std::string_view os_session_id) const;
  // The console-session rule with `current` (a fresh context), then
  // matches() or "macos:uid:" with current's uid.
  bool permission_ui_session_matches(const SessionContext& current,
                                     std::string_view os_session_id) const;
};

// The context from the given facts: effective uid, audit session (none when
// unknown) and the session list (none when unavailable).
SessionContext session_context_from(
    std::uint32_t euid, std::optional<std::int64_t> audit_session,
    const std::optional<std::vector<linux_host::sessions::SessionListElement>>& list);

// The context of this process now.
SessionContext current_session_context();
// The context computed on first use and kept for the process's life.
const SessionContext& launch_context();
// The launch context's rule with a fresh current context.
bool permission_ui_session_matches(std::string_view os_session_id);

// Screen Recording granted; logs when it is not. Never asks.
bool ensure_screen_capture_permission();
// Trusted for Accessibility.
bool accessibility_trusted();
// A platform clipboard exists and is usable.
bool clipboard_available();

// The hello's capabilities: none for any role but "rc"; for "rc", in this
// order, "quick_gate.v1", "video" (Screen Recording), "input" (login window
// or Accessibility), "audio", "clipboard" (a usable clipboard).
std::vector<std::string> hello_capabilities(std::string_view role);

}  // namespace pelm_agent::platform
