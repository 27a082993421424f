#include "pelm-service/src/platform/macos_sessions.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <tuple>

#include "fmt/format.h"
#include "linux-host/facilities/logind/logind.hpp"
#include "pelm-base/src/text/utf8.hpp"
#include "pelm-service/src/platform/text.hpp"

namespace pelm_service::platform::macos_sessions {

namespace {

using linux_host::sessions::AccountDirectory;
using linux_host::sessions::RowValue;
using linux_host::sessions::SessionRow;
using protocol::DiscoveredSession;
using protocol::SessionState;

constexpr std::uint32_t kNoCgsId = std::numeric_limits<std::uint32_t>::max();

// A number's value as a signed 64-bit integer (floating-point values are cut
// toward zero); nothing for anything that is not a number.
std::optional<std::int64_t> number_value(const RowValue& v) {
  if (const auto* i = std::get_if<std::int64_t>(&v)) return *i;
  if (const auto* d = std::get_if<double>(&v)) {
    if (!std::isfinite(*d) || *d >= 9.2233720368547758e18 || *d < -9.2233720368547758e18) {
      return std::nullopt;
    }
    return static_cast<std::int64_t>(*d);
  }
  return std::nullopt;
}

std::optional<std::uint32_t> read_u32(const SessionRow& row, std::string_view key) {
  const auto it = row.find(key);
  if (it == row.end()) return std::nullopt;
  const auto v = number_value(it->second);
  if (!v || *v < 0 || *v > 4294967295LL) return std::nullopt;
  return static_cast<std::uint32_t>(*v);
}

std::string read_text(const SessionRow& row, std::string_view key) {
  const auto it = row.find(key);
  if (it == row.end()) return "";
  if (const auto* s = std::get_if<std::string>(&it->second)) return *s;
  return "";
}

std::vector<std::string> list(std::initializer_list<const char*> items) {
  return std::vector<std::string>(items.begin(), items.end());
}

std::optional<DiscoveredSession> map_served_row(const CgsSessionRecord& row) {
  if (row.logging_out || row.cgs_session_id == 0) return std::nullopt;
  const std::string_view trimmed = pelm_base::text::trim_unicode_whitespace(row.user_name);
  const std::string lower = pelm_base::text::ascii_lowercase(trimmed);
  const bool login_window =
      row.user_id == 0 || lower == "_windowserver" || lower == "loginwindow" || lower == "root";
  const std::string id = fmt::format("macos:cgs:{}", row.cgs_session_id);
  const std::string identity = row_identity(row);

  DiscoveredSession s;
  s.os_session_id = id;
  s.cgs_session_id = row.cgs_session_id;
  s.on_console = row.on_console;
  s.wayland = row.wayland;
  if (login_window) {
    s.os_session_generation = identity + ":loginwindow";
    s.display_name = std::string(kLoginWindowDisplayName);
    s.protocol = "greeter";
    s.state = SessionState::login_screen;
    if (row.on_console) {
      s.capabilities = list({"video", "input"});
      s.available_roles = list({"rc"});
    }
    s.uid = 0;
    s.login = true;
    return s;
  }
  if (trimmed.empty() || row.user_id < 500 || trimmed.front() == '_') return std::nullopt;
  s.os_session_generation = identity + ":aqua";
  s.username = std::string(trimmed);
  s.display_name = row.long_user_name;
  s.protocol = row.on_console ? "console" : "unknown";
  if (row.login_done == false) {
    s.state = SessionState::discovered;
  } else if (row.screen_locked) {
    s.state = SessionState::locked;
    s.capabilities = list({"video", "input"});
  } else {
    s.state = SessionState::available;
    s.capabilities = list({"video", "audio", "input", "clipboard"});
  }
  if (row.login_done != false) s.available_roles = list({"rc"});
  s.uid = row.user_id;
  s.login = false;
  return s;
}

std::optional<DiscoveredSession> map_row(const CgsSessionRecord& row) {
  auto s = map_served_row(row);
  if (s && !row.wayland_refusal.empty()) {
    // A desktop that cannot be served offers nothing; the reason stays with
    // the session for the refusal of a request.
    s->state = SessionState::unsupported;
    s->capabilities.clear();
    s->available_roles.clear();
    s->unsupported_reason = row.wayland_refusal;
  }
  return s;
}

DiscoveredSession fallback_login_window(std::string generation) {
  DiscoveredSession s;
  s.os_session_id = std::string(kLoginWindowId);
  s.os_session_generation = std::move(generation);
  s.display_name = std::string(kLoginWindowDisplayName);
  s.protocol = "greeter";
  s.on_console = true;
  s.login = true;
  s.state = SessionState::login_screen;
  return s;
}

}  // namespace

std::optional<bool> read_flag(const SessionRow& row, std::string_view key) {
  const auto it = row.find(key);
  if (it == row.end()) return std::nullopt;
  if (const auto* b = std::get_if<bool>(&it->second)) return *b;
  if (const auto* d = std::get_if<double>(&it->second); d != nullptr && std::isnan(*d)) {
    return false;
  }
  if (const auto v = number_value(it->second)) return *v != 0;
  if (std::holds_alternative<double>(it->second)) return true;  // beyond the 64-bit range
  return std::nullopt;
}

std::string account_name_or_uid(AccountDirectory& accounts, std::uint32_t uid) {
  if (auto name = accounts.account_name(uid)) return pelm_base::text::to_utf8_lossy(*name);
  return std::to_string(uid);
}

std::optional<CgsSessionRecord> read_session_row(const SessionRow& row,
                                                 AccountDirectory& accounts) {
  const auto cgs_id = read_u32(row, kSessionIdKey);
  const auto uid = read_u32(row, kUserIdKey);
  if (!cgs_id || !uid) return std::nullopt;
  CgsSessionRecord r;
  r.cgs_session_id = *cgs_id;
  r.user_id = *uid;
  r.user_name = read_text(row, kUserNameKey);
  if (r.user_name.empty() || pelm_base::text::eq_ignore_ascii_case(r.user_name, "unknown")) {
    r.user_name = account_name_or_uid(accounts, *uid);
  }
  r.long_user_name = read_text(row, kLongUserNameKey);
  if (r.long_user_name.empty()) r.long_user_name = r.user_name;
  r.on_console = read_flag(row, kOnConsoleKey).value_or(false);
  r.logging_out = read_flag(row, kLoggingOutKey).value_or(false);
  r.screen_locked = read_flag(row, kScreenLockedKey).value_or(false);
  r.login_done = read_flag(row, kLoginDoneKey);
  const std::string created = read_text(row, linux_host::sessions::kLogindCreatedKey);
  if (!created.empty() && created != "0") {
    const auto leader = row.find(linux_host::sessions::kLogindLeaderKey);
    const auto* pid = leader == row.end() ? nullptr : std::get_if<std::int64_t>(&leader->second);
    r.incarnation = fmt::format("{}.{}", created, pid ? *pid : 0);
  }
  r.wayland = read_text(row, linux_host::sessions::kLogindTypeKey) == "wayland";
  return r;
}

std::string row_identity(const CgsSessionRecord& row) {
  std::string identity = fmt::format("macos:cgs:{}:{}:{}", row.cgs_session_id, row.user_id,
                                     trimmed_lowercase(row.user_name));
  if (!row.incarnation.empty()) identity += ":" + row.incarnation;
  return identity;
}

std::vector<DiscoveredSession> normalize_cgs_sessions(const std::vector<CgsSessionRecord>& rows) {
  std::vector<DiscoveredSession> out;
  out.reserve(rows.size());
  for (const CgsSessionRecord& row : rows) {
    if (auto s = map_row(row)) out.push_back(std::move(*s));
  }
  if (out.size() < 2) return out;

  auto cgs = [](const DiscoveredSession& s) { return s.cgs_session_id.value_or(kNoCgsId); };
  // By session id, the one on the console first, so that de-duplication keeps it.
  std::stable_sort(out.begin(), out.end(), [&](const auto& a, const auto& b) {
    return std::make_tuple(cgs(a), !a.on_console) < std::make_tuple(cgs(b), !b.on_console);
  });
  out.erase(
      std::unique(out.begin(), out.end(),
                  [](const auto& a, const auto& b) { return a.os_session_id == b.os_session_id; }),
      out.end());
  // Console sessions first, the login window first among each group.
  std::stable_sort(out.begin(), out.end(), [&](const auto& a, const auto& b) {
    return std::make_tuple(!a.on_console, !a.login, cgs(a)) <
           std::make_tuple(!b.on_console, !b.login, cgs(b));
  });
  return out;
}

DiscoveredSession console_fallback(
    const std::optional<linux_host::sessions::ConsoleStatus>& console, AccountDirectory& accounts) {
  if (!console) return fallback_login_window(std::string(kUnavailableGeneration));
  const std::string stamp =
      fmt::format("{}:{}", console->change_seconds, console->change_nanoseconds);
  if (console->owner_uid == 0) {
    return fallback_login_window(fmt::format("macos:loginwindow:{}", stamp));
  }
  const std::uint32_t uid = console->owner_uid;
  const std::string name = account_name_or_uid(accounts, uid);
  DiscoveredSession s;
  s.os_session_id = fmt::format("macos:uid:{}", uid);
  s.os_session_generation = fmt::format("macos:console:{}:{}:{}", uid, name, stamp);
  s.username = name;
  s.display_name = name;
  s.protocol = "console";
  s.uid = uid;
  s.on_console = true;
  s.login = false;
  s.state = SessionState::discovered;
  return s;
}

std::vector<DiscoveredSession> discover_sessions(DiscoverySources sources) {
  if (auto elements = sources.session_list.copy_session_list()) {
    std::vector<CgsSessionRecord> rows;
    for (const auto& element : *elements) {
      if (!element) continue;
      auto row = read_session_row(*element, sources.accounts);
      if (!row) continue;
      if (row->wayland && sources.wayland != nullptr && !row->logging_out) {
        row->wayland_refusal =
            sources.wayland->refusal(read_text(*element, linux_host::sessions::kLogindIdKey));
      }
      rows.push_back(std::move(*row));
    }
    if (!rows.empty()) return normalize_cgs_sessions(rows);
  }
  return {console_fallback(sources.console.examine(), sources.accounts)};
}

}  // namespace pelm_service::platform::macos_sessions
