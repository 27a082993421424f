// What the backend side tells the service runtime: one BackendEvent per piece
// of news, on one bounded queue (capacity 128) that the runtime drains.
//
// The payload records of the events socket are read here from their JSON
// values (an object by key, or an array by position; unknown keys skipped; a
// key repeated in one object keeps its last value; a field under its name and
// its alias at once is refused; an absent optional field takes its default, a
// present one of the wrong type fails the record).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "pelm-base/src/async/channel.hpp"
#include "pelm-base/src/json/record.hpp"
#include "pelm-base/src/secret/secret.hpp"
#include "pelm-service/src/protocol/agent_role.hpp"
#include "pelm-service/src/rest/telemetry_policy.hpp"

namespace pelm_service::rest {
class BackendRest;
}

namespace pelm_service::backend {

namespace json = pelm_base::json;

inline constexpr std::size_t kInboundQueueCapacity = 128;

// -- payload records --------------------------------------------------------------------

struct QuickPeer {
  std::string operator_name;
  std::string tenant_name;
};

// "service_connection_requested" and "service_connection_retarget_requested".
struct ServiceConnectionRequested {
  std::string service_connection_id;
  std::string operator_id;
  std::string os_session_id;          // alias "target_session_id"
  std::string os_session_generation;  // alias "target_session_generation"; a string here
  std::string preferred_codec = protocol::default_codec();
  std::vector<std::string> requested_capabilities;
  protocol::AgentRole requested_role = protocol::default_role();
  std::optional<QuickPeer> quick;
};

// "service_connection_lease".
struct ServiceConnectionLease {
  std::string service_connection_id;
  std::string backend_epoch;
  std::uint64_t lease_generation = 0;
  std::uint64_t lease_valid_for_ms = 0;
  std::uint64_t renew_after_ms = 0;
};

// "communication_attempt_closed" and "service_connection_closed".
struct AttemptClosedEvent {
  std::string service_connection_id;
  std::optional<std::string> communication_attempt_id;
  std::string reason;
};

// "rmm_query": kind, params and context are judged by the RMM supervisor.
struct RmmQueryEvent {
  std::string query_id;
  std::string kind;
  json::Value params;                  // null when absent
  std::optional<json::Value> context;  // absent or null: none
  std::optional<std::string> origin;
};

// "rmm_stream_requested".
struct RmmStreamRequestedEvent {
  std::string stream_id;
  std::string communication_channel_id;
  pelm_base::secret::SecretString ticket;
  std::string kind;
  json::Value params;
  std::optional<json::Value> context;
};

// "service_update_available": three texts, judged by the updater.
struct UpdateOffer {
  std::string version;
  std::string url;
  std::string sha256;
};

// "device_join_requested".
struct DeviceJoinRequestedEvent {
  std::string request_id;
  std::string tenant_name;
  std::string operator_name;
  std::string expires_at;
};

// "service_policy_changed".
struct ServicePolicyChangedEvent {
  std::optional<rest::TelemetryPolicy> telemetry;
};

json::ReadResult read_value(const json::Value& v, QuickPeer& out);
json::ReadResult read_value(const json::Value& v, ServiceConnectionRequested& out);
json::ReadResult read_value(const json::Value& v, ServiceConnectionLease& out);
json::ReadResult read_value(const json::Value& v, AttemptClosedEvent& out);
json::ReadResult read_value(const json::Value& v, RmmQueryEvent& out);
json::ReadResult read_value(const json::Value& v, RmmStreamRequestedEvent& out);
json::ReadResult read_value(const json::Value& v, UpdateOffer& out);
json::ReadResult read_value(const json::Value& v, DeviceJoinRequestedEvent& out);
json::ReadResult read_value(const json::Value& v, ServicePolicyChangedEvent& out);

// -- the queue item -----------------------------------------------------------------------

struct BackendEvent {
  // The backend session's events socket is attached.
  struct Online {};
  // The backend session ended or could not start.
  struct Offline {};
  // Right after Online: the session's REST handle and what it registered.
  // `generation` numbers the announced sessions of the backend task; a loss
  // signal whose generation is not above it belongs to an older session.
  struct Registered {
    std::shared_ptr<const rest::BackendRest> rest;
    std::optional<rest::TelemetryPolicy> telemetry;
    std::string service_id;
    std::string backend_epoch;
    std::uint64_t generation = 0;
  };
  struct ConnectionRequested {
    ServiceConnectionRequested request;
  };
  struct RetargetRequested {
    ServiceConnectionRequested request;
  };
  struct ConnectionLease {
    ServiceConnectionLease lease;
  };
  struct AttemptClosed {
    AttemptClosedEvent event;
  };
  struct ConnectionClosed {
    AttemptClosedEvent event;
  };
  struct RmmQuery {
    RmmQueryEvent event;
  };
  struct RmmStreamRequested {
    RmmStreamRequestedEvent event;
  };
  struct PolicyChanged {
    ServicePolicyChangedEvent event;
  };
  struct UpdateAvailable {
    UpdateOffer offer;
  };
  struct JoinRequested {
    DeviceJoinRequestedEvent event;
  };
  // The installed machine service took this device over.
  struct HandedOver {};

  using Variant =
      std::variant<Online, Offline, Registered, ConnectionRequested, RetargetRequested,
                   ConnectionLease, AttemptClosed, ConnectionClosed, RmmQuery, RmmStreamRequested,
                   PolicyChanged, UpdateAvailable, JoinRequested, HandedOver>;
  Variant v;

  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&v);
  }
  template <class T>
  T* get_if() {
    return std::get_if<T>(&v);
  }
  // "Online", "ConnectionRequested", ... (for logs and tests).
  std::string_view name() const;
};

using EventSender = pelm_base::async::Sender<BackendEvent>;
using EventReceiver = pelm_base::async::Receiver<BackendEvent>;

// Why an offer to the queue failed; the event is dropped.
class QueueError {
 public:
  enum class Kind { Closed, Full };
  explicit QueueError(Kind kind) : kind_(kind) {}
  Kind kind() const { return kind_; }
  // "backend event queue is closed" (the runtime is gone: a broken pipe),
  // "backend event queue reached its bounded capacity" (would block).
  std::string_view to_string() const;

 private:
  Kind kind_;
};

// Offers the event without waiting.
std::expected<void, QueueError> queue_inbound_event(EventSender& tx, BackendEvent event);

// Reads `payload` (consumed) as the record of the event type `type` and wraps
// it in its variant. Unknown types are not passed here. On failure logs WARN
// "ignoring malformed backend event payload" (message_type, error) and gives
// none.
std::optional<BackendEvent> decode_payload(std::string_view type, json::Value payload);

// The ten event types, in the order of their variants.
inline constexpr std::string_view kEventTypes[] = {
    "service_connection_requested", "service_connection_retarget_requested",
    "service_connection_lease",     "communication_attempt_closed",
    "service_connection_closed",    "rmm_query",
    "rmm_stream_requested",         "service_policy_changed",
    "service_update_available",     "device_join_requested",
};
bool is_event_type(std::string_view type);

}  // namespace pelm_service::backend
