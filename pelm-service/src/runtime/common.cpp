// The runtime's small shared helpers: its error value, the end of a task
// that must never end, snapshot publishing and outbound frames.
#include <string>
#include <utility>

#include "pelm-base/src/secret/secret.hpp"
#include "pelm-service/src/runtime/runtime.hpp"

namespace pelm_service::runtime {

ServiceError service_error(std::string text) { return ServiceError(std::move(text)); }

ServiceError flatten_task(std::string_view name,
                          const std::expected<LongTaskOutcome, async::JoinError>& joined) {
  if (!joined) return service_error(joined.error().to_string());
  if (!*joined) return service_error(joined->error());
  return service_error(std::string(name) + " task stopped unexpectedly");
}

void publish_snapshot(const SessionsTx& sessions_tx, state::CatalogSnapshot snapshot) {
  if (!sessions_tx) return;
  // No reader left: the value is dropped, which is all the watch promises.
  (void)sessions_tx->send(std::move(snapshot));
}

std::string text_list(const std::vector<std::string>& texts) {
  std::string out = "[";
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) out += ", ";
    out += '"';
    for (char c : texts[i]) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  out += ']';
  return out;
}

state::AgentOutboundFrame outbound_frame(pelm_base::json::String text) {
  std::string bytes(text.data(), text.size());
  pelm_base::secret::wipe(text);
  return state::AgentOutboundFrame(std::move(bytes));
}

async::JoinHandle<void> ServiceRuntime::spawn_holding(const async::Executor& ex, Task<void> task) {
  struct Holder {
    static Task<void> run(std::shared_ptr<ServiceRuntime> self, Task<void> inner) {
      co_await std::move(inner);
      (void)self;
    }
  };
  auto wrapped = Holder::run(shared_from_this(), std::move(task));
  return async::spawn(ex, std::move(wrapped));
}

Task<rest::RestResult<rest::AttemptBundle>> post_for_bundle(
    std::shared_ptr<const rest::BackendRest> rest, std::string service_connection_id,
    std::string_view suffix, pelm_base::json::String body) {
  auto url = rest->connection_path(service_connection_id, suffix);
  if (!url) co_return std::unexpected(std::move(url.error()));
  auto request = rest->post(std::move(*url));
  if (!request) co_return std::unexpected(std::move(request.error()));
  request->json_body(std::string_view(body.data(), body.size()));
  auto sent = co_await request->send();
  co_return rest::read_attempt_bundle(std::move(sent));
}

}  // namespace pelm_service::runtime
