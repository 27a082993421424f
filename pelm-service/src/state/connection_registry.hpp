// The service's table of accepted service connections, and of the accept
// requests sent to the backend and not yet answered.
//
// It decides whether an attempt may bind, whether a lease renewal is current
// and whether an accept answer belongs to the request that was sent. A plain
// table: the runtime owns it behind an asynchronous mutex and calls every
// operation with it held; results are copies, so the lock can be released
// before any network or IPC work.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "pelm-base/src/expected.hpp"
#include "pelm-service/src/state/agent_key.hpp"
#include "pelm-service/src/state/clipboard_policy.hpp"
#include "pelm-service/src/state/session_catalog.hpp"

namespace pelm_service::state {

using Instant = std::chrono::steady_clock::time_point;
using Duration = std::chrono::steady_clock::duration;

// The quick (attended) part of a connection.
struct QuickPeer {
  std::string operator_id;
  std::string operator_name;
  std::string tenant_name;
  bool admitted = false;  // the current attempt passed the quick gate

  friend bool operator==(const QuickPeer&, const QuickPeer&) = default;
};

struct ConnectionRecord {
  std::string service_connection_id;  // the registry's key
  SessionEntry session;               // the target session as the catalog held it
  AgentKey agent_key;                 // the serving agent's key
  std::string agent_instance_id;
  std::string selected_codec;
  std::vector<std::string> granted_capabilities;
  ClipboardPolicy clipboard_policy;
  std::optional<std::string> communication_attempt_id;
  std::optional<std::string> communication_channel_id;
  std::optional<std::string> backend_epoch;
  std::optional<QuickPeer> quick;
  std::optional<Instant> lease_deadline;
  std::uint64_t lease_generation = 0;

  const std::string& os_session_id() const { return session.view.os_session_id; }
  const std::string& os_session_generation() const { return session.view.os_session_generation; }

  friend bool operator==(const ConnectionRecord&, const ConnectionRecord&) = default;
};

class ConnectionError {
 public:
  enum class Code : std::uint8_t {
    connection_exists,
    missing_connection,
    attempt_mismatch,
    stale_lease,
    accept_pending,
    missing_accept,
    accept_mismatch,
  };

  constexpr ConnectionError(Code code) : code_(code) {}  // NOLINT(google-explicit-constructor)
  constexpr Code code() const { return code_; }
  std::string to_string() const;

  friend bool operator==(const ConnectionError&, const ConnectionError&) = default;

 private:
  Code code_;
};

// Lets the tables be searched by string_view without a copy.
struct TransparentStringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const noexcept {
    return std::hash<std::string_view>{}(text);
  }
};

template <class V>
using StringMap = std::unordered_map<std::string, V, TransparentStringHash, std::equal_to<>>;

template <class T>
using ConnectionResult = std::expected<T, ConnectionError>;

class ConnectionRegistry {
 public:
  using ClockFn = std::function<Instant()>;

  // Reads the monotonic clock for lease deadlines.
  ConnectionRegistry();
  // The same with another clock (tests).
  explicit ConnectionRegistry(ClockFn clock);

  ConnectionResult<void> insert(ConnectionRecord record);
  // Read access to the stored record, valid while the lock is held.
  const ConnectionRecord* get(std::string_view service_connection_id) const;
  // Write access; the runtime uses it only to mark the quick part admitted.
  ConnectionRecord* get_mut(std::string_view service_connection_id);
  // Also forgets every pending accept that points to the record.
  std::optional<ConnectionRecord> remove(std::string_view service_connection_id);
  // Puts `record` in place of the stored one with the same id; the old one
  // comes back. Pending accepts are untouched.
  ConnectionResult<ConnectionRecord> replace(ConnectionRecord record);
  // Forgets every pending accept, then removes and returns every record.
  std::vector<ConnectionRecord> drain();
  std::vector<ConnectionRecord> all() const;
  std::vector<ConnectionRecord> for_agent_instance(std::string_view agent_instance_id) const;

  ConnectionResult<ConnectionRecord> bind_attempt(
      std::string_view service_connection_id, std::string communication_attempt_id,
      std::string_view agent_instance_id, std::string_view os_session_generation,
      std::optional<std::string> communication_channel_id, std::string backend_epoch,
      std::uint64_t lease_generation, Duration lease_validity);
  ConnectionResult<ConnectionRecord> update_lease(std::string_view service_connection_id,
                                                  std::string_view backend_epoch,
                                                  std::uint64_t lease_generation,
                                                  Duration lease_validity);
  // The record as it was before clearing.
  ConnectionResult<ConnectionRecord> clear_attempt(
      std::string_view service_connection_id,
      const std::optional<std::string>& expected_communication_attempt_id);

  ConnectionResult<void> insert_pending_accept(std::string accept_key, ConnectionRecord record);
  ConnectionResult<ConnectionRecord> confirm_accept(std::string_view accept_key,
                                                    std::string_view answered_connection_id);
  ConnectionResult<ConnectionRecord> reject_accept(std::string_view accept_key);
  std::vector<std::pair<std::string, ConnectionRecord>> pending_accept_records() const;

 private:
  Instant deadline_after(Duration validity) const;

  ClockFn clock_;
  StringMap<ConnectionRecord> records_;
  StringMap<std::string> pending_accepts_;
};

}  // namespace pelm_service::state
