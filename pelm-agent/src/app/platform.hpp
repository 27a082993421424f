// What the session agent asks of the platform before it says hello: which
// login session it runs in, and which of its capabilities the machine
// grants (Screen Recording, Accessibility, a clipboard). The session and
// permission facts are the platform modules' (pelm-platform's mac session
// context and permissions).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "pelm-platform/src/mac/session_context.hpp"

namespace pelm_agent::platform {

using SessionContext = pelm_platform::mac::SessionContext;

// The context computed on first use and kept for the process's life.
const SessionContext& launch_context();

// A platform clipboard exists and is usable (on this desktop: the X
// server's CLIPBOARD selection can be reached).
bool clipboard_available();

// Why this session cannot be served at all, or empty: a Wayland desktop
// whose compositor offers no remote-control backend says what it lacks.
std::string session_refusal();

// The hello's capabilities: none for any role but "rc"; for "rc", in this
// order, "quick_gate.v1", "video" (Screen Recording), "input" (login window
// or input injection), "audio", "clipboard" (a usable clipboard); none but
// "quick_gate.v1" for a session that is refused.
std::vector<std::string> hello_capabilities(std::string_view role);

}  // namespace pelm_agent::platform
