#include "pelm-agent/src/app/platform.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <fstream>
#include <limits>

#include "pelm-base/src/json/parse.hpp"
#include "pelm-base/src/log/log.hpp"
#include "pelm-base/src/paths/paths.hpp"

namespace pelm_agent::platform {

namespace sessions = linux_host::sessions;

namespace {

constexpr std::string_view kTarget = "pelm_agent::platform";

// A number as a signed 64-bit value, when it is one.
std::optional<std::int64_t> number(const sessions::SessionRow& row, std::string_view key) {
  const auto it = row.find(key);
  if (it == row.end()) return std::nullopt;
  if (const auto* i = std::get_if<std::int64_t>(&it->second)) return *i;
  if (const auto* d = std::get_if<double>(&it->second)) {
    if (std::isfinite(*d) && std::trunc(*d) == *d && *d >= -9.2233720368547758e18 &&
        *d < 9.2233720368547758e18) {
      return static_cast<std::int64_t>(*d);
    }
  }
  return std::nullopt;
}

// A flag: a boolean, or a number (non-zero is true); anything else unknown.
std::optional<bool> flag(const sessions::SessionRow& row, std::string_view key) {
  const auto it = row.find(key);
  if (it == row.end()) return std::nullopt;
  if (const auto* b = std::get_if<bool>(&it->second)) return *b;
  if (const auto* i = std::get_if<std::int64_t>(&it->second)) return *i != 0;
  if (const auto* d = std::get_if<double>(&it->second)) return *d != 0.0;
  return std::nullopt;
}

bool in_u32(std::int64_t v) { return v >= 0 && v <= 4294967295LL; }

// "-"? digits as a signed 64-bit number.
std::optional<std::int64_t> signed_decimal(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '-') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::int64_t value = 0;
  const auto r = std::from_chars(text.data(), text.data() + text.size(), value);
  if (r.ec != std::errc() || r.ptr != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<std::uint32_t> unsigned_decimal(std::string_view text) {
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint32_t value = 0;
  const auto r = std::from_chars(text.data(), text.data() + text.size(), value);
  if (r.ec != std::errc() || r.ptr != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<std::int64_t> own_audit_session() {
  std::ifstream in("/proc/self/sessionid");
  std::int64_t id = 0;
  if (!(in >> id)) return std::nullopt;
  return id;
}

// A small JSON file of the host's stand-ins, read only when root or this
// user owns it and nobody else may write it.
std::optional<std::string> read_trusted_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  std::optional<std::string> out;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
      (st.st_uid == 0 || st.st_uid == ::geteuid()) && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0 &&
      st.st_size <= 65536) {
    std::string text;
    char buf[4096];
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        if (n == 0) out = std::move(text);
        break;
      }
      text.append(buf, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  return out;
}

bool privacy_granted(std::string_view key) {
  const auto text =
      read_trusted_file(pelm_base::paths::system(pelm_base::paths::kHostPrivacy).string());
  if (!text) return false;
  auto v = pelm_base::json::parse(*text);
  if (!v) return false;
  const auto* o = v->if_object();
  if (o == nullptr) return false;
  const auto* entry = o->find(key);
  return entry != nullptr && entry->if_bool() != nullptr && *entry->if_bool();
}

}  // namespace

bool SessionContext::matches(std::string_view os_session_id) const {
  if (!valid || !audit_bound) return false;
  constexpr std::string_view prefix = "macos:cgs:";
  if (!os_session_id.starts_with(prefix)) return false;
  const auto id = signed_decimal(os_session_id.substr(prefix.size()));
  return id && *id == cgs_session;
}

bool SessionContext::permission_ui_session_matches(const SessionContext& current,
                                                   std::string_view os_session_id) const {
  const SessionContext& l = *this;
  const SessionContext& c = current;
  const bool rule = l.valid && l.audit_bound && l.cgs_session >= 1 && l.audit_session >= 1 &&
                    l.uid >= 500 && c.valid && c.audit_bound && c.cgs_session == l.cgs_session &&
                    c.audit_session == l.audit_session && c.uid >= 500 && c.uid == l.uid &&
                    c.login_done && !c.login_window && c.on_console;
  if (!rule) return false;
  if (l.matches(os_session_id)) return true;
  constexpr std::string_view prefix = "macos:uid:";
  if (!os_session_id.starts_with(prefix)) return false;
  const auto uid = unsigned_decimal(os_session_id.substr(prefix.size()));
  return uid && *uid == c.uid;
}

SessionContext session_context_from(
    std::uint32_t euid, std::optional<std::int64_t> audit_session,
    const std::optional<std::vector<sessions::SessionListElement>>& list) {
  SessionContext ctx;
  if (euid >= 1 && euid <= 499) return ctx;
  if (!audit_session || *audit_session < 1) return ctx;
  const std::int64_t asid = *audit_session;
  ctx.audit_session = asid;
  if (!list || list->empty()) return ctx;

  int matched = 0;
  bool login_window_match = false;
  const sessions::SessionRow* found = nullptr;
  for (const auto& element : *list) {
    if (!element) continue;
    const auto& row = *element;
    const auto session = number(row, "kCGSSessionIDKey");
    const auto user = number(row, "kCGSSessionUserIDKey");
    const auto audit = number(row, "kCGSSessionAuditIDKey");
    const auto login_done = flag(row, "kCGSessionLoginDoneKey");
    const auto on_console = flag(row, "kCGSSessionOnConsoleKey");
    if (!session || !user || !audit || *session < 1 || !in_u32(*user) || *audit != asid) continue;
    if (!login_done) continue;
    if (row.find("kCGSSessionIsLoggingOutKey") != row.end()) {
      const auto logging_out = flag(row, "kCGSSessionIsLoggingOutKey");
      if (!logging_out || *logging_out) continue;
    }
    bool match = false;
    if (euid == 0) {
      match = (*user == 0 || *user == 88) && on_console.value_or(false) && !*login_done;
    } else {
      match = euid >= 500 && *login_done && *user == static_cast<std::int64_t>(euid);
    }
    if (!match) continue;
    ++matched;
    found = &row;
    login_window_match = euid == 0;
  }
  if (matched != 1) return ctx;
  ctx.cgs_session = *number(*found, "kCGSSessionIDKey");
  ctx.uid = static_cast<std::uint32_t>(*number(*found, "kCGSSessionUserIDKey"));
  ctx.valid = true;
  ctx.audit_bound = true;
  ctx.login_window = login_window_match;
  ctx.login_done = !login_window_match;
  ctx.on_console = login_window_match || flag(*found, "kCGSSessionOnConsoleKey").value_or(false);
  return ctx;
}

SessionContext current_session_context() {
  sessions::FileSessionList list;
  return session_context_from(static_cast<std::uint32_t>(::geteuid()), own_audit_session(),
                              list.copy_session_list());
}

const SessionContext& launch_context() {
  static const SessionContext context = current_session_context();
  return context;
}

bool permission_ui_session_matches(std::string_view os_session_id) {
  return launch_context().permission_ui_session_matches(current_session_context(), os_session_id);
}

bool ensure_screen_capture_permission() {
  if (privacy_granted("screen_recording")) return true;
  if (launch_context().login_window) {
    PELM_INFO(kTarget,
              "macOS LoginWindow Screen Recording permission is not granted to the direct "
              "PelmAgent identity");
  } else {
    PELM_INFO(kTarget,
              "macOS Screen Recording permission is not granted; the service-managed "
              "permissions UI handles access requests");
  }
  return false;
}

bool accessibility_trusted() { return privacy_granted("accessibility"); }

bool clipboard_available() { return true; }

std::vector<std::string> hello_capabilities(std::string_view role) {
  std::vector<std::string> out;
  if (role != "rc") return out;
  out.emplace_back("quick_gate.v1");
  if (ensure_screen_capture_permission()) out.emplace_back("video");
  if (launch_context().login_window || accessibility_trusted()) out.emplace_back("input");
  out.emplace_back("audio");
  if (clipboard_available()) out.emplace_back("clipboard");
  return out;
}

}  // namespace pelm_agent::platform
