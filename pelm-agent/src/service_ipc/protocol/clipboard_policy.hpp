// The clipboard policy of an attempt as the session agent reads it from
// start_attempt, and the rule that ties it to the attempt's grants.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "pelm-base/src/expected.hpp"
#include "pelm-base/src/json/error.hpp"
#include "pelm-base/src/json/value.hpp"

namespace pelm_agent::service_ipc::protocol {

// Fields in JSON key order. Unlike the service's record there is no useful
// default: a key the agent does not read is zero, false or empty, and a
// whole missing policy is the all-zero record, which the rule refuses.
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

// Reads the value of `clipboard_policy` (an object, or its array form):
// unknown keys skipped, a repeated key, a wrong JSON type or a number
// outside its type refused, a missing key zero.
std::expected<ClipboardPolicy, pelm_base::json::Error> read_clipboard_policy(
    const pelm_base::json::Value& value);

// Whether the policy agrees with the attempt's granted capabilities: a
// version-1 policy, enabled exactly when "clipboard" is granted, limits in
// bounds, no sync, known formats without repeats, and a direction and
// content that match `enabled`.
bool clipboard_attempt_policy_valid(const ClipboardPolicy& policy,
                                    std::span<const std::string> granted_capabilities);

}  // namespace pelm_agent::service_ipc::protocol
