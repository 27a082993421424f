// Session reconciliation: the catalog kept in line with the OS sessions of
// the machine, what a change no longer authorizes withdrawn, and the
// follow-up checks that catch a login or logout still settling.
#include <algorithm>
#include <chrono>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "pelm-base/src/async/time.hpp"
#include "pelm-base/src/log/log.hpp"
#include "pelm-service/src/runtime/runtime.hpp"

namespace pelm_service::runtime {

namespace log = pelm_base::log;
using namespace std::chrono_literals;

namespace {

constexpr auto kNoticeLimit = 500ms;
constexpr std::string_view kNoLongerAuthorizes =
    "the target OS session no longer authorizes this connection";

bool controllable(protocol::SessionState state) {
  using S = protocol::SessionState;
  return state == S::available || state == S::locked || state == S::login_screen ||
         state == S::secure_desktop || state == S::degraded;
}

bool contains(const std::vector<std::string>& list, std::string_view item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

Task<void> convergence_checks(SettleTx settle_tx) {
  const auto start = Clock::now();
  static constexpr Clock::duration kDelays[] = {250ms, 750ms, 2s};
  for (const auto delay : kDelays) {
    co_await async::sleep_until(start + delay);
    std::monostate item;
    auto sent = co_await settle_tx.send(item);
    if (!sent) co_return;
  }
}

}  // namespace

std::optional<std::string> session_authority_failure(const state::ConnectionRecord& record,
                                                     std::span<const state::SessionView> sessions) {
  for (const auto& session : sessions) {
    if (session.os_session_id != record.os_session_id() ||
        session.os_session_generation != record.os_session_generation()) {
      continue;
    }
    if (!controllable(session.state) || !contains(session.available_roles, record.agent_key.role)) {
      return std::string("session_policy_changed");
    }
    for (const auto& capability : record.granted_capabilities) {
      if (!contains(session.capabilities, capability)) return std::string("session_policy_changed");
    }
    return std::nullopt;
  }
  return std::string("session_logout");
}

namespace {

// Whether a failing attempt is served by an "rc" agent that is still within
// its moment to report its attempts' end after the window's loss, and fails
// only by the permissions that loss revoked: the agent's report, or else
// the moment's end, closes it.
bool left_to_agent_report(const state::ConnectionRecord& record, std::string_view reason,
                          const std::multimap<std::string, std::string, std::less<>>& grace,
                          std::span<const state::SessionView> as_discovered) {
  if (reason != "session_policy_changed" || record.agent_key.role != "rc") return false;
  bool graced = false;
  for (auto [it, end] = grace.equal_range(record.os_session_generation()); it != end; ++it) {
    graced = graced || it->second == record.agent_instance_id;
  }
  return graced && !session_authority_failure(record, as_discovered);
}

}  // namespace

void schedule_session_convergence_checks(std::optional<async::JoinHandle<void>>& slot,
                                         const SettleTx& settle_tx, const async::Executor& ex) {
  if (slot) {
    // It stops at its next wait, before it sends anything more.
    slot->abort();
    slot.reset();
  }
  auto task = convergence_checks(settle_tx);
  slot = async::spawn(ex, std::move(task));
}

Task<Result<bool>> ServiceRuntime::reconcile_os_sessions(ControlTx control,
                                                         SessionsTx sessions_tx) {
  auto discovered = co_await host->enumerate_sessions();
  if (!discovered) co_return std::unexpected(std::move(discovered.error()));
  const bool changed = co_await reconcile_discovered_sessions(
      std::move(*discovered), std::move(control), std::move(sessions_tx));
  co_return changed;
}

Task<bool> ServiceRuntime::desktop_awaited() {
  state::CatalogSnapshot snapshot;
  {
    auto catalog = co_await sessions->lock();
    snapshot = catalog->snapshot();
  }
  bool refused = false;
  for (const auto& s : snapshot.sessions) {
    refused = refused || s.state == protocol::SessionState::unsupported;
  }
  if (refused) co_return true;
  bool lost = false;
  {
    auto w = co_await windows->lock();
    lost = w->window_generation && !w->window_agent && !w->launching;
  }
  co_return lost;
}

Task<std::optional<std::string>> ServiceRuntime::current_authority_failure(
    state::ConnectionRecord record) {
  state::CatalogSnapshot snapshot;
  {
    auto catalog = co_await sessions->lock();
    snapshot = catalog->snapshot();
  }
  co_return session_authority_failure(record, snapshot.sessions);
}

Task<void> ServiceRuntime::refresh_rc_agent_state(std::string os_session_generation,
                                                  state::AgentState fallback,
                                                  SessionsTx sessions_tx) {
  state::AgentKey key{os_session_generation, "rc"};
  auto handle = co_await agents->handle(std::move(key));
  const auto agent_state =
      handle && !handle->outbound_closed() ? state::AgentState::authenticated : fallback;
  auto catalog = co_await sessions->lock();
  if (catalog->set_agent_state(os_session_generation, agent_state)) {
    publish_snapshot(sessions_tx, catalog->snapshot());
  }
}

Task<bool> ServiceRuntime::reconcile_discovered_sessions(
    std::vector<protocol::DiscoveredSession> discovered, ControlTx control,
    SessionsTx sessions_tx) {
  // Steps 1 and 2: the lists before and after the merge.
  state::CatalogSnapshot before;
  {
    auto catalog = co_await sessions->lock();
    before = catalog->snapshot();
  }
  state::CatalogSnapshot after;
  // The sessions as discovered, before a permission status was applied.
  std::vector<state::SessionView> as_discovered;
  {
    auto catalog = co_await sessions->lock();
    if (!catalog->reconcile(std::move(discovered))) co_return false;
    after = catalog->snapshot();
    for (const auto& view : after.sessions) {
      auto entry = catalog->exact(view.os_session_id, view.os_session_generation);
      if (!entry) continue;
      if (entry->discovered_state != protocol::SessionState::unsupported) {
        entry->view.state = entry->discovered_state;
        entry->view.capabilities = entry->discovered_capabilities;
        entry->view.available_roles = entry->discovered_roles;
      }
      as_discovered.push_back(std::move(entry->view));
    }
  }

  // Step 3: generations that are gone.
  std::set<std::string, std::less<>> remaining;
  for (const auto& s : after.sessions) remaining.insert(s.os_session_generation);
  std::set<std::string, std::less<>> removed;
  for (const auto& s : before.sessions) {
    if (!remaining.contains(s.os_session_generation)) removed.insert(s.os_session_generation);
  }

  // Steps 4 and 5.
  PELM_INFO(kLogTarget, "OS session catalog changed", {"revision", after.revision},
            {"session_count", after.sessions.size()}, {"removed_generation_count", removed.size()});
  publish_snapshot(sessions_tx, after);

  // Step 6: retargets whose target is no longer authorized.
  std::vector<std::pair<PendingRetarget, std::string>> revoked_retargets;
  {
    auto retargets = co_await pending_retargets->lock();
    for (auto it = retargets->begin(); it != retargets->end();) {
      if (auto reason = session_authority_failure(it->second.target, after.sessions)) {
        revoked_retargets.emplace_back(std::move(it->second), std::move(*reason));
        it = retargets->erase(it);
      } else {
        ++it;
      }
    }
  }

  // The "rc" agents whose attempts are left to their own report.
  std::multimap<std::string, std::string, std::less<>> grace;
  {
    auto w = co_await windows->lock();
    grace.insert(w->agent_report_grace.begin(), w->agent_report_grace.end());
  }

  // Step 7: pending accepts and bound attempts.
  struct RevokedAccept {
    std::string key;
    std::string reason;
  };
  std::vector<RevokedAccept> revoked_accepts;
  {
    auto registry = co_await connections->lock();
    for (const auto& [key, record] : registry->pending_accept_records()) {
      if (auto reason = session_authority_failure(record, after.sessions)) {
        revoked_accepts.push_back(RevokedAccept{key, std::move(*reason)});
      }
    }
  }
  struct RevokedAttempt {
    state::ConnectionRecord record;
    std::string attempt;
    std::string reason;
  };
  std::vector<RevokedAttempt> revoked_attempts;
  {
    auto registry = co_await connections->lock();
    for (auto& record : registry->all()) {
      if (!record.communication_attempt_id) continue;
      if (auto reason = session_authority_failure(record, after.sessions)) {
        if (left_to_agent_report(record, *reason, grace, as_discovered)) continue;
        std::string attempt = *record.communication_attempt_id;
        revoked_attempts.push_back(
            RevokedAttempt{std::move(record), std::move(attempt), std::move(*reason)});
      }
    }
  }

  // Step 9: the backend and the agents, one item at a time, each bounded;
  // before the agents of removed generations end, which may take an
  // agent's whole exit time: a session that ended stops being shown at
  // once, its attempts closed and their agents told to stop.
  std::vector<std::string> errors;
  for (auto& [retarget, reason] : revoked_retargets) {
    auto notice =
        fail_close_retarget(std::move(retarget), reason, std::string(kNoLongerAuthorizes), control);
    auto bounded = co_await async::timeout(kNoticeLimit, std::move(notice));
    if (!bounded) {
      errors.push_back("pending retarget: notification timed out");
    } else if (!*bounded) {
      errors.push_back("pending retarget: " + bounded->error().to_string());
    }
  }
  for (auto& revoked : revoked_accepts) {
    auto notice = reject_pending_accept(revoked.key, revoked.reason,
                                        std::string(kNoLongerAuthorizes), control);
    auto bounded = co_await async::timeout(kNoticeLimit, std::move(notice));
    if (!bounded) {
      errors.push_back("pending connection " + revoked.key + ": notification timed out");
    } else if (!*bounded) {
      errors.push_back("pending connection " + revoked.key + ": " + bounded->error().to_string());
    }
  }
  for (auto& revoked : revoked_attempts) {
    const std::string prefix =
        "connection " + revoked.record.service_connection_id + " attempt " + revoked.attempt + ": ";
    auto notice =
        close_attempt(std::move(revoked.record), revoked.attempt, revoked.reason, control);
    auto bounded = co_await async::timeout(kNoticeLimit, std::move(notice));
    if (!bounded) {
      errors.push_back(prefix + "notification timed out");
    } else if (!*bounded) {
      errors.push_back(prefix + bounded->error().to_string());
    }
  }

  // Step 8: the agents of removed generations.
  for (const auto& generation : removed) {
    std::vector<state::AgentReservation> reservations;
    std::vector<state::AgentHandle> handles;
    {
      auto tables = co_await agents->lock();
      for (auto it = tables->pending.begin(); it != tables->pending.end();) {
        if (it->first.os_session_generation == generation) {
          reservations.push_back(std::move(it->second));
          it = tables->pending.erase(it);
        } else {
          ++it;
        }
      }
      for (auto it = tables->live.begin(); it != tables->live.end();) {
        if (it->first.os_session_generation == generation) {
          handles.push_back(std::move(it->second));
          it = tables->live.erase(it);
        } else {
          ++it;
        }
      }
    }
    agents->notify_changed();
    for (const auto& reservation : reservations) {
      if (!reservation.launched_pid) continue;
      auto ended = co_await terminate_agent_process(*reservation.launched_pid);
      if (!ended) {
        PELM_WARN(kLogTarget,
                  "failed to terminate bootstrapping agent for a revoked OS session generation",
                  {"agent_instance_id", reservation.agent_instance_id},
                  {"error", log::display(ended.error())});
      }
    }
    for (const auto& handle : handles) {
      auto ended = co_await terminate_agent_process(handle.pid);
      if (!ended) {
        PELM_WARN(kLogTarget, "failed to terminate agent for a revoked OS session generation",
                  {"agent_instance_id", handle.agent_instance_id},
                  {"error", log::display(ended.error())});
      }
    }
  }

  // Step 10.
  if (!errors.empty()) {
    PELM_WARN(kLogTarget,
              "local session revocation completed, but backend close notifications failed",
              {"error_count", errors.size()}, {"errors", log::display(text_list(errors))});
  }
  co_return true;
}

}  // namespace pelm_service::runtime
