// The machine's login sessions as systemd-logind keeps them, read through
// sd-login (which reads logind's state under /run/systemd), and turned into
// rows of the session list that discovery and the session facts read.
//
// Mapping onto the session list's facts:
// - the session id: a numeric logind id (the kernel's audit session) is the
//   row's session id and audit id; an id "c<N>" (a session without audit)
//   becomes 2147483648 + N; the audit session of a process is the number of
//   its logind session (own_session_id);
// - on the console: the active session of seat0;
// - logging out: the session is closing;
// - login done: a user session that is online or active; a greeter is not
//   logged in;
// - the login window: a greeter session, whose row names user 0 as the
//   platform's login window does (the greeter's own account is kept aside);
// - the incarnation (creation time and leader), so that a reused id is a
//   new session.
// Only graphical sessions (type x11 or wayland) of the classes user and
// greeter are rows: a text console, a remote shell or a lock screen is no
// desktop to show or control.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct sd_login_monitor;

#include "linux-host/facilities/logind/session_list.hpp"

namespace linux_host::sessions {

// Keys of our own in the rows, beside the platform's.
inline constexpr std::string_view kLogindIdKey = "linux.logind.id";
inline constexpr std::string_view kLogindUidKey = "linux.logind.uid";
inline constexpr std::string_view kLogindClassKey = "linux.logind.class";
inline constexpr std::string_view kLogindTypeKey = "linux.logind.type";
inline constexpr std::string_view kLogindSeatKey = "linux.logind.seat";
inline constexpr std::string_view kLogindDisplayKey = "linux.logind.display";
inline constexpr std::string_view kLogindRemoteKey = "linux.logind.remote";
inline constexpr std::string_view kLogindVtKey = "linux.logind.vt";
inline constexpr std::string_view kLogindLeaderKey = "linux.logind.leader";
inline constexpr std::string_view kLogindCreatedKey = "linux.logind.created_usec";

// One session as logind describes it.
struct LogindSession {
  std::string id;         // "2", "c1", ...
  std::uint32_t uid = 0;  // the session's user
  std::string user_name;  // the state file's USER, else the account name
  std::string seat;       // "seat0", or empty
  std::string klass;      // "user", "greeter", "lock-screen", "background", ...
  std::string type;       // "x11", "wayland", "tty", "unspecified", ...
  std::string state;      // "online", "active", "closing"
  bool remote = false;
  bool active = false;
  std::string display;  // the X display (":0") of an X11 session
  unsigned vt = 0;
  pid_t leader = 0;                // 0 when not known
  std::uint64_t created_usec = 0;  // CLOCK_REALTIME, microseconds; 0 when not known
  std::string runtime_path;        // the user's runtime directory (/run/user/UID)

  friend bool operator==(const LogindSession&, const LogindSession&) = default;
};

// Whether `id` can be a logind session id: 1 to 64 ASCII letters and digits.
bool valid_session_id(std::string_view id);

// The row's session id of a logind id (see above); 0 for an id that maps to
// none.
std::uint32_t session_number(std::string_view id);

// Every session logind knows of, in its list's order; nothing when logind's
// state cannot be read (no logind on this machine).
std::optional<std::vector<LogindSession>> logind_sessions();

// One session by id; nothing when logind does not know it.
std::optional<LogindSession> logind_session(std::string_view id);

// The active session of a seat, or nothing.
std::optional<std::string> active_session_of_seat(std::string_view seat);

// Whether a session belongs in the session list (graphical, user or greeter).
bool listed(const LogindSession& s);

// The row of one session; `on_console` from the seat's active session.
SessionRow session_row(const LogindSession& s, bool on_console);

// The session list from logind.
class LogindSessionList final : public SessionListSource {
 public:
  std::optional<std::vector<SessionListElement>> copy_session_list() override;
};

// The user at the console: the user of seat0's active session, and that
// session's creation time as the change time; owner 0 when seat0 has no
// active session; nothing without logind.
class SeatConsole final : public ConsoleInspector {
 public:
  std::optional<ConsoleStatus> examine() override;
};

// The login session of this process: the session of its control group, else
// the session named by XDG_SESSION_ID when that session belongs to the
// effective user (a job that the launchctl stand-in started for a desktop
// carries its session there, as processes of that desktop do).
std::optional<std::string> own_session_id();

// The desktop of a user's gui domain: the user's active session on seat0,
// else the user's graphical session that logind names as the user's display,
// else the user's first graphical session that is not closing.
std::optional<LogindSession> gui_session_of(std::uint32_t uid);

// The login window's desktop: the greeter session that is active on seat0,
// else the first graphical greeter that is not closing.
std::optional<LogindSession> greeter_session();

// Whether logind's record of the sessions or the seats changed, asked
// without waiting: logind's state folders watched (sd_login_monitor, inotify
// under /run/systemd), so that a login, a logout or a switch of the active
// session is seen when it happens rather than at the next poll.
class LoginChanges {
 public:
  LoginChanges();
  ~LoginChanges();
  LoginChanges(const LoginChanges&) = delete;
  LoginChanges& operator=(const LoginChanges&) = delete;

  // Whether anything changed since the last call (the first: since this was
  // made). False when no folder could be watched.
  bool changed();
  // Whether a folder is watched at all.
  bool watching() const { return !monitors_.empty(); }

 private:
  std::mutex mutex_;
  std::vector<sd_login_monitor*> monitors_;
};

}  // namespace linux_host::sessions
