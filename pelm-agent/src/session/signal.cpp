#include "pelm-agent/src/session/signal.hpp"

#include "pelm-agent/src/session/channel_texts.hpp"
#include "pelm-base/src/json/record.hpp"
#include "pelm-base/src/json/write.hpp"
#include "pelm-base/src/log/log.hpp"
#include "pelm-rmm-proto/src/framing/wire_read.hpp"

namespace pelm_agent::session {

namespace json = pelm_base::json;
namespace log = pelm_base::log;
namespace wire = pelm_rmm_proto::framing::wire;

namespace {

constexpr std::string_view kTarget = "pelm_agent::session";

json::RecordShape shape(std::string_view expecting) {
  return json::RecordShape{.expecting = expecting,
                           .unknown = json::UnknownKeys::skip,
                           .duplicates = json::DuplicateKeys::refuse,
                           .array_form = true};
}

json::ReadResult read_payload(const json::Value& v, AgentSignalPayload& out) {
  return wire::read_record(v, shape("struct AgentSignalPayload"), [&](json::RecordReader& r) {
    r.required_with("kind", wire::into(out.kind));
    r.required_with("sdp", wire::into(out.sdp));
    r.required_with("candidate", wire::into(out.candidate));
    r.required_with("sdp_mid", wire::into(out.sdp_mid));
    r.required_with("sdp_mline_index",
                    [&](const json::Value& n) { return json::read_value(n, out.sdp_mline_index); });
  });
}

// The ASCII white space a URL is trimmed of.
std::string_view trim_url(std::string_view text) {
  constexpr std::string_view ws = " \t\n\f\r";
  const auto first = text.find_first_not_of(ws);
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(ws);
  return text.substr(first, last - first + 1);
}

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

}  // namespace

std::expected<std::string, json::Error> write_signal_message(const AgentSignalPayload& payload) {
  std::string out;
  out.reserve(96 + payload.sdp.size() + payload.candidate.size() + payload.sdp_mid.size());
  out.append(R"({"type":"signal","payload":{"kind":)");
  if (auto r = json::append_string(payload.kind, out); !r) return std::unexpected(r.error());
  out.append(R"(,"sdp":)");
  if (auto r = json::append_string(payload.sdp, out); !r) return std::unexpected(r.error());
  out.append(R"(,"candidate":)");
  if (auto r = json::append_string(payload.candidate, out); !r) return std::unexpected(r.error());
  out.append(R"(,"sdp_mid":)");
  if (auto r = json::append_string(payload.sdp_mid, out); !r) return std::unexpected(r.error());
  out.append(R"(,"sdp_mline_index":)");
  out.append(std::to_string(payload.sdp_mline_index));
  out.append("}}");
  return out;
}

std::expected<AgentSignalMessage, json::Error> read_signal_message(std::string_view text) {
  auto v = wire::parse(text);
  if (!v) return std::unexpected(v.error());
  AgentSignalMessage out;
  auto r = wire::read_record(*v, shape("struct AgentSignalMessage"), [&](json::RecordReader& rr) {
    rr.required_with("type", wire::into(out.type));
    rr.required_with("payload", [&](const json::Value& p) { return read_payload(p, out.payload); });
  });
  if (!r) return std::unexpected(r.error());
  return out;
}

std::expected<void, std::string> send_signal(const net::WsConnection& ws, std::string_view kind,
                                             std::string_view sdp, std::string_view candidate,
                                             std::string_view sdp_mid,
                                             std::int32_t sdp_mline_index) {
  AgentSignalPayload payload{std::string(kind), std::string(sdp), std::string(candidate),
                             std::string(sdp_mid), sdp_mline_index};
  auto text = write_signal_message(payload);
  if (!text) return std::unexpected("signal write: " + text.error().to_string());
  auto queued = ws.send_text(std::string_view(*text));
  if (!queued) return std::unexpected(queued.error().to_string());
  return {};
}

std::expected<ChannelTextAction, std::string> interpret_channel_text(std::string_view attempt_id,
                                                                     std::string_view text) {
  auto type = read_backend_control_message(text);
  if (!type) {
    PELM_DEBUG(kTarget, "non-JSON channel message ignored", {"attempt", log::display(attempt_id)});
    return IgnoreText{};
  }
  if (*type == "start_rc") {
    PELM_INFO(kTarget, "remote control already started", {"attempt", log::display(attempt_id)});
    return IgnoreText{};
  }
  if (*type != "signal") {
    PELM_DEBUG(kTarget, "ignored channel message", {"attempt", log::display(attempt_id)},
               {"message_type", *type});
    return IgnoreText{};
  }
  auto message = read_signal_message(text);
  if (!message) return std::unexpected("signal parse: " + message.error().to_string());
  auto& payload = message->payload;
  if (payload.kind == "candidate") {
    return ApplyCandidate{std::move(payload.candidate), std::move(payload.sdp_mid),
                          payload.sdp_mline_index};
  }
  if (payload.kind == "answer") {
    PELM_INFO(kTarget, "answer received", {"attempt", log::display(attempt_id)});
    return ApplyAnswer{std::move(payload.sdp)};
  }
  PELM_DEBUG(kTarget, "ignored signal kind", {"attempt", log::display(attempt_id)},
             {"kind", payload.kind});
  return IgnoreText{};
}

std::expected<void, std::string> handle_channel_text(
    std::string_view attempt_id, pelm_webrtc::PeerConnection& pc, std::string_view text,
    const pelm_base::async::UnboundedSender<std::string>& answer_failures) {
  auto action = interpret_channel_text(attempt_id, text);
  if (!action) return std::unexpected(std::move(action.error()));
  if (auto* c = std::get_if<ApplyCandidate>(&*action)) {
    auto added = pc.add_ice_candidate(c->candidate, c->sdp_mid, c->sdp_mline_index);
    if (!added) {
      PELM_WARN(kTarget, "add_ice_candidate failed", {"attempt", log::display(attempt_id)},
                {"error", log::display(added.error().to_string())});
    }
    return {};
  }
  if (auto* a = std::get_if<ApplyAnswer>(&*action)) {
    pelm_base::async::UnboundedSender<std::string> failures = answer_failures;
    pc.set_remote_description(pelm_webrtc::SdpType::Answer, a->sdp,
                              [failures](std::expected<void, std::string> done) {
                                if (!done) (void)failures.send(std::move(done.error()));
                              });
  }
  return {};
}

pelm_webrtc::RtcConfiguration make_rtc_configuration(
    signaling::WebRtcPolicy policy,
    const std::optional<service_ipc::protocol::TurnCredentials>& turn) {
  using signaling::WebRtcPolicy;
  pelm_webrtc::RtcConfiguration out;
  out.ice_transport_policy = policy == WebRtcPolicy::Relay ? 1 : 0;
  if (policy == WebRtcPolicy::Local || !turn) return out;
  for (const std::string& raw : turn->urls) {
    const std::string_view url = trim_url(raw);
    if (url.empty()) continue;
    const bool is_turn =
        starts_with_ignoring_case(url, "turn:") || starts_with_ignoring_case(url, "turns:");
    const bool is_stun =
        starts_with_ignoring_case(url, "stun:") || starts_with_ignoring_case(url, "stuns:");
    if (!is_turn && !is_stun) continue;
    const bool take = policy == WebRtcPolicy::All || (policy == WebRtcPolicy::Relay && is_turn) ||
                      (policy == WebRtcPolicy::Direct && is_stun);
    if (!take) continue;
    pelm_webrtc::IceServer server{std::string(url), std::nullopt, std::nullopt};
    if (is_turn) {
      server.username = turn->username;
      server.credential = turn->password;  // a wiped copy
    }
    out.servers.push_back(std::move(server));
  }
  return out;
}

}  // namespace pelm_agent::session
