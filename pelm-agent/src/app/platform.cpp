#include "pelm-agent/src/app/platform.hpp"

#include <cstdlib>

#include "linux-host/session/chooser.hpp"
#include "pelm-platform/src/clipboard/mac/mac_platform.hpp"
#include "pelm-platform/src/mac/permissions.hpp"

namespace pelm_agent::platform {

namespace imp = pelm_platform::mac::imp;

const SessionContext& launch_context() { return imp::launch_context(); }

bool clipboard_available() {
  // The platform clipboard the clipboard channels would use, asked and
  // released at once: the desktop's pasteboard must be reachable.
  auto clipboard = pelm_platform::clipboard::create_platform();
  return clipboard && clipboard->is_available();
}

std::string session_refusal() {
  namespace session = linux_host::session;
  if (!session::wayland_desktop()) return "";
  return session::refusal_of(session::wayland_probe());
}

std::vector<std::string> hello_capabilities(std::string_view role) {
  std::vector<std::string> out;
  if (role != "rc") return out;
  out.emplace_back("quick_gate.v1");
  if (!session_refusal().empty()) return out;
  if (imp::ensure_screen_capture_permission()) out.emplace_back("video");
  if (launch_context().login_window || imp::input_injection_allowed()) out.emplace_back("input");
  out.emplace_back("audio");
  if (clipboard_available()) out.emplace_back("clipboard");
  return out;
}

}  // namespace pelm_agent::platform
