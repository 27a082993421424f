#include "pelm-service/src/protocol/clipboard_policy.hpp"

#include <algorithm>

namespace pelm_service::protocol {

ClipboardPolicy proposed_clipboard_policy(std::span<const std::string> granted_capabilities) {
  ClipboardPolicy p;
  const bool granted = std::find(granted_capabilities.begin(), granted_capabilities.end(),
                                 "clipboard") != granted_capabilities.end();
  if (!granted) return p;
  p.enabled = true;
  p.direction = "bidirectional";
  p.formats = {"text/plain;charset=utf-8", "text/html;charset=utf-8", "text/rtf", "image/png"};
  p.files = true;
  return p;
}

}  // namespace pelm_service::protocol
