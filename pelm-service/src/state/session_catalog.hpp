// The service's table of the machine's OS sessions.
//
// Each discovery result is merged into stable entries; every incarnation of a
// session gets its own generation (a random UUID), and the catalog remembers
// the agent state and the agent's permission report of each incarnation. A
// revision counter rises with every change that others can observe, so a
// receiver can tell a newer snapshot from an older one.
//
// A plain data structure: the runtime owns it behind an asynchronous mutex and
// calls every operation with that lock held. Results are copies.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "pelm-service/src/protocol/discovered_session.hpp"
#include "pelm-service/src/protocol/session_view.hpp"

namespace pelm_service::state {

using protocol::SessionState;

// The published form of one session, as the backend's bodies carry it.
using protocol::AgentState;
using protocol::SessionView;
using protocol::to_json;
using protocol::to_string;

struct SessionEntry {
  SessionView view;
  std::string platform_generation;  // the generation discovery reported
  std::vector<std::string> discovered_capabilities;
  std::vector<std::string> discovered_roles;
  std::optional<std::uint32_t> cgs_session_id;
  std::optional<std::uint32_t> uid;
  SessionState discovered_state = SessionState::discovered;
  std::string unsupported_reason;  // what an unsupported session lacks

  friend bool operator==(const SessionEntry&, const SessionEntry&) = default;
};

// The last permission report of a session's agent.
struct AgentPermissionStatus {
  bool reported = false;  // false: stored by the runtime to clear the permissions
  bool screen_recording = false;
  bool accessibility = false;
  bool restart_required = false;
  // Why the desktop withholds the screen from the agent whatever a person
  // grants (the agent's words); the session is then unsupported.
  std::string refusal;

  friend bool operator==(const AgentPermissionStatus&, const AgentPermissionStatus&) = default;
};

struct CatalogSnapshot {
  std::vector<SessionView> sessions;  // in id order
  std::uint64_t revision = 1;
};

class SessionCatalog {
 public:
  // Draws the generation of a new session incarnation.
  using GenerationSource = std::function<std::string()>;

  // An empty catalog at revision 1, drawing random version-4 UUIDs.
  SessionCatalog();
  // The same with another generation source (tests).
  explicit SessionCatalog(GenerationSource generations);

  // Merges a fresh discovery result; true when anything observable changed
  // (the revision rose).
  bool reconcile(std::vector<protocol::DiscoveredSession> discovered);

  CatalogSnapshot snapshot() const;
  std::uint64_t revision() const { return revision_; }

  // The entry with this id, when its generation is this one.
  std::optional<SessionEntry> exact(std::string_view os_session_id,
                                    std::string_view os_session_generation) const;
  // Where RMM tasks run: the named session (not the login window) or the
  // console user's; with a generation only when it is that one.
  std::optional<SessionEntry> rmm_target(
      const std::optional<std::string>& os_session_id,
      const std::optional<std::string>& os_session_generation) const;
  // Where a quick connection's agent and consent prompt run.
  std::optional<SessionEntry> quick_target() const;
  // Where the registration window is shown.
  std::optional<SessionEntry> registration_target() const;
  // The first user session on the console.
  std::optional<SessionEntry> console_user_session() const;
  // Where the permissions window and monitor run.
  std::optional<SessionEntry> permission_target() const;

  // Sets the agent state of the session with this generation; true when it
  // changed (the revision rose).
  bool set_agent_state(std::string_view os_session_generation, AgentState state);

  std::optional<AgentPermissionStatus> permission_status(
      std::string_view os_session_generation) const;
  // Stores a permission report of a user session on the console and adjusts
  // its view; true when the status or the view changed (the revision rose).
  bool set_permission_status(std::string_view os_session_generation, AgentPermissionStatus status);

  // Resets the view of `entry` to what discovery reported, then reduces it by
  // the report: without screen recording the session needs permission (no
  // video, input or rc); without accessibility it is degraded (no input).
  static void apply_permission_status(SessionEntry& entry, const AgentPermissionStatus& status);

#ifdef PELM_TEST_HOOKS
  // Test builds only: puts the counter where a test needs it (its top end).
  void set_revision_for_tests(std::uint64_t revision) { revision_ = revision; }
#endif

 private:
  void raise_revision();

  GenerationSource generations_;
  std::unordered_map<std::string, AgentPermissionStatus> permissions_;
  std::uint64_t revision_ = 1;
  std::map<std::string, SessionEntry, std::less<>> sessions_;
};

}  // namespace pelm_service::state
