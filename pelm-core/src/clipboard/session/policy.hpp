// The attempt's clipboard policy as the clipboard sessions take it. The
// session agent hands over, field for field, what its start_attempt
// carried; the sessions check it themselves before they serve a channel.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace pelm_core::clipboard {

struct ClipboardPolicy {
  std::uint32_t version = 0;
  bool enabled = false;
  std::string direction;
  std::vector<std::string> formats;
  bool files = false;
  std::uint64_t max_text_bytes = 0;
  std::uint64_t max_image_bytes = 0;
  std::uint32_t max_formats = 0;
  bool auto_sync = false;
  std::string initial_sync;

  friend bool operator==(const ClipboardPolicy&, const ClipboardPolicy&) = default;
};

}  // namespace pelm_core::clipboard
