#include "pelm-rmm-proto/src/agent_link/identifier.hpp"

namespace pelm_rmm_proto::agent_link {

bool identifier_valid(std::string_view text) {
  if (!identifier_length_valid(text)) return false;
  for (const char c : text) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '.' || c == '_';
    if (!ok) return false;
  }
  return true;
}

bool identifier_length_valid(std::string_view text) {
  return !text.empty() && text.size() <= kIdentifierMaxBytes;
}

}  // namespace pelm_rmm_proto::agent_link
