// The clipboard policy of a communication attempt, as the service proposes
// it to the backend and forwards it to the session agent in start_attempt.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "pelm-base/src/expected.hpp"
#include "pelm-base/src/json/error.hpp"
#include "pelm-base/src/json/value.hpp"
#include "pelm-service/src/protocol/json_writer.hpp"

namespace pelm_service::protocol {

// Fields in declaration order, which is also the JSON key order. A
// default-constructed policy is the service default: disabled, with the
// default limits.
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

// Writes the key `clipboard_policy` and the policy object (after a comma
// when the object already has a key).
void write_clipboard_policy(ObjectWriter& object, const ClipboardPolicy& policy);

// Reads a policy object (or its array form) from the value of
// `clipboard_policy`. Every key is optional and a missing one keeps the
// service default; unknown keys are skipped; a repeated key, a wrong JSON
// type or a number outside its type is an error. Nothing else is checked:
// the service forwards what the backend sent.
std::expected<ClipboardPolicy, pelm_base::json::Error> read_clipboard_policy(
    const pelm_base::json::Value& value);

// The policy the service proposes for a connection with these granted
// capabilities: with "clipboard" granted, every format both ways with files
// and the default limits; otherwise the service default.
ClipboardPolicy proposed_clipboard_policy(std::span<const std::string> granted_capabilities);

}  // namespace pelm_service::protocol
