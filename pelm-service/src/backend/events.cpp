#include "pelm-service/src/backend/events.hpp"

#include <algorithm>

#include "pelm-base/src/log/log.hpp"

namespace pelm_service::backend {

namespace {

constexpr std::string_view kTarget = "pelm_service::backend";

json::RecordShape shape(std::string_view expecting) {
  return json::RecordShape{.expecting = expecting, .duplicates = json::DuplicateKeys::last_wins};
}

// Where a JSON-valued field stands in the payload, so that an owner of the
// payload can move it out instead of copying it.
struct ValueSlot {
  const json::Value* at = nullptr;
  auto reader() {
    return [this](const json::Value& v) -> json::ReadResult {
      at = &v;
      return {};
    };
  }
  json::Value take(bool move) const {
    if (at == nullptr) return json::Value();
    // The payload is owned by the caller that asked for the move and is
    // dropped right after the record is read.
    if (move) return std::move(const_cast<json::Value&>(*at));
    return *at;
  }
};

json::ReadResult read_query(const json::Value& v, RmmQueryEvent& out, bool move) {
  RmmQueryEvent e;
  ValueSlot params;
  ValueSlot context;
  auto r = json::read_record(v, shape("struct RmmQueryEvent"), [&](json::RecordReader& rr) {
    rr.required("query_id", e.query_id);
    rr.required("kind", e.kind);
    rr.optional_with("params", params.reader());
    rr.optional_with("context", context.reader());
    rr.optional("origin", e.origin);
  });
  if (!r) return r;
  e.params = params.take(move);
  if (context.at != nullptr && !context.at->is_null()) e.context = context.take(move);
  out = std::move(e);
  return {};
}

json::ReadResult read_stream(const json::Value& v, RmmStreamRequestedEvent& out, bool move) {
  RmmStreamRequestedEvent e;
  ValueSlot params;
  ValueSlot context;
  auto r =
      json::read_record(v, shape("struct RmmStreamRequestedEvent"), [&](json::RecordReader& rr) {
        rr.required("stream_id", e.stream_id);
        rr.required("communication_channel_id", e.communication_channel_id);
        rr.required("ticket", e.ticket);
        rr.required("kind", e.kind);
        rr.optional_with("params", params.reader());
        rr.optional_with("context", context.reader());
      });
  if (!r) return r;
  e.params = params.take(move);
  if (context.at != nullptr && !context.at->is_null()) e.context = context.take(move);
  out = std::move(e);
  return {};
}

template <class Record>
std::expected<Record, json::Error> read_as(const json::Value& v) {
  Record record{};
  auto r = read_value(v, record);
  if (!r) return std::unexpected(std::move(r.error()));
  return record;
}

}  // namespace

json::ReadResult read_value(const json::Value& v, QuickPeer& out) {
  QuickPeer q;
  auto r = json::read_record(v, shape("struct QuickPeer"), [&](json::RecordReader& rr) {
    rr.optional("operator_name", q.operator_name);
    rr.optional("tenant_name", q.tenant_name);
  });
  if (r) out = std::move(q);
  return r;
}

json::ReadResult read_value(const json::Value& v, ServiceConnectionRequested& out) {
  ServiceConnectionRequested s;
  auto r =
      json::read_record(v, shape("struct ServiceConnectionRequested"), [&](json::RecordReader& rr) {
        rr.required("service_connection_id", s.service_connection_id);
        rr.optional("operator_id", s.operator_id);
        rr.optional(json::Key("os_session_id", "target_session_id"), s.os_session_id);
        rr.optional(json::Key("os_session_generation", "target_session_generation"),
                    s.os_session_generation);
        rr.optional("preferred_codec", s.preferred_codec);
        rr.optional("requested_capabilities", s.requested_capabilities);
        rr.optional("requested_role", s.requested_role);
        rr.optional("quick", s.quick);
      });
  if (r) out = std::move(s);
  return r;
}

json::ReadResult read_value(const json::Value& v, ServiceConnectionLease& out) {
  ServiceConnectionLease l;
  auto r =
      json::read_record(v, shape("struct ServiceConnectionLease"), [&](json::RecordReader& rr) {
        rr.required("service_connection_id", l.service_connection_id);
        rr.required("backend_epoch", l.backend_epoch);
        rr.required("lease_generation", l.lease_generation);
        rr.required("lease_valid_for_ms", l.lease_valid_for_ms);
        rr.optional("renew_after_ms", l.renew_after_ms);
      });
  if (r) out = std::move(l);
  return r;
}

json::ReadResult read_value(const json::Value& v, AttemptClosedEvent& out) {
  AttemptClosedEvent e;
  auto r = json::read_record(v, shape("struct AttemptClosedEvent"), [&](json::RecordReader& rr) {
    rr.required("service_connection_id", e.service_connection_id);
    rr.optional("communication_attempt_id", e.communication_attempt_id);
    rr.optional("reason", e.reason);
  });
  if (r) out = std::move(e);
  return r;
}

json::ReadResult read_value(const json::Value& v, RmmQueryEvent& out) {
  return read_query(v, out, false);
}

json::ReadResult read_value(const json::Value& v, RmmStreamRequestedEvent& out) {
  return read_stream(v, out, false);
}

json::ReadResult read_value(const json::Value& v, UpdateOffer& out) {
  UpdateOffer o;
  auto r = json::read_record(v, shape("struct UpdateOffer"), [&](json::RecordReader& rr) {
    rr.required("version", o.version);
    rr.required("url", o.url);
    rr.required("sha256", o.sha256);
  });
  if (r) out = std::move(o);
  return r;
}

json::ReadResult read_value(const json::Value& v, DeviceJoinRequestedEvent& out) {
  DeviceJoinRequestedEvent e;
  auto r =
      json::read_record(v, shape("struct DeviceJoinRequestedEvent"), [&](json::RecordReader& rr) {
        rr.required("request_id", e.request_id);
        rr.optional("tenant_name", e.tenant_name);
        rr.optional("operator_name", e.operator_name);
        rr.optional("expires_at", e.expires_at);
      });
  if (r) out = std::move(e);
  return r;
}

json::ReadResult read_value(const json::Value& v, ServicePolicyChangedEvent& out) {
  ServicePolicyChangedEvent e;
  auto r =
      json::read_record(v, shape("struct ServicePolicyChangedEvent"), [&](json::RecordReader& rr) {
        rr.optional_with("telemetry", [&](const json::Value& t) {
          return rest::read_backend_policy(t, e.telemetry);
        });
      });
  if (r) out = std::move(e);
  return r;
}

std::string_view BackendEvent::name() const {
  static constexpr std::string_view kNames[] = {"Online",
                                                "Offline",
                                                "Registered",
                                                "ConnectionRequested",
                                                "RetargetRequested",
                                                "ConnectionLease",
                                                "AttemptClosed",
                                                "ConnectionClosed",
                                                "RmmQuery",
                                                "RmmStreamRequested",
                                                "PolicyChanged",
                                                "UpdateAvailable",
                                                "JoinRequested",
                                                "HandedOver"};
  return kNames[v.index()];
}

std::string_view QueueError::to_string() const {
  return kind_ == Kind::Closed ? "backend event queue is closed"
                               : "backend event queue reached its bounded capacity";
}

std::expected<void, QueueError> queue_inbound_event(EventSender& tx, BackendEvent event) {
  auto r = tx.try_send(std::move(event));
  if (r) return {};
  return std::unexpected(
      QueueError(r.error().is_closed() ? QueueError::Kind::Closed : QueueError::Kind::Full));
}

bool is_event_type(std::string_view type) {
  return std::find(std::begin(kEventTypes), std::end(kEventTypes), type) != std::end(kEventTypes);
}

std::optional<BackendEvent> decode_payload(std::string_view type, json::Value payload) {
  std::expected<BackendEvent, json::Error> decoded = std::unexpected(json::Error{});
  auto wrap = [&](auto record, auto make) -> std::expected<BackendEvent, json::Error> {
    if (!record) return std::unexpected(std::move(record.error()));
    return BackendEvent{make(std::move(*record))};
  };
  using E = BackendEvent;
  if (type == "service_connection_requested") {
    decoded = wrap(read_as<ServiceConnectionRequested>(payload),
                   [](auto r) { return E::ConnectionRequested{std::move(r)}; });
  } else if (type == "service_connection_retarget_requested") {
    decoded = wrap(read_as<ServiceConnectionRequested>(payload),
                   [](auto r) { return E::RetargetRequested{std::move(r)}; });
  } else if (type == "service_connection_lease") {
    decoded = wrap(read_as<ServiceConnectionLease>(payload),
                   [](auto r) { return E::ConnectionLease{std::move(r)}; });
  } else if (type == "communication_attempt_closed") {
    decoded = wrap(read_as<AttemptClosedEvent>(payload),
                   [](auto r) { return E::AttemptClosed{std::move(r)}; });
  } else if (type == "service_connection_closed") {
    decoded = wrap(read_as<AttemptClosedEvent>(payload),
                   [](auto r) { return E::ConnectionClosed{std::move(r)}; });
  } else if (type == "rmm_query") {
    RmmQueryEvent e;
    auto r = read_query(payload, e, true);
    if (r) {
      decoded = BackendEvent{E::RmmQuery{std::move(e)}};
    } else {
      decoded = std::unexpected(std::move(r.error()));
    }
  } else if (type == "rmm_stream_requested") {
    RmmStreamRequestedEvent e;
    auto r = read_stream(payload, e, true);
    if (r) {
      decoded = BackendEvent{E::RmmStreamRequested{std::move(e)}};
    } else {
      decoded = std::unexpected(std::move(r.error()));
    }
  } else if (type == "service_policy_changed") {
    decoded = wrap(read_as<ServicePolicyChangedEvent>(payload),
                   [](auto r) { return E::PolicyChanged{std::move(r)}; });
  } else if (type == "service_update_available") {
    decoded = wrap(read_as<UpdateOffer>(payload),
                   [](auto r) { return E::UpdateAvailable{std::move(r)}; });
  } else if (type == "device_join_requested") {
    decoded = wrap(read_as<DeviceJoinRequestedEvent>(payload),
                   [](auto r) { return E::JoinRequested{std::move(r)}; });
  } else {
    decoded = std::unexpected(json::custom_error("unknown event type"));
  }
  if (!decoded) {
    PELM_WARN(kTarget, "ignoring malformed backend event payload", {"message_type", type},
              {"error", pelm_base::log::display(decoded.error().to_string())});
    return std::nullopt;
  }
  return std::move(*decoded);
}

}  // namespace pelm_service::backend
