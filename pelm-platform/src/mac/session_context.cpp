#include "pelm-platform/src/mac/session_context.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <mutex>
#include <string>
#include <variant>

#include "linux-host/facilities/logind/session_facts.hpp"
#include "linux-host/session/chooser.hpp"

namespace pelm_platform::mac {

namespace {

namespace facts = linux_host::session_facts;

constexpr std::string_view kSessionIdKey = "kCGSSessionIDKey";
constexpr std::string_view kAuditIdKey = "kCGSSessionAuditIDKey";
constexpr std::string_view kOnConsoleKey = "kCGSSessionOnConsoleKey";
constexpr std::string_view kLoggingOutKey = "kCGSSessionIsLoggingOutKey";
constexpr std::string_view kUserIdKey = "kCGSSessionUserIDKey";
constexpr std::string_view kLoginDoneKey = "kCGSessionLoginDoneKey";  // one S, as the platform

// A number as a signed 64-bit value: present only for a number that
// converts without loss.
std::optional<std::int64_t> number(const facts::SessionRow& row, std::string_view key) {
  const auto it = row.find(key);
  if (it == row.end()) return std::nullopt;
  if (const auto* i = std::get_if<std::int64_t>(&it->second)) return *i;
  if (const auto* d = std::get_if<double>(&it->second)) {
    if (std::isfinite(*d) && std::trunc(*d) == *d && *d >= -9.2e18 && *d <= 9.2e18) {
      return static_cast<std::int64_t>(*d);
    }
  }
  return std::nullopt;
}

// true, false or unknown: a boolean as it is, a number by being non-zero.
std::optional<bool> flag(const facts::SessionRow& row, std::string_view key) {
  const auto it = row.find(key);
  if (it == row.end()) return std::nullopt;
  if (const auto* b = std::get_if<bool>(&it->second)) return *b;
  if (const auto* i = std::get_if<std::int64_t>(&it->second)) return *i != 0;
  if (const auto* d = std::get_if<double>(&it->second)) {
    if (std::isnan(*d)) return std::nullopt;
    return *d != 0.0;
  }
  return std::nullopt;
}

bool user_id_ok(const std::optional<std::int64_t>& uid) {
  return uid && *uid >= 0 && *uid <= 0xffffffffLL;
}

// The digits after `prefix`: an optional minus (when allowed) and one or more
// ASCII digits, as a number that does not overflow.
template <class T>
std::optional<T> parse_id(std::string_view id, std::string_view prefix, bool allow_minus) {
  if (id.substr(0, prefix.size()) != prefix) return std::nullopt;
  std::string_view rest = id.substr(prefix.size());
  if (rest.empty()) return std::nullopt;
  std::size_t i = 0;
  if (rest[0] == '-') {
    if (!allow_minus) return std::nullopt;
    i = 1;
  }
  if (i >= rest.size()) return std::nullopt;
  for (std::size_t k = i; k < rest.size(); ++k) {
    if (rest[k] < '0' || rest[k] > '9') return std::nullopt;
  }
  T value{};
  const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), value);
  if (ec != std::errc() || end != rest.data() + rest.size()) return std::nullopt;
  return value;
}

}  // namespace

