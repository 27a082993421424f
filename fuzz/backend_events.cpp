// The events socket's envelope and payload readers on any text, as the
// backend session hands them frames. Oracles: nothing crashes; a frame above
// the limit is the one error besides a full queue; a frame that queues an
// event reads the same when its envelope is written again in the other form
// (object <-> array); decoded roles keep their rule.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.hpp"
#include "pelm-base/src/async/channel.hpp"
#include "pelm-base/src/json/parse.hpp"
#include "pelm-base/src/json/write.hpp"
#include "pelm-service/src/backend/envelope.hpp"

namespace {

namespace json = pelm_base::json;
namespace backend = pelm_service::backend;

// The envelope again, in the form it did not come in.
std::string other_form(const json::Value& parsed, const backend::EventEnvelope& env) {
  json::Value event_id = env.event_id ? json::Value(*env.event_id) : json::Value(nullptr);
  if (parsed.is_array()) {
    json::Object o{{"type", env.type}, {"event_id", std::move(event_id)}, {"payload", env.payload}};
    return *json::write(json::Value(std::move(o)));
  }
  json::Array a{json::Value(env.type), std::move(event_id), env.payload};
  return *json::write(json::Value(std::move(a)));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto [tx, rx] = pelm_base::async::channel<backend::BackendEvent>(backend::kInboundQueueCapacity);
  auto handled = backend::handle_text_with_broker(text, tx);
  if (text.size() > backend::kMaxEventText) {
    PELM_FUZZ_CHECK(!handled);
    return 0;
  }
  PELM_FUZZ_CHECK(handled.has_value());
  auto first = rx.try_recv();
  PELM_FUZZ_CHECK(!rx.try_recv().has_value());
  if (!first) return 0;

  if (const auto* c = first->get_if<backend::BackendEvent::ConnectionRequested>()) {
    PELM_FUZZ_CHECK(
        pelm_service::protocol::agent_role_text_valid(c->request.requested_role.as_str()));
  }
  // A frame that gave an event is a readable envelope of a known type; the
  // same envelope in the other form gives the same kind of event.
  auto parsed = json::parse(text);
  PELM_FUZZ_CHECK(parsed.has_value());
  auto env = backend::read_envelope(text);
  PELM_FUZZ_CHECK(env.has_value());
  PELM_FUZZ_CHECK(backend::is_event_type(env->type));
  const std::string again = other_form(*parsed, *env);
  if (again.size() <= backend::kMaxEventText) {
    auto [tx2, rx2] =
        pelm_base::async::channel<backend::BackendEvent>(backend::kInboundQueueCapacity);
    PELM_FUZZ_CHECK(backend::handle_text_with_broker(again, tx2).has_value());
    auto second = rx2.try_recv();
    PELM_FUZZ_CHECK(second.has_value());
    PELM_FUZZ_CHECK(second->v.index() == first->v.index());
  }
  return 0;
}
