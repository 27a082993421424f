#include "pelm-service/src/state/agent_registry.hpp"

#include "linux-host/facilities/proc_sys/peer_facts.hpp"
#include "pelm-base/src/async/time.hpp"
#include "pelm-base/src/uuid/uuid.hpp"

namespace pelm_service::state {

std::shared_ptr<AgentRegistry> AgentRegistry::create() {
  return std::shared_ptr<AgentRegistry>(new AgentRegistry());
}

Task<std::optional<AgentReservation>> AgentRegistry::pending_for_instance(
    std::string agent_instance_id) {
  auto g = co_await tables_.lock();
  const auto now = Clock::now();
  for (const auto& [key, r] : g->pending) {
    if (r.agent_instance_id == agent_instance_id && !r.expired_at(now)) co_return r;
  }
  co_return std::nullopt;
}

std::uint64_t launched_process_start(std::int32_t pid) {
  if (pid <= 0) return 0;
  auto started = linux_host::peer::process_start_time(static_cast<pid_t>(pid));
  return started ? *started : 0;
}

bool same_launched_process(const std::optional<std::uint64_t>& recorded,
                           const std::optional<std::uint64_t>& peer) {
  if (!recorded) return true;
  return *recorded != 0 && peer && *peer == *recorded;
}

Task<std::expected<void, RegistryError>> AgentRegistry::commit_launched_pid(
    std::string agent_instance_id, std::int32_t pid) {
  {
    auto g = co_await tables_.lock();
    AgentReservation* found = nullptr;
    for (auto& [key, r] : g->pending) {
      if (r.agent_instance_id == agent_instance_id) {
        found = &r;
        break;
      }
    }
    if (found == nullptr) co_return std::unexpected(RegistryError::Code::missing_agent);
    // A second PID never replaces the first: the listener admits the
    // process the reservation names, so a refused commit must leave it
    // naming the one that was proven first.
    if (found->launched_pid) co_return std::unexpected(RegistryError::Code::reservation_conflict);
    found->launched_pid = pid;
    found->launched_start_time = launched_process_start(pid);
  }
  changed_.notify_waiters();
  co_return std::expected<void, RegistryError>{};
}

Task<std::optional<AgentHandle>> AgentRegistry::handle(AgentKey key) {
  auto g = co_await tables_.lock();
  auto it = g->live.find(key);
  if (it == g->live.end()) co_return std::nullopt;
  co_return it->second;
}

Task<std::optional<AgentHandle>> AgentRegistry::handle_for_instance(AgentKey key,
                                                                    std::string agent_instance_id) {
  auto g = co_await tables_.lock();
  auto it = g->live.find(key);
  if (it == g->live.end() || it->second.agent_instance_id != agent_instance_id) {
    co_return std::nullopt;
  }
  co_return it->second;
}

Task<std::vector<AgentHandle>> AgentRegistry::handles() {
  auto g = co_await tables_.lock();
  std::vector<AgentHandle> out;
  out.reserve(g->live.size());
  for (const auto& [key, h] : g->live) out.push_back(h);
  co_return out;
}

Task<std::optional<AgentHandle>> AgentRegistry::wait_for_handle(AgentKey key,
                                                                Clock::duration limit) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    auto ticket = changed_.ticket();
    if (auto h = co_await handle(key)) co_return h;
    if (Clock::now() >= deadline) co_return std::nullopt;
    auto r = co_await pelm_base::async::timeout_at(deadline, ticket.wait());
    if (!r) co_return std::nullopt;
  }
}

Task<Reserved> AgentRegistry::reserve(AgentKey key, AgentLaunchDetails details,
                                      Clock::duration limit) {
  bool changed = false;
  Reserved out;
  {
    auto g = co_await tables_.lock();
    if (auto it = g->live.find(key); it != g->live.end()) {
      if (!it->second.outbound_closed()) {
        out.kind = Reserved::Kind::live;
        out.handle = it->second;
        co_return out;
      }
      out.stale = std::move(it->second);
      g->live.erase(it);
      changed = true;
    }
    if (auto it = g->pending.find(key); it != g->pending.end()) {
      out.kind = Reserved::Kind::pending;
      out.reservation = it->second;
    } else {
      AgentReservation r;
      r.os_session_generation = key.os_session_generation;
      r.role = protocol::AgentRole(key.role);
      r.agent_instance_id = pelm_base::uuid::random_uuid_v4();
      r.os_session_id = std::move(details.os_session_id);
      r.expected_executable = std::move(details.expected_executable);
      r.target_os_session = details.target_os_session;
      r.target_uid = details.target_uid;
      r.deadline = Clock::now() + limit;
      r.login_window = details.login_window;
      g->pending.insert_or_assign(key, r);
      out.reservation = std::move(r);
      changed = true;
    }
  }
  if (changed) changed_.notify_waiters();
  co_return out;
}

Task<std::pair<std::optional<AgentReservation>, std::optional<AgentHandle>>>
AgentRegistry::remove_key(AgentKey key) {
  std::pair<std::optional<AgentReservation>, std::optional<AgentHandle>> out;
  {
    auto g = co_await tables_.lock();
    if (auto it = g->pending.find(key); it != g->pending.end()) {
      out.first = std::move(it->second);
      g->pending.erase(it);
    }
    if (auto it = g->live.find(key); it != g->live.end()) {
      out.second = std::move(it->second);
      g->live.erase(it);
    }
  }
  if (out.first || out.second) changed_.notify_waiters();
  co_return out;
}

Task<std::optional<AgentReservation>> AgentRegistry::cancel_reservation(
    std::string agent_instance_id) {
  std::optional<AgentReservation> out;
  {
    auto g = co_await tables_.lock();
    for (auto it = g->pending.begin(); it != g->pending.end(); ++it) {
      if (it->second.agent_instance_id == agent_instance_id) {
        out = std::move(it->second);
        g->pending.erase(it);
        break;
      }
    }
  }
  changed_.notify_waiters();
  co_return out;
}

Task<void> AgentRegistry::insert_reservation(AgentReservation reservation) {
  {
    auto g = co_await tables_.lock();
    AgentKey key = reservation.key();
    g->pending.insert_or_assign(std::move(key), std::move(reservation));
  }
  changed_.notify_waiters();
}

}  // namespace pelm_service::state
