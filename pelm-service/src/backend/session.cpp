#include "pelm-service/src/backend/session.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>

#include "pelm-base/src/async/time.hpp"
#include "pelm-base/src/json/parse.hpp"
#include "pelm-base/src/log/log.hpp"
#include "pelm-base/src/net/websocket.hpp"
#include "pelm-base/src/version.hpp"
#include "pelm-service/src/backend/envelope.hpp"
#include "pelm-service/src/protocol/json_writer.hpp"
#include "pelm-service/src/protocol/sessions.hpp"

namespace pelm_service::backend {

namespace {

namespace async = pelm_base::async;
namespace json = pelm_base::json;
namespace net = pelm_base::net;
using pelm_base::log::display;
using WsKind = net::WsMessage::Kind;

constexpr std::string_view kTarget = "pelm_service::backend";

// A link that stays silent is lost even when the path dies without a FIN or
// a reset: a ping goes out after 30 s without a received byte, and 30 s more
// without anything (no pong either) end the session like a transport
// failure, so it reconnects with the usual back-off.
constexpr std::chrono::milliseconds kEventsIdleLimit{60000};
#ifdef PELM_TEST_HOOKS
std::atomic<std::int64_t> g_events_idle_limit_ms{kEventsIdleLimit.count()};
std::chrono::milliseconds events_idle_limit() {
  return std::chrono::milliseconds(g_events_idle_limit_ms.load());
}
#else
std::chrono::milliseconds events_idle_limit() { return kEventsIdleLimit; }
#endif

SessionError fail(std::string text) { return SessionError::text(std::move(text)); }

// Opens the events socket, sends the attach and waits for its result.
Task<std::expected<net::WsConnection, SessionError>> attach_events_socket(
    const config::ServiceConfig& config, std::string url, std::string_view control_token) {
  const std::chrono::milliseconds limit(config.backend_connect_timeout_ms);
  net::WsOptions options{.connect_timeout = limit,
                         .close_timeout = limit,
                         .user_agent = std::string(pelm_base::kServiceUserAgent),
                         .max_message = kMaxEventsMessage,
                         .incoming_capacity = 1,
                         .idle_timeout = events_idle_limit()};
  auto connected = co_await net::WsConnection::connect(std::move(url), std::move(options));
  if (!connected) {
    if (connected.error().is_timeout()) co_return std::unexpected(fail("deadline has elapsed"));
    co_return std::unexpected(fail(connected.error().to_string()));
  }
  net::WsConnection ws = std::move(*connected);
  {
    const json::String attach = attach_message(control_token);
    auto sent = co_await ws.send_text(attach);
    if (!sent) {
      // The backend may have closed the socket before the attach went out:
      // its close (or the end) then tells more than the failed send.
      const auto settle = async::Deadline::after(std::chrono::seconds(1));
      auto got = co_await async::select(async::on(ws.incoming()), settle.source());
      if (got.index() == 0 && std::get<0>(got)) {
        const auto& last = *std::get<0>(got);
        if (last.kind == WsKind::Close) {
          co_return std::unexpected(
              fail("backend closed the events socket during attach: " + last.close.to_string()));
        }
        if (last.kind == WsKind::End) {
          co_return std::unexpected(fail("events socket ended during attach"));
        }
      }
      co_return std::unexpected(fail(sent.error().to_string()));
    }
  }
  // Pings are answered by the socket's reader meanwhile; they do not move
  // the deadline.
  const auto deadline = async::Deadline::after(limit);
  for (;;) {
    auto got = co_await async::select(async::on(ws.incoming()), deadline.source());
    if (got.index() == 1) co_return std::unexpected(fail("deadline has elapsed"));
    auto& item = std::get<0>(got);
    if (!item) co_return std::unexpected(fail("events socket ended during attach"));
    switch (item->kind) {
      case WsKind::Text: {
        auto result = read_attach_result(item->data);
        if (!result) {
          // The session ends with the reader's own text, which does not say
          // what it read.
          PELM_WARN(kTarget, "the backend's answer to the events attach is not an attach result",
                    {"error", display(result.error().to_string())},
                    {"bytes", static_cast<std::uint64_t>(item->data.size())});
          co_return std::unexpected(fail(result.error().to_string()));
        }
        if (result->type != "events_attach_result" || result->status != "ok") {
          co_return std::unexpected(
              fail("backend refused the events attach: " + result->type + " " + result->status));
        }
        PELM_INFO(kTarget, "backend events attach accepted", {"session_id", result->session_id});
        co_return std::move(ws);
      }
      case WsKind::Binary:
        co_return std::unexpected(fail("backend sent binary before the attach result"));
      case WsKind::Close:
        co_return std::unexpected(
            fail("backend closed the events socket during attach: " + item->close.to_string()));
      case WsKind::End:
        co_return std::unexpected(fail("events socket ended during attach"));
      case WsKind::Error:
        co_return std::unexpected(fail(item->error.to_string()));
    }
  }
}

std::string_view error_field(const rest::RestError& e, std::string& keep) {
  keep = e.to_string();
  return keep;
}

}  // namespace

#ifdef PELM_TEST_HOOKS
namespace test {
void set_events_idle_limit(std::chrono::milliseconds limit) {
  g_events_idle_limit_ms.store(limit.count());
}
}  // namespace test
#endif

std::expected<std::string, std::string> events_url(const config::ServiceConfig& config) {
  const std::string& url = config.backend_control_url;
  if (url.size() < 3 || url.compare(url.size() - 3, 3, "/ws") != 0) {
    return std::unexpected(std::string("backend_control_url must end with /v1/ws"));
  }
  return url.substr(0, url.size() - 3) + "/ws/events";
}

json::String attach_message(std::string_view control_token) {
  json::String out;
  protocol::ObjectWriter o(out);
  o.text("type", "events_attach");
  o.u64("protocol_version", 1);
  o.text("token", control_token);
  o.close();
  return out;
}

Task<void> record_registration(device::SharedDevice& device, std::string_view enrollment_id,
                               const rest::ServiceRegistration& registration) {
  if (registration.computer_id.empty()) co_return;
  auto guard = co_await device.lock();
  if (guard->machine_enrollment_id != enrollment_id) co_return;
  // An answer that names no tenant does not say the device left its tenant
  // (backends answer so while their tenant directory is unavailable): the
  // stored tenant, and the unattended password set under it, stay.
  const std::string tenant = registration.tenant_id && !registration.tenant_id->empty()
                                 ? *registration.tenant_id
                                 : guard->tenant_id;
  if (guard->computer_id == registration.computer_id && guard->tenant_id == tenant) co_return;
  // A value the record cannot hold would make this and every later store
  // fail; it never reaches the record.
  if (auto ok = device::check_backend_identity(registration.computer_id, tenant); !ok) {
    PELM_WARN(kTarget, "failed to record the registered device state",
              {"error", display(ok.error().to_string())});
    co_return;
  }
  const device::DeviceRecord before = *guard;
  guard->set_tenant(tenant);
  guard->computer_id = registration.computer_id;
  auto stored = co_await device.commit(guard);
  if (!stored) {
    *guard = before;
    PELM_WARN(kTarget, "failed to record the registered device state",
              {"error", display(stored.error().to_string())});
    co_return;
  }
  // The window learns it from the device state that the commit published.
  if (!before.unattended_hash.empty() && guard->unattended_hash.empty()) {
    log_unattended_cleared(before.tenant_id, guard->tenant_id);
  }
}

void log_unattended_cleared(std::string_view previous_tenant, std::string_view tenant) {
  PELM_WARN(kTarget, "unattended access password cleared: the device moved to another tenant",
            {"previous_tenant_id", previous_tenant}, {"tenant_id", tenant});
}

Task<void> execute_backend_call(const rest::BackendRest& rest, BackendControl item) {
  std::string keep;
  if (auto* r = std::get_if<BackendControl::Reject>(&item.v)) {
    auto call = [&]() -> Task<rest::RestResult<json::Value>> {
      auto url = rest.connection_path(r->service_connection_id, "/reject");
      if (!url) co_return std::unexpected(url.error());
      auto req = rest.post(std::move(*url));
      if (!req) co_return std::unexpected(req.error());
      json::String body;
      protocol::ObjectWriter o(body);
      o.text("code", r->code);
      o.text("reason", r->reason);
      o.close();
      req->json_body(body);
      auto sent = co_await req->send();
      co_return rest::check_response(std::move(sent));
    };
    auto result = co_await call();
    if (!result) {
      PELM_WARN(kTarget, "backend could not finalize a rejected service connection",
                {"service_connection_id", r->service_connection_id}, {"code", r->code},
                {"error", display(error_field(result.error(), keep))});
    }
  } else if (auto* c = std::get_if<BackendControl::CloseAttempt>(&item.v)) {
    auto call = [&]() -> Task<rest::RestResult<json::Value>> {
      auto url = rest.connection_path(c->service_connection_id, "/attempt");
      if (!url) co_return std::unexpected(url.error());
      auto req = rest.remove(std::move(*url));
      if (!req) co_return std::unexpected(req.error());
      req->query("expected_attempt_id", c->communication_attempt_id).query("reason", c->reason);
      auto sent = co_await req->send();
      co_return rest::check_response(std::move(sent));
    };
    auto result = co_await call();
    if (!result) {
      PELM_WARN(kTarget, "backend rejected a communication attempt close",
                {"service_connection_id", c->service_connection_id},
                {"communication_attempt_id", c->communication_attempt_id},
                {"error", display(error_field(result.error(), keep))});
    }
  } else if (auto* a = std::get_if<BackendControl::AgentStatus>(&item.v)) {
    auto call = [&]() -> Task<rest::RestResult<json::Value>> {
      auto url = rest.connection_path(a->service_connection_id, "/attempt/agent-status");
      if (!url) co_return std::unexpected(url.error());
      auto req = rest.post(std::move(*url));
      if (!req) co_return std::unexpected(req.error());
      json::String body;
      protocol::ObjectWriter o(body);
      o.text("communication_attempt_id", a->communication_attempt_id);
      o.text("agent_instance_id", a->agent_instance_id);
      o.text("status", a->status);
      if (a->reason) o.text("reason", *a->reason);
      o.close();
      req->json_body(body);
      auto sent = co_await req->send();
      co_return rest::check_response(std::move(sent));
    };
    auto result = co_await call();
    if (!result) {
      PELM_WARN(kTarget, "backend rejected an agent attempt status report",
                {"service_connection_id", a->service_connection_id},
                {"communication_attempt_id", a->communication_attempt_id},
                {"error", display(error_field(result.error(), keep))});
    }
  }
}

Task<void> put_sessions(const rest::BackendRest& rest, const SessionSnapshot& snapshot) {
  std::string keep;
  auto call = [&]() -> Task<rest::RestResult<json::Value>> {
    auto req = rest.put(rest.base() + "/service-sessions/self/sessions");
    if (!req) co_return std::unexpected(req.error());
    json::String body;
    protocol::ObjectWriter o(body);
    o.u64("session_revision", snapshot.revision);
    protocol::write_sessions(o, snapshot.sessions);
    o.close();
    req->json_body(body);
    auto sent = co_await req->send();
    co_return rest::check_response(std::move(sent));
  };
  auto result = co_await call();
  if (!result) {
    PELM_WARN(kTarget, "backend rejected the OS session snapshot update",
              {"session_revision", snapshot.revision},
              {"error", display(error_field(result.error(), keep))});
  }
}

Task<std::expected<SessionEnd, SessionError>> connect_once(SessionContext& ctx,
                                                           std::string machine_enrollment_id,
                                                           SecretString machine_credential) {
  // 1. The current snapshot, not marked as seen: the pump may send it again.
  const auto snapshot = ctx.sessions->borrow();

  // 2. Register the service session.
  rest::ServiceSessionInputs inputs;
  inputs.machine_enrollment_id = machine_enrollment_id;
  inputs.credential = std::move(machine_credential);
  inputs.sessions = snapshot->sessions;
  inputs.session_revision = snapshot->revision;
  inputs.capabilities = *ctx.capabilities;
  inputs.update_result = *ctx.update_result;
  inputs.facts = *ctx.facts;
  auto registered = co_await rest::register_service_session(*ctx.rest, std::move(inputs));
  if (!registered) co_return std::unexpected(SessionError::rest(std::move(registered.error())));
  const rest::ServiceRegistration registration = std::move(*registered);

  // 3. The device's identity as the backend knows it.
  co_await record_registration(*ctx.device, machine_enrollment_id, registration);

  // 4 and 5. The events socket and its attach.
  auto url = events_url(*ctx.config);
  if (!url) co_return std::unexpected(fail(url.error()));
  auto attached = co_await attach_events_socket(*ctx.config, std::move(*url),
                                                registration.control_token.expose());
  if (!attached) co_return std::unexpected(std::move(attached.error()));
  net::WsConnection ws = std::move(*attached);

  // 6. Announce the session.
  PELM_INFO(kTarget, "backend events socket attached", {"service_id", registration.service_id},
            {"backend_epoch", registration.backend_epoch});
  if (auto q = queue_inbound_event(*ctx.events, BackendEvent{BackendEvent::Online{}}); !q) {
    co_return std::unexpected(fail(std::string(q.error().to_string())));
  }
  auto rest_handle = std::make_shared<const rest::BackendRest>(ctx.rest->base(), ctx.rest->client(),
                                                               registration.control_token);
  {
    const std::uint64_t generation = ctx.generation ? ++*ctx.generation : 0;
    BackendEvent registered_event{BackendEvent::Registered{rest_handle, registration.telemetry,
                                                           registration.service_id,
                                                           registration.backend_epoch, generation}};
    if (auto q = queue_inbound_event(*ctx.events, std::move(registered_event)); !q) {
      co_return std::unexpected(fail(std::string(q.error().to_string())));
    }
    ctx.announced = true;
  }

  // 7. The pump.
  for (;;) {
    auto got = co_await async::select(*ctx.rng, async::on(ws.incoming()), async::on(*ctx.control),
                                      async::on(*ctx.sessions), async::on(*ctx.shutdown));
    switch (got.index()) {
      case 0: {
        auto& item = std::get<0>(got);
        if (!item) co_return SessionEnd::Reconnect;
        switch (item->kind) {
          case WsKind::Text: {
            auto handled = handle_text_with_broker(item->data, *ctx.events);
            if (!handled) co_return std::unexpected(std::move(handled.error()));
            break;
          }
          case WsKind::Binary:
            PELM_WARN(kTarget, "ignoring binary backend events frame");
            break;
          case WsKind::Close:
            if (item->close.reason == kHandedOverReason) co_return SessionEnd::HandedOver;
            co_return SessionEnd::Reconnect;
          case WsKind::End:
            co_return SessionEnd::Reconnect;
          case WsKind::Error:
            co_return std::unexpected(fail(item->error.to_string()));
        }
        break;
      }
      case 1: {
        auto& item = std::get<1>(got);
        if (!item) co_return SessionEnd::Stop;
        co_await execute_backend_call(*rest_handle, std::move(*item));
        break;
      }
      case 2: {
        if (!std::get<2>(got)) co_return SessionEnd::Stop;
        const auto current = ctx.sessions->borrow();
        co_await put_sessions(*rest_handle, *current);
        break;
      }
      case 3: {
        const bool gone = !std::get<3>(got);
        if (gone || *ctx.shutdown->borrow()) {
          co_await ws.close();
          co_return SessionEnd::Stop;
        }
        break;
      }
    }
  }
}

}  // namespace pelm_service::backend
