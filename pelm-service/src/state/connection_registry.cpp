#include "pelm-service/src/state/connection_registry.hpp"

namespace pelm_service::state {

std::string ConnectionError::to_string() const {
  switch (code_) {
    case Code::connection_exists:
      return "service connection already exists";
    case Code::missing_connection:
      return "unknown service connection";
    case Code::attempt_mismatch:
      return "communication attempt identity mismatch";
    case Code::stale_lease:
      return "stale control lease";
    case Code::accept_pending:
      return "accept request is already pending";
    case Code::missing_accept:
      return "unknown accept request";
    case Code::accept_mismatch:
      return "accept response identity mismatch";
  }
  return "unknown service connection";
}

namespace {
using Code = ConnectionError::Code;
}  // namespace

ConnectionRegistry::ConnectionRegistry() : ConnectionRegistry(&std::chrono::steady_clock::now) {}

ConnectionRegistry::ConnectionRegistry(ClockFn clock) : clock_(std::move(clock)) {}

Instant ConnectionRegistry::deadline_after(Duration validity) const {
  const Instant now = clock_();
  // A validity past the clock's range would overflow; such a lease simply
  // never runs out.
  if (validity > Instant::max() - now) return Instant::max();
  return now + validity;
}

ConnectionResult<void> ConnectionRegistry::insert(ConnectionRecord record) {
  if (records_.contains(record.service_connection_id)) {
    return std::unexpected(Code::connection_exists);
  }
  std::string key = record.service_connection_id;
  records_.emplace(std::move(key), std::move(record));
  return {};
}

const ConnectionRecord* ConnectionRegistry::get(std::string_view service_connection_id) const {
  const auto it = records_.find(service_connection_id);
  return it == records_.end() ? nullptr : &it->second;
}

ConnectionRecord* ConnectionRegistry::get_mut(std::string_view service_connection_id) {
  const auto it = records_.find(service_connection_id);
  return it == records_.end() ? nullptr : &it->second;
}

std::optional<ConnectionRecord> ConnectionRegistry::remove(std::string_view service_connection_id) {
  const auto it = records_.find(service_connection_id);
  if (it == records_.end()) return std::nullopt;
  std::erase_if(pending_accepts_, [service_connection_id](const auto& pending) {
    return pending.second == service_connection_id;
  });
  ConnectionRecord removed = std::move(it->second);
  records_.erase(it);
  return removed;
}

ConnectionResult<ConnectionRecord> ConnectionRegistry::replace(ConnectionRecord record) {
  const auto it = records_.find(record.service_connection_id);
  if (it == records_.end()) return std::unexpected(Code::missing_connection);
  ConnectionRecord old = std::move(it->second);
  it->second = std::move(record);
  return old;
}

std::vector<ConnectionRecord> ConnectionRegistry::drain() {
  pending_accepts_.clear();
  std::vector<ConnectionRecord> out;
  out.reserve(records_.size());
  for (auto& [id, record] : records_) out.push_back(std::move(record));
  records_.clear();
  return out;
}

std::vector<ConnectionRecord> ConnectionRegistry::all() const {
  std::vector<ConnectionRecord> out;
  out.reserve(records_.size());
  for (const auto& [id, record] : records_) out.push_back(record);
  return out;
}

std::vector<ConnectionRecord> ConnectionRegistry::for_agent_instance(
    std::string_view agent_instance_id) const {
  std::vector<ConnectionRecord> out;
  for (const auto& [id, record] : records_) {
    if (record.agent_instance_id == agent_instance_id) out.push_back(record);
  }
  return out;
}

ConnectionResult<ConnectionRecord> ConnectionRegistry::bind_attempt(
    std::string_view service_connection_id, std::string communication_attempt_id,
    std::string_view agent_instance_id, std::string_view os_session_generation,
    std::optional<std::string> communication_channel_id, std::string backend_epoch,
    std::uint64_t lease_generation, Duration lease_validity) {
  ConnectionRecord* record = get_mut(service_connection_id);
  if (record == nullptr) return std::unexpected(Code::missing_connection);
  if (record->agent_instance_id != agent_instance_id ||
      record->os_session_generation() != os_session_generation ||
      record->communication_attempt_id.has_value()) {
    return std::unexpected(Code::attempt_mismatch);
  }
  record->communication_attempt_id = std::move(communication_attempt_id);
  record->communication_channel_id = std::move(communication_channel_id);
  record->backend_epoch = std::move(backend_epoch);
  record->lease_generation = lease_generation;
  record->lease_deadline = deadline_after(lease_validity);
  return *record;
}

ConnectionResult<ConnectionRecord> ConnectionRegistry::update_lease(
    std::string_view service_connection_id, std::string_view backend_epoch,
    std::uint64_t lease_generation, Duration lease_validity) {
  ConnectionRecord* record = get_mut(service_connection_id);
  if (record == nullptr) return std::unexpected(Code::missing_connection);
  const bool stale = !record->backend_epoch.has_value() ||
                     *record->backend_epoch != backend_epoch ||
                     lease_generation <= record->lease_generation ||
                     (record->lease_deadline.has_value() && clock_() >= *record->lease_deadline);
  if (stale) return std::unexpected(Code::stale_lease);
  record->lease_generation = lease_generation;
  record->lease_deadline = deadline_after(lease_validity);
  return *record;
}

ConnectionResult<ConnectionRecord> ConnectionRegistry::clear_attempt(
    std::string_view service_connection_id,
    const std::optional<std::string>& expected_communication_attempt_id) {
  ConnectionRecord* record = get_mut(service_connection_id);
  if (record == nullptr) return std::unexpected(Code::missing_connection);
  if (expected_communication_attempt_id.has_value() &&
      record->communication_attempt_id != expected_communication_attempt_id) {
    return std::unexpected(Code::attempt_mismatch);
  }
  ConnectionRecord before = *record;
  record->communication_attempt_id.reset();
  record->communication_channel_id.reset();
  if (record->quick.has_value()) record->quick->admitted = false;
  return before;
}

ConnectionResult<void> ConnectionRegistry::insert_pending_accept(std::string accept_key,
                                                                 ConnectionRecord record) {
  if (pending_accepts_.contains(accept_key)) return std::unexpected(Code::accept_pending);
  std::string id = record.service_connection_id;
  if (auto inserted = insert(std::move(record)); !inserted) return inserted;
  pending_accepts_.emplace(std::move(accept_key), std::move(id));
  return {};
}

ConnectionResult<ConnectionRecord> ConnectionRegistry::confirm_accept(
    std::string_view accept_key, std::string_view answered_connection_id) {
  const auto pending = pending_accepts_.find(accept_key);
  if (pending == pending_accepts_.end()) return std::unexpected(Code::missing_accept);
  if (pending->second != answered_connection_id) return std::unexpected(Code::accept_mismatch);
  pending_accepts_.erase(pending);
  const ConnectionRecord* record = get(answered_connection_id);
  if (record == nullptr) return std::unexpected(Code::missing_connection);
  return *record;
}

ConnectionResult<ConnectionRecord> ConnectionRegistry::reject_accept(std::string_view accept_key) {
  const auto pending = pending_accepts_.find(accept_key);
  if (pending == pending_accepts_.end()) return std::unexpected(Code::missing_accept);
  const std::string id = pending->second;
  // A pending accept always names a stored record; should it not, the
  // pending accept must still go.
  pending_accepts_.erase(pending);
  auto removed = remove(id);
  if (!removed) return std::unexpected(Code::missing_connection);
  return std::move(*removed);
}

std::vector<std::pair<std::string, ConnectionRecord>> ConnectionRegistry::pending_accept_records()
    const {
  std::vector<std::pair<std::string, ConnectionRecord>> out;
  for (const auto& [key, id] : pending_accepts_) {
    if (const ConnectionRecord* record = get(id)) out.emplace_back(key, *record);
  }
  return out;
}

}  // namespace pelm_service::state
