#include "pelm-service/src/protocol/discovered_session.hpp"

#include <array>

namespace pelm_service::protocol {

std::string_view to_string(SessionState state) {
  static constexpr std::array<std::string_view, 12> kNames = {
      "discovered",     "available",           "locked",      "login_screen",
      "secure_desktop", "disconnected",        "not_console", "logging_out",
      "gone",           "permission_required", "degraded",    "unsupported"};
  const auto index = static_cast<std::size_t>(state);
  return index < kNames.size() ? kNames[index] : std::string_view("unsupported");
}

}  // namespace pelm_service::protocol
