#include "pelm-service/src/state/session_catalog.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "pelm-base/src/uuid/uuid.hpp"

namespace pelm_service::state {

namespace {

bool is_user_session(const SessionEntry& e) { return e.view.on_console && !e.view.login; }

bool has_os_identity(const SessionEntry& e) {
  return e.cgs_session_id.has_value() || e.uid.has_value();
}

// The states in which a window can be shown to the person at the console.
bool shows_windows(SessionState s) {
  return s == SessionState::available || s == SessionState::locked ||
         s == SessionState::login_screen || s == SessionState::secure_desktop ||
         s == SessionState::degraded;
}

void remove_all(std::vector<std::string>& list, std::string_view value) { std::erase(list, value); }

}  // namespace

SessionCatalog::SessionCatalog()
    : SessionCatalog(GenerationSource(&pelm_base::uuid::random_uuid_v4)) {}

SessionCatalog::SessionCatalog(GenerationSource generations)
    : generations_(std::move(generations)) {}

void SessionCatalog::raise_revision() {
  if (revision_ != std::numeric_limits<std::uint64_t>::max()) ++revision_;
}

void SessionCatalog::apply_permission_status(SessionEntry& entry,
                                             const AgentPermissionStatus& status) {
  SessionView& view = entry.view;
  // No permission makes a session that cannot be served controllable.
  if (entry.discovered_state == SessionState::unsupported) return;
  view.state = entry.discovered_state;
  view.capabilities = entry.discovered_capabilities;
  view.available_roles = entry.discovered_roles;
  if (status.reported && !status.refusal.empty()) {
    view.state = SessionState::unsupported;
    view.capabilities.clear();
    view.available_roles.clear();
  } else if (!(status.reported && status.screen_recording)) {
    view.state = SessionState::permission_required;
    remove_all(view.capabilities, "video");
    remove_all(view.capabilities, "input");
    remove_all(view.available_roles, "rc");
  } else if (!status.accessibility) {
    view.state = SessionState::degraded;
    remove_all(view.capabilities, "input");
  }
}

bool SessionCatalog::reconcile(std::vector<protocol::DiscoveredSession> discovered) {
  std::map<std::string, SessionEntry, std::less<>> next;
  for (protocol::DiscoveredSession& s : discovered) {
    const auto old_it = sessions_.find(s.os_session_id);
    const SessionEntry* old = old_it == sessions_.end() ? nullptr : &old_it->second;

    std::string generation = (old != nullptr && old->platform_generation == s.os_session_generation)
                                 ? old->view.os_session_generation
                                 : generations_();
    const AgentState agent_state = (old != nullptr && old->view.os_session_generation == generation)
                                       ? old->view.agent_state
                                       : AgentState::stopped;

    SessionEntry entry;
    entry.view.os_session_id = s.os_session_id;
    entry.view.os_session_generation = std::move(generation);
    entry.view.username = std::move(s.username);
    entry.view.domain = std::move(s.domain);
    entry.view.display_name = std::move(s.display_name);
    entry.view.protocol = std::move(s.protocol);
    entry.view.state = s.state;
    entry.view.agent_state = agent_state;
    entry.view.on_console = s.on_console;
    entry.view.login = s.login;
    entry.view.wayland = s.wayland;
    entry.view.capabilities = s.capabilities;
    entry.view.available_roles = s.available_roles;
    entry.platform_generation = std::move(s.os_session_generation);
    entry.discovered_capabilities = std::move(s.capabilities);
    entry.discovered_roles = std::move(s.available_roles);
    entry.cgs_session_id = s.cgs_session_id;
    entry.uid = s.uid;
    entry.discovered_state = s.state;
    entry.unsupported_reason = std::move(s.unsupported_reason);

    if (is_user_session(entry) && !permissions_.empty()) {
      const auto status = permissions_.find(entry.view.os_session_generation);
      if (status != permissions_.end()) apply_permission_status(entry, status->second);
    }
    // A later session with the same id replaces the earlier one.
    next.insert_or_assign(std::move(s.os_session_id), std::move(entry));
  }

  if (!permissions_.empty()) {
    std::erase_if(permissions_, [&next](const auto& item) {
      return std::none_of(next.begin(), next.end(), [&item](const auto& kv) {
        return kv.second.view.os_session_generation == item.first;
      });
    });
  }

  if (next == sessions_) return false;
  raise_revision();
  sessions_ = std::move(next);
  return true;
}

CatalogSnapshot SessionCatalog::snapshot() const {
  CatalogSnapshot snap;
  snap.revision = revision_;
  snap.sessions.reserve(sessions_.size());
  for (const auto& [id, entry] : sessions_) snap.sessions.push_back(entry.view);
  return snap;
}

std::optional<SessionEntry> SessionCatalog::exact(std::string_view os_session_id,
                                                  std::string_view os_session_generation) const {
  const auto it = sessions_.find(os_session_id);
  if (it == sessions_.end() || it->second.view.os_session_generation != os_session_generation) {
    return std::nullopt;
  }
  return it->second;
}

std::optional<SessionEntry> SessionCatalog::console_user_session() const {
  for (const auto& [id, e] : sessions_) {
    if (is_user_session(e) && has_os_identity(e)) return e;
  }
  return std::nullopt;
}

std::optional<SessionEntry> SessionCatalog::rmm_target(
    const std::optional<std::string>& os_session_id,
    const std::optional<std::string>& os_session_generation) const {
  std::optional<SessionEntry> chosen;
  if (os_session_id) {
    const auto it = sessions_.find(*os_session_id);
    if (it == sessions_.end() || it->second.view.login) return std::nullopt;
    chosen = it->second;
  } else {
    chosen = console_user_session();
  }
  if (chosen && os_session_generation &&
      chosen->view.os_session_generation != *os_session_generation) {
    return std::nullopt;
  }
  return chosen;
}

std::optional<SessionEntry> SessionCatalog::registration_target() const {
  auto eligible = [](const SessionEntry& e) {
    return !e.view.login && has_os_identity(e) && e.discovered_state == SessionState::available;
  };
  const SessionEntry* first = nullptr;
  for (const auto& [id, e] : sessions_) {
    if (!eligible(e)) continue;
    if (first == nullptr) {
      if (e.view.on_console) return e;
      first = &e;
    } else if (e.view.on_console) {
      return e;
    }
  }
  if (first != nullptr) return *first;
  return console_user_session();
}

std::optional<SessionEntry> SessionCatalog::quick_target() const {
  if (auto target = registration_target()) return target;
  for (const auto& [id, e] : sessions_) {
    if (e.view.login && e.view.on_console && shows_windows(e.view.state)) return e;
  }
  return std::nullopt;
}

std::optional<SessionEntry> SessionCatalog::permission_target() const {
  for (const auto& [id, e] : sessions_) {
    if (is_user_session(e) && shows_windows(e.discovered_state) && e.uid.has_value() &&
        *e.uid >= 500) {
      return e;
    }
  }
  return std::nullopt;
}

bool SessionCatalog::set_agent_state(std::string_view os_session_generation, AgentState state) {
  for (auto& [id, e] : sessions_) {
    if (e.view.os_session_generation != os_session_generation) continue;
    if (e.view.agent_state == state) return false;
    e.view.agent_state = state;
    raise_revision();
    return true;
  }
  return false;
}

std::optional<AgentPermissionStatus> SessionCatalog::permission_status(
    std::string_view os_session_generation) const {
  const auto it = permissions_.find(std::string(os_session_generation));
  if (it == permissions_.end()) return std::nullopt;
  return it->second;
}

bool SessionCatalog::set_permission_status(std::string_view os_session_generation,
                                           AgentPermissionStatus status) {
  SessionEntry* entry = nullptr;
  for (auto& [id, e] : sessions_) {
    if (e.view.os_session_generation == os_session_generation && is_user_session(e)) {
      entry = &e;
      break;
    }
  }
  if (entry == nullptr) return false;

  const std::string key(os_session_generation);
  const auto stored = permissions_.find(key);
  const bool status_changed = stored == permissions_.end() || stored->second != status;
  permissions_.insert_or_assign(key, status);

  const SessionView before = entry->view;
  apply_permission_status(*entry, status);
  if (!status_changed && entry->view == before) return false;
  raise_revision();
  return true;
}

}  // namespace pelm_service::state
