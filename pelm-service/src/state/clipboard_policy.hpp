// REPLACE: a stand-in for protocol::ClipboardPolicy until the IPC protocol
// module defines it; then this header becomes
// `using ClipboardPolicy = protocol::ClipboardPolicy;`. The connection
// registry stores and copies the policy whole and reads none of its fields.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace pelm_service::state {

struct ClipboardPolicy {
  std::uint32_t version = 1;
  bool enabled = false;
  std::string direction = "disabled";
  std::vector<std::string> formats;
  bool files = false;
  std::uint64_t max_text_bytes = 1048576;
  std::uint64_t max_image_bytes = 8388608;
  std::uint32_t max_formats = 16;
  bool auto_sync = false;
  std::string initial_sync = "none";

  friend bool operator==(const ClipboardPolicy&, const ClipboardPolicy&) = default;
};

}  // namespace pelm_service::state
