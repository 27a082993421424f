#include "linux-host/facilities/logind/logind.hpp"

#include <fcntl.h>
#include <poll.h>
#include <systemd/sd-login.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>

#include "linux-host/facilities/logind/manager.hpp"

namespace linux_host::sessions {

namespace {

// logind's own state; sd-login reads the same files for what it offers, the
// rest (leader, creation time, user name) is read here.
constexpr std::string_view kSessionsDir = "/run/systemd/sessions/";

constexpr std::uint32_t kUnauditedBase = 2147483648U;

struct FreeDeleter {
  void operator()(void* p) const noexcept { std::free(p); }
};

// A string that sd-login allocated, taken over; empty when the call failed.
// `value` is read here, after the call in the argument list has set it.
std::string take(int rc, char*& value) {
  std::unique_ptr<char, FreeDeleter> owned(std::exchange(value, nullptr));
  if (rc < 0 || owned == nullptr) return "";
  return std::string(owned.get());
}

template <class T>
std::optional<T> parse_number(std::string_view text) {
  T value{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// The value of KEY=VALUE in a small environment-style file (no quoting is
// used in logind's files for the keys read here).
std::optional<std::string> file_value(const std::string& text, std::string_view key) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + pos, end - pos);
    pos = end + 1;
    if (line.size() > key.size() && line.substr(0, key.size()) == key && line[key.size()] == '=') {
      return std::string(line.substr(key.size() + 1));
    }
  }
  return std::nullopt;
}

std::string read_small_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return "";
  std::string text;
  char buf[4096];
  while (text.size() < 65536) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

std::optional<std::string> account_of(std::uint32_t uid) {
  PasswdAccounts accounts;
  return accounts.account_name(uid);
}

bool closing(const LogindSession& s) { return s.state == "closing"; }

bool graphical(const LogindSession& s) { return s.type == "x11" || s.type == "wayland"; }

}  // namespace

bool valid_session_id(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  for (char c : id) {
    const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!ok) return false;
  }
  return true;
}

std::uint32_t session_number(std::string_view id) {
  if (!valid_session_id(id)) return 0;
  if (id.front() == 'c') {
    const auto n = parse_number<std::uint32_t>(id.substr(1));
    if (!n || *n >= kUnauditedBase) return 0;
    return kUnauditedBase + *n;
  }
  const auto n = parse_number<std::uint32_t>(id);
  if (!n || *n >= kUnauditedBase) return 0;
  return *n;
}

std::optional<LogindSession> logind_session(std::string_view id_view) {
  if (!valid_session_id(id_view)) return std::nullopt;
  const std::string id(id_view);
  LogindSession s;
  s.id = id;
  uid_t uid = 0;
  if (sd_session_get_uid(id.c_str(), &uid) < 0) return std::nullopt;
  s.uid = static_cast<std::uint32_t>(uid);
  char* value = nullptr;
  s.state = take(sd_session_get_state(id.c_str(), &value), value);
  value = nullptr;
  s.seat = take(sd_session_get_seat(id.c_str(), &value), value);
  value = nullptr;
  s.klass = take(sd_session_get_class(id.c_str(), &value), value);
  value = nullptr;
  s.type = take(sd_session_get_type(id.c_str(), &value), value);
  value = nullptr;
  s.display = take(sd_session_get_display(id.c_str(), &value), value);
  s.remote = sd_session_is_remote(id.c_str()) > 0;
  s.active = sd_session_is_active(id.c_str()) > 0;
  unsigned vt = 0;
  if (sd_session_get_vt(id.c_str(), &vt) >= 0) s.vt = vt;

  const std::string text = read_small_file(std::string(kSessionsDir) + id);
  if (auto user = file_value(text, "USER"); user && !user->empty()) {
    s.user_name = *user;
  } else if (auto name = account_of(s.uid)) {
    s.user_name = *name;
  }
  if (auto leader = file_value(text, "LEADER")) {
    if (auto n = parse_number<pid_t>(*leader); n && *n > 0) s.leader = *n;
  }
  if (auto created = file_value(text, "REALTIME")) {
    if (auto n = parse_number<std::uint64_t>(*created)) s.created_usec = *n;
  }
  s.runtime_path = "/run/user/" + std::to_string(s.uid);
  return s;
}

std::optional<std::vector<LogindSession>> logind_sessions() {
  char** ids = nullptr;
  const int n = sd_get_sessions(&ids);
  if (n < 0) return std::nullopt;
  std::vector<LogindSession> out;
  for (int i = 0; i < n && ids != nullptr; ++i) {
    if (auto s = logind_session(ids[i])) out.push_back(std::move(*s));
    std::free(ids[i]);
  }
  std::free(ids);
  return out;
}

std::optional<std::string> active_session_of_seat(std::string_view seat_view) {
  const std::string seat(seat_view);
  char* value = nullptr;
  std::string id = take(sd_seat_get_active(seat.c_str(), &value, nullptr), value);
  if (id.empty()) return std::nullopt;
  return id;
}

bool listed(const LogindSession& s) {
  return graphical(s) && (s.klass == "user" || s.klass == "greeter") && session_number(s.id) != 0;
}

