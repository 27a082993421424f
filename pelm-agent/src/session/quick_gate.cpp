#include "pelm-agent/src/session/quick_gate.hpp"

#include "pelm-agent/src/service_ipc/protocol/agent_messages.hpp"
#include "pelm-agent/src/session/channel_texts.hpp"
#include "pelm-base/src/async/select.hpp"
#include "pelm-base/src/async/time.hpp"
#include "pelm-base/src/log/log.hpp"
#include "pelm-rmm-proto/src/framing/wire_read.hpp"

namespace pelm_agent::session {

namespace async = pelm_base::async;
namespace json = pelm_base::json;
namespace log = pelm_base::log;
namespace protocol = service_ipc::protocol;
namespace wire = pelm_rmm_proto::framing::wire;

namespace {

constexpr std::string_view kTarget = "pelm_agent::session";
constexpr std::size_t kMaxPassword = 1024;

GateEnd gate_failed(std::string reason) { return GateFailed{std::move(reason)}; }

}  // namespace

std::optional<ClientGateFrame> ClientGateFrame::parse(std::string_view text) {
  auto v = wire::parse(text);
  if (!v) return std::nullopt;
  std::string type;
  pelm_base::secret::SecretString password;
  auto r = wire::read_record(*v,
                             {.expecting = "struct ClientGateFrame",
                              .unknown = json::UnknownKeys::skip,
                              .duplicates = json::DuplicateKeys::refuse,
                              .array_form = true},
                             [&](json::RecordReader& rr) {
                               rr.required_with("type", wire::into(type));
                               rr.optional_with("password", wire::into(password));
                             });
  if (!r) return std::nullopt;
  if (type == "quick_auth" && !password.empty() && password.size() <= kMaxPassword) {
    ClientGateFrame frame;
    frame.answer = Auth{std::move(password)};
    return frame;
  }
  if (type == "quick_consent") return ClientGateFrame{Consent{}};
  return std::nullopt;  // the password, if any, is wiped with its holder
}

void send_quick_gate_result(const net::WsConnection& ws, std::string_view status) {
  auto sent = ws.send_text(write_operator_gate_result(status));
  (void)sent;
}

Task<void> reject_attempt(std::string attempt_id, std::string reason, net::WsConnection& ws,
                          QuickGateLink& link, StopReceiver stop,
                          std::chrono::milliseconds linger) {
  protocol::AttemptStatus status;
  status.communication_attempt_id = attempt_id;
  status.status = "rejected";
  status.reason = reason;
  auto written = protocol::write_attempt_status(status);
  if (!written) {
    link.status_reported->store(false);
    co_return;
  }
  const bool queued = link.sink(std::move(*written));
  link.status_reported->store(queued);
  if (!queued) co_return;

  const async::Deadline until = async::Deadline::after(linger);
  async::SelectRng rng;
  for (;;) {
    auto r = co_await async::select(rng, async::on(stop), async::on(until), async::on(ws.events()));
    if (r.index() != 2) co_return;
    const auto& ev = std::get<2>(r);
    if (!ev || ev->kind == net::WsEvent::Kind::Closed) co_return;
    // Anything else the operator side sends now is discarded.
  }
}

Task<GateEnd> run_quick_gate(net::WsConnection& ws, std::string attempt_id, QuickGateLink& link,
                             StopReceiver stop, QuickGateTimes times) {
  async::Deadline deadline = async::Deadline::after(times.client_wait);
  bool awaiting_answer = false;
  PELM_INFO(kTarget, "quick gate: waiting for the client", {"attempt", log::display(attempt_id)});
  async::SelectRng rng;
  for (;;) {
    auto r = co_await async::select(rng, async::on(stop), async::on(deadline),
                                    async::enabled(awaiting_answer, async::on(link.statuses)),
                                    async::on(ws.events()));
    if (r.index() == 0) co_return GateEnded{};

    if (r.index() == 1) {
      PELM_WARN(kTarget, "quick gate: no answer in time", {"attempt", log::display(attempt_id)},
                {"awaiting_answer", awaiting_answer});
      std::string reason = "no_answer";
      co_await reject_attempt(attempt_id, std::move(reason), ws, link, stop, times.linger);
      co_return GateEnded{};
    }

    if (r.index() == 2) {
      auto& status = std::get<2>(r);
      if (!status) co_return gate_failed("agent_ipc_closed");
      PELM_INFO(kTarget, "quick gate answered", {"attempt", log::display(attempt_id)},
                {"status", *status});
      if (*status == "ok") {
        send_quick_gate_result(ws, "ok");
        co_return GatePassed{};
      }
      if (*status == "password_required") {
        send_quick_gate_result(ws, "password_required");
        awaiting_answer = false;
        deadline = async::Deadline::after(times.client_wait);
        continue;
      }
      std::string reason = std::move(*status);
      co_await reject_attempt(attempt_id, std::move(reason), ws, link, stop, times.linger);
      co_return GateEnded{};
    }

    auto& ev = std::get<3>(r);
    if (!ev) co_return gate_failed("channel_closed_at_gate");
    if (ev->kind == net::WsEvent::Kind::Closed) {
      PELM_WARN(kTarget, "channel closed at the quick gate", {"attempt", log::display(attempt_id)},
                {"code", log::display(close_code_text(ev->close_code))},
                {"reason", ev->close_reason});
      co_return gate_failed("channel_closed_at_gate");
    }
    if (ev->kind != net::WsEvent::Kind::Text) continue;

    auto frame = ClientGateFrame::parse({ev->data.data(), ev->data.size()});
    pelm_base::secret::wipe(ev->data);
    if (!frame) {
      PELM_DEBUG(kTarget, "ignoring a channel message at the quick gate",
                 {"attempt", log::display(attempt_id)});
      continue;
    }
    protocol::QuickGate gate;
    gate.communication_attempt_id = attempt_id;
    if (auto* auth = std::get_if<ClientGateFrame::Auth>(&frame->answer)) {
      gate.kind = "auth";
      gate.password = std::move(auth->password);
    } else {
      gate.kind = "consent";
    }
    auto written = protocol::write_quick_gate(gate);
    gate.password.clear();
    frame.reset();
    if (!written) co_return gate_failed(written.error().to_string());
    json::String copy = *written;
    const bool queued = link.sink(std::move(copy));
    pelm_base::secret::wipe(*written);
    if (!queued) co_return gate_failed("agent_ipc_closed");
    awaiting_answer = true;
    deadline = async::Deadline::after(times.verdict_wait);
  }
}

}  // namespace pelm_agent::session