SessionContext SessionContext::current() {
  SessionContext ctx;
  auto source = facts::system();
  const std::uint32_t euid = source->effective_uid();
  if (euid >= 1 && euid <= 499) return ctx;
  const auto asid_read = source->audit_session();
  if (!asid_read || *asid_read < 1) return ctx;
  const std::int64_t asid = *asid_read;
  ctx.audit_session = asid;

  if (const auto dict = source->current_session()) {
    const auto session_id = number(*dict, kSessionIdKey);
    const auto user_id = number(*dict, kUserIdKey);
    const auto audit_id = number(*dict, kAuditIdKey);
    const auto login_done = flag(*dict, kLoginDoneKey);
    const auto on_console = flag(*dict, kOnConsoleKey);
    const bool session_ok = session_id && *session_id > 0;
    const bool user_ok = user_id_ok(user_id);
    bool not_logging_out = false;
    if (const auto it = dict->find(kLoggingOutKey); it == dict->end()) {
      not_logging_out = true;
    } else if (const auto* b = std::get_if<bool>(&it->second)) {
      not_logging_out = !*b;
    }
    bool login_window_candidate = false;
    bool user_candidate = false;
    if (euid == 0 && user_ok) {
      login_window_candidate =
          (*user_id == 0 || *user_id == 88) && on_console == true && login_done == false;
    } else {
      user_candidate = euid >= 500 && user_ok && login_done == true &&
                       *user_id == static_cast<std::int64_t>(euid);
    }
    const bool bound = session_ok && audit_id && *audit_id == asid && not_logging_out &&
                       (login_window_candidate || user_candidate);
    ctx.cgs_session = session_id ? *session_id : -1;
    ctx.uid = user_ok ? static_cast<std::uint32_t>(*user_id) : 0;
    ctx.login_done = login_done == true;
    ctx.on_console = on_console == true;
    ctx.login_window = bound && login_window_candidate;
    ctx.valid = bound;
    ctx.audit_bound = bound;
    if (session_ok) return ctx;
    ctx = SessionContext{};
    ctx.audit_session = asid;
  }

  const auto list = source->session_list();
  if (!list || list->empty()) return ctx;
  int matched = 0;
  struct Match {
    std::int64_t session = 0;
    std::uint32_t uid = 0;
    bool login_window = false;
    bool on_console = false;
  } last;
  for (const auto& element : *list) {
    if (!element) continue;
    const auto session_id = number(*element, kSessionIdKey);
    const auto user_id = number(*element, kUserIdKey);
    const auto audit_id = number(*element, kAuditIdKey);
    if (!session_id || !user_id || !audit_id) continue;
    if (*session_id < 1 || !user_id_ok(user_id) || *audit_id != asid) continue;
    const auto login_done = flag(*element, kLoginDoneKey);
    if (!login_done) continue;
    if (element->find(kLoggingOutKey) != element->end()) {
      const auto logging_out = flag(*element, kLoggingOutKey);
      if (!logging_out || *logging_out) continue;
    }
    const auto on_console = flag(*element, kOnConsoleKey);
    bool match = false;
    bool login_window_match = false;
    if (euid == 0) {
      login_window_match =
          (*user_id == 0 || *user_id == 88) && on_console == true && *login_done == false;
      match = login_window_match;
    } else {
      match = euid >= 500 && *login_done && *user_id == static_cast<std::int64_t>(euid);
    }
    if (!match) continue;
    ++matched;
    last = Match{*session_id, static_cast<std::uint32_t>(*user_id), login_window_match,
                 on_console == true};
  }
  if (matched != 1) return ctx;
  ctx.cgs_session = last.session;
  ctx.audit_session = asid;
  ctx.uid = last.uid;
  ctx.valid = true;
  ctx.audit_bound = true;
  ctx.login_window = euid == 0;
  ctx.login_done = !last.login_window;
  ctx.on_console = last.login_window ? true : last.on_console;
  return ctx;
}

bool SessionContext::matches(std::string_view os_session_id) const {
  if (!valid || !audit_bound) return false;
  const auto id = parse_id<std::int64_t>(os_session_id, "macos:cgs:", true);
  return id && *id == cgs_session;
}

bool console_session_rule(const SessionContext& l, const SessionContext& c) {
  return l.valid && l.audit_bound && l.cgs_session >= 1 && l.audit_session >= 1 && l.uid >= 500 &&
         c.valid && c.audit_bound && c.cgs_session == l.cgs_session &&
         c.audit_session == l.audit_session && c.uid >= 500 && c.uid == l.uid && c.login_done &&
         !c.login_window && c.on_console;
}

bool SessionContext::permission_ui_session_matches(const SessionContext& current,
                                                   std::string_view os_session_id) const {
  if (!console_session_rule(*this, current)) return false;
  if (matches(os_session_id)) return true;
  const auto uid_value = parse_id<std::uint32_t>(os_session_id, "macos:uid:", false);
  return uid_value && *uid_value == current.uid;
}

bool SessionContext::service_ui_session_matches(std::string_view os_session_id) const {
  if (matches(os_session_id)) return true;
  if (!valid || !audit_bound || !on_console || !login_done || login_window) return false;
  const auto uid_value = parse_id<std::uint32_t>(os_session_id, "macos:uid:", false);
  return uid_value && *uid_value == uid;
}

namespace imp {

namespace {

std::mutex g_launch_mutex;
std::optional<SessionContext> g_launch;

}  // namespace

const SessionContext& launch_context() {
  std::lock_guard lock(g_launch_mutex);
  if (!g_launch) g_launch = SessionContext::current();
  return *g_launch;
}

#ifdef PELM_TEST_HOOKS
void set_launch_context_for_tests(std::optional<SessionContext> context) {
  std::lock_guard lock(g_launch_mutex);
  g_launch = std::move(context);
}
#endif

bool permission_ui_session_matches(std::string_view os_session_id) {
  return launch_context().permission_ui_session_matches(SessionContext::current(), os_session_id);
}

}  // namespace imp

}  // namespace pelm_platform::mac
