// The role of one agent process: "rc" (the default), "clipboard",
// "launcher", "permissions" or "registration". A role is fixed when the
// service reserves and launches the agent; it is compared as exact bytes.
#pragma once

#include <string>
#include <string_view>

#include "pelm-base/src/expected.hpp"
#include "pelm-base/src/json/record.hpp"

namespace pelm_service::protocol {

class AgentRole {
 public:
  AgentRole() : text_("rc") {}
  explicit AgentRole(std::string text) : text_(std::move(text)) {}

  // The role under which the runtime keeps its launcher window.
  static AgentRole window() { return AgentRole("launcher"); }

  const std::string& as_str() const { return text_; }
  const std::string& to_string() const { return text_; }

  bool is_session_agent() const { return text_ == "rc" || text_ == "clipboard"; }
  bool is_window() const {
    return text_ == "launcher" || text_ == "permissions" || text_ == "registration";
  }

  friend bool operator==(const AgentRole&, const AgentRole&) = default;
  friend bool operator==(const AgentRole& a, std::string_view b) { return a.text_ == b; }

 private:
  std::string text_;
};

// "rc": the value of a missing `requested_role`.
inline AgentRole default_role() { return AgentRole("rc"); }
// "av1_custom": the value of a missing `preferred_codec`.
inline std::string default_codec() { return "av1_custom"; }

// Whether a text passes the rule for a role read from JSON: 1 to 32 bytes,
// each a lowercase ASCII letter, an ASCII digit, "-", "." or "_".
bool agent_role_text_valid(std::string_view text);

// Reads a role from JSON: a string that passes the rule above, else
// "agent role must be lowercase ASCII and at most 32 bytes"; another JSON
// type is a type error.
pelm_base::json::ReadResult read_value(const pelm_base::json::Value& v, AgentRole& out);

}  // namespace pelm_service::protocol
