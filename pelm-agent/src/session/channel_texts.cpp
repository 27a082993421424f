#include "pelm-agent/src/session/channel_texts.hpp"

#include "pelm-base/src/json/write.hpp"
#include "pelm-base/src/secret/secret.hpp"
#include "pelm-rmm-proto/src/framing/wire_read.hpp"

namespace pelm_agent::session {

namespace json = pelm_base::json;
namespace wire = pelm_rmm_proto::framing::wire;

namespace {

json::RecordShape shape(std::string_view expecting) {
  return json::RecordShape{.expecting = expecting,
                           .unknown = json::UnknownKeys::skip,
                           .duplicates = json::DuplicateKeys::refuse,
                           .array_form = true};
}

json::ReadResult read_payload(const json::Value& v, AgentStartRemoteControlPayload& out) {
  return wire::read_record(v, shape("struct AgentStartRemoteControlPayload"),
                           [&](json::RecordReader& r) {
                             r.optional_with("webrtc_policy", wire::into(out.webrtc_policy));
                             r.optional_with("preferred_codec", wire::into(out.preferred_codec));
                           });
}

}  // namespace

std::expected<json::String, Error> write_channel_attach(std::string_view communication_attempt_id,
                                                        std::string_view ticket) {
  json::String out;
  out.reserve(96 + communication_attempt_id.size() + ticket.size());
  out.append(R"({"type":"channel_attach","protocol_version":1,"communication_attempt_id":)");
  if (auto r = json::append_string(communication_attempt_id, out); !r) {
    pelm_base::secret::wipe(out);
    return std::unexpected(r.error());
  }
  out.append(R"(,"ticket":)");
  if (auto r = json::append_string(ticket, out); !r) {
    pelm_base::secret::wipe(out);
    return std::unexpected(r.error());
  }
  out.push_back('}');
  return out;
}

std::expected<ChannelAttachResult, Error> read_channel_attach_result(std::string_view text) {
  auto v = wire::parse(text);
  if (!v) return std::unexpected(v.error());
  ChannelAttachResult out;
  auto r = wire::read_record(*v, shape("struct ChannelAttachResult"), [&](json::RecordReader& rr) {
    rr.required_with("type", wire::into(out.type));
    rr.required_with("status", wire::into(out.status));
    rr.required_with("communication_attempt_id", wire::into(out.communication_attempt_id));
    rr.required_with("agent_instance_id", wire::into(out.agent_instance_id));
  });
  if (!r) return std::unexpected(r.error());
  return out;
}

bool attach_result_matches(const ChannelAttachResult& result,
                           std::string_view communication_attempt_id,
                           std::string_view agent_instance_id) {
  return result.type == "channel_attach_result" && result.status == "paired" &&
         result.communication_attempt_id == communication_attempt_id &&
         result.agent_instance_id == agent_instance_id;
}

std::expected<std::string, Error> read_backend_control_message(std::string_view text) {
  auto v = wire::parse(text);
  if (!v) return std::unexpected(v.error());
  std::string type;
  auto r = wire::read_record(
      *v, shape("struct BackendControlMessage"),
      [&](json::RecordReader& rr) { rr.required_with("type", wire::into(type)); });
  if (!r) return std::unexpected(r.error());
  return type;
}

std::expected<AgentStartRemoteControlMessage, Error> read_start_rc(std::string_view text) {
  auto v = wire::parse(text);
  if (!v) return std::unexpected(v.error());
  AgentStartRemoteControlMessage out;
  auto r = wire::read_record(
      *v, shape("struct AgentStartRemoteControlMessage"), [&](json::RecordReader& rr) {
        rr.required_with("type", wire::into(out.type));
        rr.required_with("payload",
                         [&](const json::Value& p) { return read_payload(p, out.payload); });
      });
  if (!r) return std::unexpected(r.error());
  return out;
}

std::expected<bool, Error> start_version_is_one(std::string_view text) {
  auto v = wire::parse(text);
  if (!v) return std::unexpected(v.error());
  const json::Object* o = v->if_object();
  if (o == nullptr) return false;
  // A key given twice counts with its last value, as a map would keep it.
  const json::Value* version = nullptr;
  for (const auto& m : *o) {
    if (m.key == "protocol_version") version = &m.value;
  }
  if (version == nullptr) return false;
  const std::uint64_t* n = version->if_u64();
  return n != nullptr && *n == 1;
}

std::string close_code_text(std::optional<std::uint16_t> code) {
  if (!code) return "None";
  return "Some(" + std::to_string(*code) + ")";
}

std::string write_operator_gate_result(std::string_view status) {
  std::string out = R"({"status":)";
  if (!json::append_string(status, out)) out.append(R"("")");
  out.append(R"(,"type":"quick_gate_result"})");
  return out;
}

}  // namespace pelm_agent::session
