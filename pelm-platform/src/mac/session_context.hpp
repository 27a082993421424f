// The login session of the running process: its facts, matching against the
// OS-session ids that the service hands out ("macos:cgs:<id>" and
// "macos:uid:<uid>"), and the rule for acting in the console session.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace pelm_platform::mac {

struct SessionContext {
  std::int64_t cgs_session = -1;    // window-server session id
  std::int64_t audit_session = -1;  // audit session of this process
  std::uint32_t uid = 0;            // user that owns the session
  bool valid = false;
  bool login_done = false;
  bool login_window = false;
  bool on_console = false;
  bool audit_bound = false;

  // The facts now (always sets valid and audit_bound alike).
  static SessionContext current();

  // "macos:cgs:" and a decimal session id equal to cgs_session, for a valid,
  // audit-bound context.
  bool matches(std::string_view os_session_id) const;
  // On the launch context with a fresh one: the console-session rule, then
  // matches(id) or "macos:uid:" and the current uid.
  bool permission_ui_session_matches(const SessionContext& current,
                                     std::string_view os_session_id) const;
  // matches(id), or "macos:uid:" and this uid for a valid, audit-bound
  // on-console session of a logged-in user that is not the login window.
  bool service_ui_session_matches(std::string_view os_session_id) const;

  bool operator==(const SessionContext&) const = default;
};

// The console-session rule of a launch context and a current one.
bool console_session_rule(const SessionContext& launch, const SessionContext& current);

namespace imp {

// The context computed on first use and kept for the life of the process.
const SessionContext& launch_context();
#ifdef PELM_TEST_HOOKS
// Replaces the launch context (nothing: computed again on next use).
void set_launch_context_for_tests(std::optional<SessionContext> context);
#endif

// The launch context's permission_ui_session_matches with a fresh context.
bool permission_ui_session_matches(std::string_view os_session_id);

}  // namespace imp

}  // namespace pelm_platform::mac
