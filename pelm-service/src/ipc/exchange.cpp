#include "pelm-service/src/ipc/exchange.hpp"

#include <cerrno>
#include <memory>
#include <variant>

#include "pelm-base/src/async/select.hpp"
#include "pelm-base/src/json/redact.hpp"
#include "pelm-base/src/log/log.hpp"
#include "pelm-rmm-proto/src/agent_link/identifier.hpp"
#include "pelm-service/src/protocol/clipboard_bridge.hpp"
#include "pelm-service/src/protocol/hello.hpp"

namespace pelm_service::ipc {

namespace async = pelm_base::async;
namespace json = pelm_base::json;
namespace framing = pelm_rmm_proto::framing;
namespace log = pelm_base::log;
using pelm_rmm_proto::agent_link::identifier_length_valid;

namespace {

constexpr std::string_view kTarget = "pelm_service::ipc";

enum class Row {
  none,
  attempt_status,
  quick_gate,
  permission_state,
  register_in_token,
  get_register_id,
  install,
  consent_reply,
  join_reply,
  disconnect,
  set_unattended,
  clipboard_bridge_event,
  linux_input,
};

// Which handler a type has for a role; none when the role may not send it.
Row row_for(const protocol::AgentRole& role, std::string_view type) {
  if (type == "attempt_status") return Row::attempt_status;
  if (type == "clipboard_bridge_event") return Row::clipboard_bridge_event;
  if (type == "linux_input") return Row::linux_input;
  const std::string& r = role.as_str();
  const bool rc = r == "rc";
  const bool launcher = r == "launcher";
  const bool permissions = r == "permissions";
  const bool registration = r == "registration";
  if (type == "quick_gate") return rc ? Row::quick_gate : Row::none;
  if (type == "permission_state")
    return launcher || permissions ? Row::permission_state : Row::none;
  if (type == "register_in_token") {
    return launcher || registration ? Row::register_in_token : Row::none;
  }
  if (type == "get_register_id") return registration ? Row::get_register_id : Row::none;
  if (!launcher) return Row::none;
  if (type == "install") return Row::install;
  if (type == "consent_reply") return Row::consent_reply;
  if (type == "join_reply") return Row::join_reply;
  if (type == "disconnect") return Row::disconnect;
  if (type == "set_unattended") return Row::set_unattended;
  return Row::none;
}

// The decoding error as logged: kinds and field names, no values.
std::string decode_text(const json::Error& e) { return json::redact_values(e).to_string(); }

}  // namespace

std::size_t inbound_cap(const protocol::AgentRole& role) {
  return role.is_session_agent() ? framing::kSessionAgentCap : framing::kWindowCap;
}

Task<DispatchOutcome> dispatch_agent_frame(json::Value frame, const AgentIpcEventSender& events,
                                           const std::string& agent_instance_id,
                                           const std::string& os_session_generation,
                                           const protocol::AgentRole& role,
                                           std::string_view screen_refusal) {
  std::string type;
  if (const json::Object* o = frame.if_object()) {
    if (const json::Value* t = o->find("type"); t && t->is_string()) type = t->as_string();
  }
  const Row row = row_for(role, type);
  std::optional<AgentIpcEvent> event;

  // Decodes with `decode`, logs `malformed` on failure; checks version
  // and `bounds`, logs `unsupported` on failure; else builds the event.
  auto handle = [&](auto decode, std::string_view malformed, std::string_view unsupported,
                    auto bounds, auto build) {
    auto rec = decode(frame);
    if (!rec) {
      PELM_WARN(kTarget, malformed, {"agent_instance_id", agent_instance_id},
                {"error", log::display(decode_text(rec.error()))});
      return;
    }
    if (rec->protocol_version != protocol::kProtocolVersion || !bounds(*rec)) {
      PELM_WARN(kTarget, unsupported, {"agent_instance_id", agent_instance_id});
      return;
    }
    event.emplace(AgentIpcEvent{build(std::move(*rec))});
  };
  auto always = [](const auto&) { return true; };

  switch (row) {
    case Row::none:
      PELM_WARN(kTarget, "ignored unknown versioned agent IPC message",
                {"agent_instance_id", agent_instance_id}, {"message_type", type});
      co_return DispatchOutcome{};
    case Row::linux_input:
      PELM_WARN(kTarget, "ignored Linux-only input command",
                {"agent_instance_id", agent_instance_id});
      co_return DispatchOutcome{};
    case Row::attempt_status:
      handle(protocol::decode_attempt_status, "ignored malformed attempt_status",
             "ignored unsupported attempt_status version", always,
             [&](protocol::AttemptStatus r) -> AgentIpcEvent::Variant {
               return AgentIpcEvent::AttemptStatus{agent_instance_id, std::move(r)};
             });
      break;
    case Row::quick_gate:
      handle(
          protocol::decode_quick_gate, "ignored malformed quick_gate",
          "ignored unsupported quick_gate",
          [](const protocol::QuickGate& r) {
            return (r.kind == "auth" || r.kind == "consent") &&
                   identifier_length_valid(r.communication_attempt_id) && r.password.size() <= 1024;
          },
          [&](protocol::QuickGate r) -> AgentIpcEvent::Variant {
            return AgentIpcEvent::QuickGate{agent_instance_id, std::move(r)};
          });
      break;
    case Row::permission_state:
      handle(protocol::decode_permission_state, "ignored malformed permission_state",
             "ignored unsupported permission_state version", always,
             [&](protocol::PermissionState r) -> AgentIpcEvent::Variant {
               return AgentIpcEvent::PermissionState{
                   agent_instance_id,
                   os_session_generation,
                   r.screen_recording,
                   r.accessibility,
                   r.restart_required,
                   r.screen_recording ? std::string() : std::string(screen_refusal)};
             });
      break;
    case Row::register_in_token:
      handle(protocol::decode_register_in_token, "ignored malformed register_in_token",
             "ignored unsupported register_in_token version", always,
             [&](protocol::RegisterInToken r) -> AgentIpcEvent::Variant {
               return AgentIpcEvent::RegisterInToken{agent_instance_id, std::move(r.gateway_url),
                                                     std::move(r.registration_token),
                                                     std::move(r.authorization)};
             });
      break;
    case Row::get_register_id:
      handle(protocol::decode_get_register_id, "ignored malformed get_register_id",
             "ignored unsupported get_register_id version", always,
             [&](protocol::GetRegisterId r) -> AgentIpcEvent::Variant {
               return AgentIpcEvent::GetRegisterId{agent_instance_id, std::move(r.gateway_url)};
             });
      break;
    case Row::install:
      handle(protocol::decode_install, "ignored malformed install", "ignored unsupported install",
             always, [&](protocol::Install) -> AgentIpcEvent::Variant {
               return AgentIpcEvent::Install{agent_instance_id};
             });
      break;
    case Row::consent_reply:
    case Row::join_reply: {
      const bool is_join = row == Row::join_reply;
      handle(
          protocol::decode_window_reply, "ignored malformed window reply",
          "ignored unsupported window reply",
          [](const protocol::WindowReply& r) { return identifier_length_valid(r.request_id); },
          [&](protocol::WindowReply r) -> AgentIpcEvent::Variant {
            return AgentIpcEvent::WindowReply{agent_instance_id, std::move(r.request_id), is_join,
                                              r.accept};
          });
      break;
    }
    case Row::disconnect:
      handle(
          protocol::decode_disconnect, "ignored malformed disconnect",
          "ignored unsupported disconnect",
          [](const protocol::Disconnect& r) {
            return identifier_length_valid(r.service_connection_id);
          },
          [&](protocol::Disconnect r) -> AgentIpcEvent::Variant {
            return AgentIpcEvent::Disconnect{agent_instance_id, std::move(r.service_connection_id)};
          });
      break;
    case Row::set_unattended:
      handle(
          protocol::decode_set_unattended, "ignored malformed set_unattended",
          "ignored unsupported set_unattended",
          [](const protocol::SetUnattended& r) {
            return r.password.size() <= 1024 && r.authorization.size() <= 128;
          },
          [&](protocol::SetUnattended r) -> AgentIpcEvent::Variant {
            return AgentIpcEvent::SetUnattended{agent_instance_id, std::move(r)};
          });
      break;
    case Row::clipboard_bridge_event: {
      auto rec = protocol::decode_clipboard_bridge_event(frame);
      if (!rec) {
        co_return DispatchOutcome{
            DispatchOutcome::Kind::end_connection,
            IpcError(IpcError::Kind::invalid_data,
                     "malformed clipboard bridge event: " + decode_text(rec.error()))};
      }
      if (auto ok = validate_clipboard_bridge_event(role.as_str(), *rec); !ok) {
        co_return DispatchOutcome{
            DispatchOutcome::Kind::end_connection,
            IpcError(IpcError::Kind::permission_denied, ok.error().to_string())};
      }
      event.emplace(AgentIpcEvent{AgentIpcEvent::ClipboardBridgeEvent{
          agent_instance_id, os_session_generation, role, std::move(*rec)}});
      break;
    }
  }
  if (!event) co_return DispatchOutcome{};
  auto sent = co_await events.send(std::move(*event));
  if (!sent) {
    // The event comes back with the failure; a token it carries outside
    // any record is wiped here rather than left to travel.
    if (auto* t = std::get_if<AgentIpcEvent::RegisterInToken>(&sent.error().value.v)) {
      t->registration_token.clear();
    }
    co_return DispatchOutcome{
        DispatchOutcome::Kind::queue_closed,
        IpcError(IpcError::Kind::other, "the service runtime's IPC event queue is closed")};
  }
  co_return DispatchOutcome{};
}

namespace {

// What ended the reading side of an exchange.
struct ReaderEnd {
  // The peer's stream ended or failed (its text, as logged); else the
  // dispatch that ended the connection.
  std::optional<std::string> stream_error;
  DispatchOutcome dispatch;
};

// Reads the peer's frames and dispatches each one before reading the next
// (a full event queue holds the peer back), until the stream ends or a
// dispatch ends the connection. Reading and dispatching in one task hands
// each frame to the runtime's queue without a hop through another task.
// Owns copies of what it uses: an aborted exchange leaves it to unwind on
// its own.
Task<ReaderEnd> read_and_dispatch(std::shared_ptr<LocalStream> stream, std::size_t cap,
                                  AgentIpcEventSender events, std::string agent_instance_id,
                                  std::string os_session_generation, protocol::AgentRole role,
                                  std::string screen_refusal) {
  for (;;) {
    auto frame = co_await framing::read_frame(*stream, cap);
    if (!frame) co_return ReaderEnd{frame.error().to_string(), {}};
    DispatchOutcome out = co_await dispatch_agent_frame(
        std::move(*frame), events, agent_instance_id, os_session_generation, role, screen_refusal);
    if (out.kind != DispatchOutcome::Kind::done) co_return ReaderEnd{std::nullopt, std::move(out)};
  }
}

// The writing side of an exchange, on the connection it shares with the
// reading side: writes queued frames until the queue is closed and empty or
// a write fails.
Task<std::expected<void, FrameError>> write_queued(state::OutboundReceiver outbound,
                                                   std::shared_ptr<LocalStream> stream) {
  for (;;) {
    std::optional<state::AgentOutboundFrame> frame = co_await outbound.recv();
    if (!frame) co_return std::expected<void, FrameError>{};
    auto r = co_await framing::write_frame(*stream, frame->bytes(), framing::kOutboundCap);
    // The frame is wiped as it goes out of scope, whether written or not;
    // on failure the queue goes with this task and wipes what it holds.
    if (!r) co_return std::unexpected(std::move(r.error()));
  }
}

// Stops a task and waits until it has ended.
template <class T>
Task<void> stop(async::JoinHandle<T>& h) {
  if (!h.valid()) co_return;
  h.abort();
  (void)co_await h.join();
}

// Aborts the task when the exchange goes away without having stopped it
// (the exchange itself was aborted).
template <class T>
struct AbortOnExit {
  async::JoinHandle<T>& h;
  ~AbortOnExit() {
    if (h.valid()) h.abort();
  }
};

}  // namespace

Task<std::expected<void, IpcError>> exchange_agent_frames(
    LocalStream stream, state::OutboundReceiver outbound, const AgentIpcEventSender& events,
    const std::string& agent_instance_id, const std::string& os_session_generation,
    const protocol::AgentRole& role, std::string screen_refusal) {
  const std::size_t cap = inbound_cap(role);
  if (!stream.is_open())
    co_return std::unexpected(IpcError::from_io(framing::IoError::from_errno(EBADF)));
  const async::Executor ex = co_await async::current_executor;

  // One socket for both tasks, not a duplicate descriptor per task: a
  // second descriptor of the same socket in the reactor reports every
  // arrival twice, and the reactor thread then tends to hand the frame to
  // another thread instead of reading it itself. Sharing is sound: both
  // tasks are spawned on this task's executor, so their steps run one at a
  // time; each only makes non-blocking calls and waits for its own
  // direction; and the socket is closed when the last of them drops it.
  auto shared = std::make_shared<LocalStream>(std::move(stream));
  auto writer = async::spawn(ex, write_queued(std::move(outbound), shared));
  auto reader =
      async::spawn(ex, read_and_dispatch(std::move(shared), cap, events, agent_instance_id,
                                         os_session_generation, role, std::move(screen_refusal)));
  const AbortOnExit<ReaderEnd> reader_guard{reader};

  auto next = co_await async::select_in_order(async::on(writer), async::on(reader));
  if (next.index() == 0) {
    // The writer has finished: the exchange ends now, whatever the peer
    // is doing.
    auto& ended = std::get<0>(next);
    co_await stop(reader);
    if (!ended)
      co_return std::unexpected(IpcError(IpcError::Kind::other, ended.error().to_string()));
    if (!*ended) co_return std::unexpected(IpcError::from_frame(ended->error()));
    co_return std::expected<void, IpcError>{};
  }
  auto& got = std::get<1>(next);
  if (!got || got->stream_error) {
    const std::string error = got ? *got->stream_error : std::string("the frame reader task ended");
    PELM_INFO(kTarget, "agent IPC closed", {"agent_instance_id", agent_instance_id},
              {"error", log::display(error)});
    co_await stop(writer);
    co_return std::expected<void, IpcError>{};
  }
  DispatchOutcome& out = got->dispatch;
  if (out.kind == DispatchOutcome::Kind::queue_closed) co_await stop(writer);
  // After a clipboard bridge failure the writer is left to run until its
  // queue closes (the caller detaches the agent next) or a write fails.
  co_return std::unexpected(std::move(*out.error));
}

}  // namespace pelm_service::ipc
