#include "pelm-service/src/backend/envelope.hpp"

#include "pelm-base/src/json/parse.hpp"
#include "pelm-base/src/json/record.hpp"
#include "pelm-base/src/log/log.hpp"
#include "pelm-base/src/net/error.hpp"

namespace pelm_service::backend {

namespace {
constexpr std::string_view kTarget = "pelm_service::backend";
}

std::expected<EventsAttachResult, json::Error> read_attach_result(std::string_view text) {
  auto value = json::parse(text);
  if (!value) return std::unexpected(std::move(value.error()));
  EventsAttachResult r;
  auto ok = json::read_record(*value, {.expecting = "struct EventsAttachResult"},
                              [&](json::RecordReader& rr) {
                                rr.required("type", r.type);
                                rr.optional("status", r.status);
                                rr.optional("session_id", r.session_id);
                              });
  if (!ok) return std::unexpected(std::move(ok.error()));
  return r;
}

std::expected<EventEnvelope, json::Error> read_envelope(std::string_view text) {
  auto value = json::parse(text);
  if (!value) return std::unexpected(std::move(value.error()));
  EventEnvelope env;
  const json::Value* payload = nullptr;
  auto r =
      json::read_record(*value, {.expecting = "struct EventEnvelope"}, [&](json::RecordReader& rr) {
        rr.required("type", env.type);
        rr.optional("event_id", env.event_id);
        rr.optional_with("payload", [&](const json::Value& v) {
          payload = &v;
          return json::ReadResult{};
        });
      });
  if (!r) return std::unexpected(std::move(r.error()));
  // The parsed text is ours: the payload moves out of it, it is not copied.
  if (payload != nullptr) env.payload = std::move(const_cast<json::Value&>(*payload));
  return env;
}

std::expected<void, SessionError> handle_text_with_broker(std::string_view text, EventSender& tx) {
  if (text.size() > kMaxEventText) {
    return std::unexpected(SessionError::text(
        pelm_base::net::message_too_long(text.size(), kMaxEventText).to_string()));
  }
  auto env = read_envelope(text);
  if (!env) {
    PELM_WARN(kTarget, "ignoring malformed backend event envelope",
              {"error", pelm_base::log::display(env.error().to_string())});
    return {};
  }
  if (!is_event_type(env->type)) {
    PELM_WARN(kTarget, "ignoring unknown backend event", {"message_type", env->type});
    return {};
  }
  auto event = decode_payload(env->type, std::move(env->payload));
  if (!event) return {};
  auto queued = queue_inbound_event(tx, std::move(*event));
  if (!queued) return std::unexpected(SessionError::text(std::string(queued.error().to_string())));
  return {};
}

}  // namespace pelm_service::backend
