// Login-session discovery: rows of the window server's session list turned
// into ordered DiscoveredSession records, and the console-device fallback
// when no list is to be had.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "linux-host/facilities/logind/session_list.hpp"
#include "pelm-service/src/protocol/discovered_session.hpp"

namespace pelm_service::platform::macos_sessions {

// The session list's keys.
inline constexpr std::string_view kUserNameKey = "kCGSSessionUserNameKey";
inline constexpr std::string_view kLongUserNameKey = "kCGSessionLongUserNameKey";
inline constexpr std::string_view kSessionIdKey = "kCGSSessionIDKey";
inline constexpr std::string_view kUserIdKey = "kCGSSessionUserIDKey";
inline constexpr std::string_view kOnConsoleKey = "kCGSSessionOnConsoleKey";
inline constexpr std::string_view kLoggingOutKey = "kCGSSessionIsLoggingOutKey";
inline constexpr std::string_view kScreenLockedKey = "CGSSessionScreenIsLocked";
inline constexpr std::string_view kLoginDoneKey = "kCGSessionLoginDoneKey";

inline constexpr std::string_view kLoginWindowId = "macos:loginwindow";
inline constexpr std::string_view kLoginWindowDisplayName = "macOS Login Window";
inline constexpr std::string_view kUnavailableGeneration = "macos:loginwindow:unavailable";

// One usable row of the session list.
struct CgsSessionRecord {
  std::string user_name;       // already replaced when missing, empty or "unknown"
  std::string long_user_name;  // the user name when missing or empty
  std::uint32_t cgs_session_id = 0;
  std::uint32_t user_id = 0;
  bool on_console = false;
  bool logging_out = false;
  bool screen_locked = false;
  std::optional<bool> login_done;
  // What logind adds: the session's incarnation (creation time and leader),
  // empty without one, and whether the desktop is a Wayland one; for a
  // Wayland desktop, what its compositor lacks for remote control (empty
  // when it can be served).
  std::string incarnation;
  bool wayland = false;
  std::string wayland_refusal;

  friend bool operator==(const CgsSessionRecord&, const CgsSessionRecord&) = default;
};

// A boolean key: a boolean gives its value, a number "value != 0" (as a
// signed 64-bit integer); a missing key or another type gives nothing.
std::optional<bool> read_flag(const linux_host::sessions::SessionRow& row, std::string_view key);

// The account name of a uid as text (invalid UTF-8 replaced), or its decimal
// form when there is no such account.
std::string account_name_or_uid(linux_host::sessions::AccountDirectory& accounts,
                                std::uint32_t uid);

// Reads one row; nothing when the row is not usable (its session id or user
// id is not a number in 0 ... 4294967295).
std::optional<CgsSessionRecord> read_session_row(const linux_host::sessions::SessionRow& row,
                                                 linux_host::sessions::AccountDirectory& accounts);

// "macos:cgs:{id}:{uid}:{trimmed lower-case user name}", and
// ":{incarnation}" when the row has one, so that a reused id is another
// session.
std::string row_identity(const CgsSessionRecord& row);

// Maps, drops, orders and de-duplicates the rows.
std::vector<protocol::DiscoveredSession> normalize_cgs_sessions(
    const std::vector<CgsSessionRecord>& rows);

// The one session discovery reports without a session list: from the
// console device's owner and status-change time, or the login window with
// the "unavailable" generation when the device cannot be examined.
protocol::DiscoveredSession console_fallback(
    const std::optional<linux_host::sessions::ConsoleStatus>& console,
    linux_host::sessions::AccountDirectory& accounts);

// What a Wayland session's compositor lacks for remote control: empty when
// it offers a backend, else the refusal's text.
class WaylandBackends {
 public:
  virtual ~WaylandBackends() = default;
  virtual std::string refusal(std::string_view logind_id) = 0;
};

// The compositors asked as the sessions' users (probe_as), each answer kept
// for a few seconds so that a compositor that starts or stops is seen soon.
class LogindWaylandBackends final : public WaylandBackends {
 public:
  std::string refusal(std::string_view logind_id) override;

 private:
  struct Answer {
    std::string incarnation;
    std::string refusal;
    std::chrono::steady_clock::time_point taken;
  };
  std::mutex mutex_;
  std::map<std::string, Answer, std::less<>> answers_;
};

struct DiscoverySources {
  linux_host::sessions::SessionListSource& session_list;
  linux_host::sessions::ConsoleInspector& console;
  linux_host::sessions::AccountDirectory& accounts;
  // Without one, Wayland sessions are taken as served.
  WaylandBackends* wayland = nullptr;
};

// The whole discovery over the given sources: the list's usable rows
// normalised, or the console fallback when there is no list or no usable
// row. Never fails.
std::vector<protocol::DiscoveredSession> discover_sessions(DiscoverySources sources);

}  // namespace pelm_service::platform::macos_sessions
