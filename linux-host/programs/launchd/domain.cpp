#include "linux-host/programs/launchd/domain.hpp"

#include <cstdint>

namespace linux_host::launchd {

namespace {

std::optional<uid_t> parse_uid(std::string_view text) {
  if (text.empty() || text.size() > 10) return std::nullopt;
  if (text.size() > 1 && text.front() == '0') return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  // (uid_t)-1 means "no change" to the system calls; no account has it.
  if (value >= 0xFFFFFFFFull) return std::nullopt;
  return static_cast<uid_t>(value);
}

}  // namespace

std::string Domain::text() const {
  switch (kind) {
    case Kind::system:
      return "system";
    case Kind::gui:
      return "gui/" + std::to_string(uid);
    case Kind::login_window:
      return "loginwindow";
  }
  return "system";
}

std::string Domain::directory_name() const {
  if (kind == Kind::gui) return "gui-" + std::to_string(uid);
  return text();
}

std::string Domain::service_target(std::string_view label) const {
  std::string out = text();
  out.push_back('/');
  out.append(label);
  return out;
}

std::string Domain::description() const {
  if (kind == Kind::gui) return "user gui: " + std::to_string(uid);
  return text();
}

std::optional<Domain> parse_domain(std::string_view text) {
  if (text == "system") return Domain::system();
  constexpr std::string_view kGui = "gui/";
  if (text.starts_with(kGui)) {
    if (auto uid = parse_uid(text.substr(kGui.size()))) return Domain::gui(*uid);
  }
  return std::nullopt;
}

std::optional<std::pair<Domain, std::string>> parse_service_target(std::string_view text) {
  constexpr std::string_view kSystem = "system/";
  if (text.starts_with(kSystem)) {
    const std::string_view label = text.substr(kSystem.size());
    if (label.empty()) return std::nullopt;
    return std::pair{Domain::system(), std::string(label)};
  }
  constexpr std::string_view kGui = "gui/";
  if (text.starts_with(kGui)) {
    const std::string_view rest = text.substr(kGui.size());
    const auto slash = rest.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    const auto uid = parse_uid(rest.substr(0, slash));
    const std::string_view label = rest.substr(slash + 1);
    if (!uid || label.empty()) return std::nullopt;
    return std::pair{Domain::gui(*uid), std::string(label)};
  }
  return std::nullopt;
}

std::string service_not_found_text(const Domain& domain, std::string_view label) {
  std::string out = "Could not find service \"";
  out.append(label);
  out.append("\" in domain for ");
  out.append(domain.description());
  return out;
}

}  // namespace linux_host::launchd
