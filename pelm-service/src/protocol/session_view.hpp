// The published form of one OS session: one element of the service's
// `sessions` array in the backend's bodies. The session catalog keeps one
// per session (state::SessionView); write_sessions writes a list of them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pelm-service/src/protocol/discovered_session.hpp"

namespace pelm_service::protocol {

enum class AgentState : std::uint8_t { stopped = 0, starting = 1, authenticated = 2, failed = 3 };

// "stopped", "starting", "authenticated", "failed".
std::string_view to_string(AgentState state);

// The published form of one session: one element of the service's
// `sessions` array, fields in the order of its JSON keys.
struct SessionView {
  std::string os_session_id;
  std::string os_session_generation;  // the catalog's generation (random UUID)
  std::string username;
  std::string domain;
  std::string display_name;
  std::string protocol;
  SessionState state = SessionState::discovered;
  AgentState agent_state = AgentState::stopped;
  bool on_console = false;
  bool login = false;
  bool wayland = false;
  std::vector<std::string> capabilities;
  std::vector<std::string> available_roles;

  friend bool operator==(const SessionView&, const SessionView&) = default;
};

// The compact JSON object of a view: its thirteen keys in field order, states
// as their texts.
std::string to_json(const SessionView& view);

}  // namespace pelm_service::protocol
