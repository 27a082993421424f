#include "pelm-agent/src/session/attempt.hpp"

#include "pelm-agent/src/session/channel_texts.hpp"
#include "pelm-agent/src/session/session_kinds.hpp"
#include "pelm-base/src/async/select.hpp"
#include "pelm-base/src/log/log.hpp"

namespace pelm_agent::session {

namespace async = pelm_base::async;
namespace log = pelm_base::log;

namespace {

constexpr std::string_view kTarget = "pelm_agent::session";

StartWait start_failed(std::string reason) { return StartFailed{std::move(reason)}; }

StartWait remote_control(std::string codec, signaling::WebRtcPolicy policy) {
  return StartRequest(RemoteControlStart{std::move(codec), policy});
}

}  // namespace

Task<StartWait> wait_for_start_rc(net::WsConnection& ws, StopReceiver stop) {
  async::SelectRng rng;
  for (;;) {
    auto r = co_await async::select(rng, async::on(stop), async::on(ws.events()));
    if (r.index() == 0) co_return StartStopped{};
    auto& ev = std::get<1>(r);
    if (!ev) co_return start_failed("channel WS terminated before start_rc");
    if (ev->kind == net::WsEvent::Kind::Closed) {
      co_return start_failed("channel closed before start_rc: code=" +
                             close_code_text(ev->close_code) + " reason=" + ev->close_reason);
    }
    if (ev->kind != net::WsEvent::Kind::Text) continue;
    const std::string_view text(ev->data.data(), ev->data.size());
    auto type = read_backend_control_message(text);
    if (!type) {
      PELM_DEBUG(kTarget, "non-JSON channel message before start_rc");
      continue;
    }
    if (*type == "start_rc") {
      auto start = read_start_rc(text);
      if (!start) {
        PELM_INFO(kTarget, "start_rc parse failed, using av1/relay",
                  {"error", log::display(start.error().to_string())});
        co_return remote_control("av1", signaling::WebRtcPolicy::Relay);
      }
      std::string codec = start->payload.preferred_codec.value_or("av1");
      const auto& policy_text = start->payload.webrtc_policy;
      const auto policy = signaling::parse_webrtc_policy(
          policy_text && !policy_text->empty() ? *policy_text : "relay");
      co_return remote_control(std::move(codec), policy);
    }
    if (*type == "start_uiql" || *type == "start_machine_tree") {
      const bool uiql = *type == "start_uiql";
      auto one = start_version_is_one(text);
      if (!one) co_return start_failed(one.error().to_string());
      if (!*one) {
        co_return start_failed(uiql ? "unsupported_uiql_version"
                                    : "unsupported_machine_tree_version");
      }
      if (uiql) co_return StartRequest(UiqlStart{});
      co_return StartRequest(MachineTreeStart{});
    }
    PELM_DEBUG(kTarget, "ignoring channel message before start_rc", {"message_type", *type});
  }
}

Task<Outcome> run_attempt(AttemptConfig config, StopReceiver stop, AttemptOptions options) {
  const std::string attempt = config.communication_attempt_id;
  const std::string endpoint =
      signaling::make_channel_endpoint(config.gateway_url, config.communication_channel_id);
  PELM_INFO(kTarget, "opening channel WS", {"attempt", log::display(attempt)},
            {"endpoint", log::display(endpoint)});

  async::SelectRng rng;
  const async::Executor ex = co_await async::current_executor;
  auto opening = options.connect ? options.connect(endpoint) : net::connect(endpoint);
  auto connecting = async::spawn(ex, std::move(opening));
  auto opened = co_await async::select(rng, async::on(stop), async::on(connecting));
  if (opened.index() == 0) {
    connecting.abort();
    co_return success();
  }
  auto& joined = std::get<1>(opened);
  if (!joined || !*joined) {
    const std::string error = joined ? joined->error().to_string() : joined.error().to_string();
    PELM_WARN(kTarget, "channel WS connect failed", {"attempt", log::display(attempt)},
              {"error", log::display(error)});
    co_return failure("connect_failed");
  }
  net::WsConnection ws = std::move(**joined);

  // The attach, after which neither the text nor the configuration holds the
  // ticket any longer.
  auto attach = write_channel_attach(attempt, config.agent_attach_ticket.expose());
  if (!attach) {
    wipe_secret(config.agent_attach_ticket);
    co_return failure(attach.error().to_string());
  }
  auto queued = ws.send_text(std::move(*attach));
  wipe_secret(*attach);
  wipe_secret(config.agent_attach_ticket);
  if (!queued) {
    PELM_WARN(kTarget, "channel attach send failed", {"attempt", log::display(attempt)},
              {"error", log::display(queued.error().to_string())});
    co_return failure("attach_send_failed");
  }

  {
    auto r = co_await async::select(rng, async::on(stop), async::on(ws.events()));
    if (r.index() == 0) co_return success();
    auto& ev = std::get<1>(r);
    if (!ev) co_return failure("attach_result_not_text");
    if (ev->kind == net::WsEvent::Kind::Closed) {
      PELM_WARN(kTarget, "channel closed before attach result", {"attempt", log::display(attempt)},
                {"code", log::display(close_code_text(ev->close_code))},
                {"reason", ev->close_reason});
      co_return failure("attach_channel_closed");
    }
    if (ev->kind != net::WsEvent::Kind::Text) co_return failure("attach_result_not_text");
    auto result = read_channel_attach_result({ev->data.data(), ev->data.size()});
    if (!result || !attach_result_matches(*result, attempt, config.agent_instance_id)) {
      PELM_WARN(kTarget, "channel attach rejected", {"attempt", log::display(attempt)});
      co_return failure("attach_rejected");
    }
    PELM_INFO(kTarget, "agent channel open", {"attempt", log::display(attempt)});
  }

  if (config.quick_gate) {
    auto gate = co_await run_quick_gate(ws, attempt, *config.quick_gate, stop, options.gate_times);
    if (std::holds_alternative<GateEnded>(gate)) co_return success();
    if (auto* failed = std::get_if<GateFailed>(&gate)) co_return failure(std::move(failed->reason));
  }

  auto waited = co_await wait_for_start_rc(ws, stop);
  if (std::holds_alternative<StartStopped>(waited)) co_return success();
  if (auto* failed = std::get_if<StartFailed>(&waited))
    co_return failure(std::move(failed->reason));
  auto& request = std::get<StartRequest>(waited);

  if (!config.allows_capability("video")) {
    PELM_WARN(kTarget, "start_rc rejected without video grant", {"attempt", log::display(attempt)});
    co_return failure("video_capability_missing");
  }

  if (std::holds_alternative<UiqlStart>(request)) {
    auto out = co_await run_uiql(config, std::move(ws), stop);
    co_return out;
  }
  if (std::holds_alternative<MachineTreeStart>(request)) {
    auto out = co_await run_machine_tree(config, std::move(ws), stop);
    co_return out;
  }
  auto& rc = std::get<RemoteControlStart>(request);
  std::string codec = config.selected_codec.empty() ? rc.codec : config.selected_codec;
  PELM_INFO(kTarget, "remote control starting", {"attempt", log::display(attempt)},
            {"codec", log::display(codec)},
            {"policy", log::display(signaling::policy_name(rc.policy))});
  if (options.remote_control) {
    auto out =
        co_await options.remote_control(std::move(codec), rc.policy, config, std::move(ws), stop);
    co_return out;
  }
  auto out = co_await run_remote_control(std::move(codec), rc.policy, config, std::move(ws), stop);
  co_return out;
}

}  // namespace pelm_agent::session
