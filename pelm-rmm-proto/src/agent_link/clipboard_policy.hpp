// The clipboard policy of a communication attempt: the service proposes it
// to the backend, forwards the backend's policy to the session agent inside
// start_attempt, and the agent refuses the attempt unless the policy agrees
// with the attempt's grants.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "pelm-base/src/json/value.hpp"
#include "pelm-rmm-proto/src/agent_link/json_writer.hpp"
#include "pelm-rmm-proto/src/agent_link/link.hpp"

namespace pelm_rmm_proto::agent_link {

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
// `clipboard_policy`: every key optional, a missing one taking its value in
// `absent` (the service passes its default, the agent the unset policy);
// unknown keys skipped; a repeated key, a wrong JSON type or a number
// outside its type refused. Nothing else is checked.
Read<ClipboardPolicy> read_clipboard_policy(const pelm_base::json::Value& value,
                                            ClipboardPolicy absent);

// The session agent's side, defined with its other checks of a start_attempt
// (attempt_agent.cpp).

// Every field zero, false or empty: what the session agent takes for a key
// the service left out, and for a start_attempt without a policy. The
// validity rule below refuses it (its version is 0).
ClipboardPolicy unset_clipboard_policy();

// Whether the policy agrees with the attempt's granted capabilities: a
// version-1 policy, enabled exactly when "clipboard" is granted, limits in
// bounds, no sync, known formats without repeats, and a direction and
// content that match `enabled`.
bool clipboard_attempt_policy_valid(const ClipboardPolicy& policy,
                                    std::span<const std::string> granted_capabilities);

}  // namespace pelm_rmm_proto::agent_link
