#include "pelm-agent/src/service_ipc/protocol/identifier.hpp"

namespace pelm_agent::service_ipc::protocol {

bool identifier_valid(std::string_view text) {
  if (text.empty() || text.size() > 128) return false;
  for (const char c : text) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '.' || c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace pelm_agent::service_ipc::protocol