SessionRow session_row(const LogindSession& s, bool on_console) {
  SessionRow row;
  const std::uint32_t number = session_number(s.id);
  const bool greeter = s.klass == "greeter";
  row.emplace("kCGSSessionIDKey", std::int64_t{number});
  // A process's audit session on this platform is its logind session.
  row.emplace("kCGSSessionAuditIDKey", std::int64_t{number});
  // The login window belongs to root, whichever account the greeter runs as.
  row.emplace("kCGSSessionUserIDKey", greeter ? std::int64_t{0} : std::int64_t{s.uid});
  row.emplace("kCGSSessionUserNameKey", s.user_name);
  row.emplace("kCGSSessionOnConsoleKey", on_console);
  row.emplace("kCGSSessionIsLoggingOutKey", closing(s));
  row.emplace("kCGSessionLoginDoneKey", !greeter && !closing(s));
  row.emplace(std::string(kLogindIdKey), s.id);
  row.emplace(std::string(kLogindUidKey), std::int64_t{s.uid});
  row.emplace(std::string(kLogindClassKey), s.klass);
  row.emplace(std::string(kLogindTypeKey), s.type);
  row.emplace(std::string(kLogindSeatKey), s.seat);
  row.emplace(std::string(kLogindDisplayKey), s.display);
  row.emplace(std::string(kLogindRemoteKey), s.remote);
  row.emplace(std::string(kLogindVtKey), std::int64_t{s.vt});
  row.emplace(std::string(kLogindLeaderKey), std::int64_t{s.leader});
  row.emplace(std::string(kLogindCreatedKey), std::to_string(s.created_usec));
  return row;
}

std::optional<std::vector<SessionListElement>> LogindSessionList::copy_session_list() {
  auto sessions = logind_sessions();
  if (!sessions) return std::nullopt;
  const auto console = active_session_of_seat("seat0");
  std::vector<SessionListElement> out;
  for (const LogindSession& s : *sessions) {
    if (!listed(s)) continue;
    out.emplace_back(session_row(s, console && *console == s.id));
  }
  return out;
}

std::optional<ConsoleStatus> SeatConsole::examine() {
  if (!logind_sessions()) return std::nullopt;
  ConsoleStatus status;
  const auto id = active_session_of_seat("seat0");
  if (!id) return status;
  const auto s = logind_session(*id);
  if (!s) return status;
  status.owner_uid = s->uid;
  status.change_seconds = static_cast<std::int64_t>(s->created_usec / 1000000);
  status.change_nanoseconds = static_cast<std::int64_t>(s->created_usec % 1000000) * 1000;
  return status;
}

std::optional<std::string> own_session_id() {
  if (auto id = logind::session_of_this_process(); id && !id->empty()) return id;
  const char* named = std::getenv("XDG_SESSION_ID");
  if (named == nullptr || !valid_session_id(named)) return std::nullopt;
  const auto s = logind_session(named);
  if (!s || s->uid != static_cast<std::uint32_t>(::geteuid())) return std::nullopt;
  return s->id;
}

std::optional<LogindSession> gui_session_of(std::uint32_t uid) {
  const auto sessions = logind_sessions();
  if (!sessions) return std::nullopt;
  auto usable = [&](const LogindSession& s) {
    return s.uid == uid && s.klass == "user" && graphical(s) && !closing(s);
  };
  if (const auto active = active_session_of_seat("seat0")) {
    for (const auto& s : *sessions) {
      if (s.id == *active && usable(s)) return s;
    }
  }
  char* value = nullptr;
  const std::string display = take(sd_uid_get_display(static_cast<uid_t>(uid), &value), value);
  for (const auto& s : *sessions) {
    if (!display.empty() && s.id == display && usable(s)) return s;
  }
  for (const auto& s : *sessions) {
    if (usable(s)) return s;
  }
  return std::nullopt;
}

std::optional<LogindSession> greeter_session() {
  const auto sessions = logind_sessions();
  if (!sessions) return std::nullopt;
  auto usable = [](const LogindSession& s) {
    return s.klass == "greeter" && graphical(s) && !closing(s);
  };
  if (const auto active = active_session_of_seat("seat0")) {
    for (const auto& s : *sessions) {
      if (s.id == *active && usable(s)) return s;
    }
  }
  for (const auto& s : *sessions) {
    if (usable(s)) return s;
  }
  return std::nullopt;
}

LoginChanges::LoginChanges() {
  // One monitor a folder: a folder that is not there (no seats on a
  // server) leaves the others watched.
  for (const char* category : {"session", "seat"}) {
    sd_login_monitor* monitor = nullptr;
    if (sd_login_monitor_new(category, &monitor) >= 0) monitors_.push_back(monitor);
  }
}

LoginChanges::~LoginChanges() {
  for (sd_login_monitor* monitor : monitors_) sd_login_monitor_unref(monitor);
}

bool LoginChanges::changed() {
  std::lock_guard lock(mutex_);
  bool any = false;
  for (sd_login_monitor* monitor : monitors_) {
    pollfd p{sd_login_monitor_get_fd(monitor), static_cast<short>(POLLIN), 0};
    if (p.fd < 0 || ::poll(&p, 1, 0) <= 0) continue;
    any = true;
    (void)sd_login_monitor_flush(monitor);
  }
  return any;
}

}  // namespace linux_host::sessions
