#include "pelm-agent/src/uiql/session.hpp"

#include <optional>
#include <unordered_set>
#include <utility>

#include "pelm-agent/src/attempt/query_request.hpp"
#include "pelm-agent/src/uiql/json_out.hpp"
#include "pelm-agent/src/uiql/request.hpp"
#include "pelm-agent/src/uiql/worker_process.hpp"
#include "pelm-base/src/async/select.hpp"
#include "pelm-base/src/async/task.hpp"

namespace pelm_agent::uiql {

namespace json = pelm_base::json;
namespace async = pelm_base::async;
using pelm_accessibility::uiql::is_action;
using pelm_accessibility::uiql::Query;
using uiql_worker::WorkerClient;

std::string ready_text(const session::AttemptConfig& attempt, bool input_granted) {
  json::Array operations{"context", "find", "get", "children", "ancestors", "screenshot"};
  json::Object capabilities{
      {"screenshot",
       json::Object{{"formats", json::Array{"png", "jpg", "jpeg"}},
                    {"max_chunk_bytes", kMaxChunkPayload},
                    {"max_image_bytes", kMaxImageBytes},
                    {"quality", json::Object{{"default", 85}, {"max", 100}, {"min", 1}}},
                    {"sources", json::Array{"window", "desktop_crop"}},
                    {"version", 1}}}};
  if (input_granted) {
    for (const char* op : {"click", "invoke", "focus", "type", "set_value", "key"}) {
      operations.emplace_back(op);
    }
    capabilities.push_back(
        "actions", json::Object{{"key_modifiers", json::Array{"ctrl", "alt", "shift", "meta"}},
                                {"max_text_bytes", 4096},
                                {"version", 1}});
  }
  json::Object o{{"actions_executable", input_granted},
                 {"agent_instance_id", attempt.agent_instance_id},
                 {"capabilities", std::move(capabilities)},
                 {"communication_attempt_id", attempt.communication_attempt_id},
                 {"operations", std::move(operations)},
                 {"protocol_version", 1},
                 {"type", "uiql_ready"}};
  return write_sorted(json::Value(std::move(o)));
}

async::Task<ExchangeEnd> run_exchange(WorkerClient worker_client, Query query,
                                      std::string request_id) {
  Outcome outcome = co_await worker_client.exchange(std::move(query));
  ExchangeEnd end{std::move(worker_client), std::move(request_id), std::move(outcome)};
  co_return end;
}

namespace {

using Ended = std::expected<void, std::string>;
Ended fail(std::string text) { return std::unexpected(std::move(text)); }

constexpr session::QueryRequestRules kRequestRules{
    .type = "uiql_query",
    .max_bytes = kMaxRequestBytes,
    .max_request_id_bytes = kMaxRequestIdBytes,
    .binary_code = "uiql_expected_json",
    .too_large_code = "uiql_request_too_large",
    .invalid_code = "invalid_uiql_request",
};

QueryError error_of(std::string_view code, std::string_view message) {
  return QueryError{std::string(code), std::string(message)};
}

}  // namespace

async::Task<std::expected<void, std::string>> run_uiql_session(
    net::WsConnection connection, session::StopReceiver stop, const session::AttemptConfig& attempt,
    SessionOptions options) {
  const bool input_granted = attempt.allows_capability("input");
  auto executable = current_executable();
  if (!executable) co_return fail(std::move(executable.error()));
  const std::string& attempt_id = attempt.communication_attempt_id;

  // Declared so that they are released in the order: the transfer, the
  // exchange (with the client lent to it), the remembered ids, the client.
  std::optional<WorkerClient> worker_client;
  worker_client.emplace(std::move(*executable), worker_base_args(), input_granted, options.client);
  std::unordered_set<std::string> action_request_ids;
  async::JoinSet<ExchangeEnd> pending_exchange;
  async::JoinSet<std::expected<void, std::string>> pending_transfer;

  if (auto sent = connection.send_text(ready_text(attempt, input_granted)); !sent) {
    co_return fail(sent.error().to_string());
  }

  const async::Executor ex = co_await async::current_executor;
  async::SelectRng rng;
  for (;;) {
    const bool transferring = !pending_transfer.empty();
    const bool exchanging = !pending_exchange.empty();
    auto r = co_await async::select(
        rng, async::on(stop), async::enabled(transferring, async::on(pending_transfer)),
        async::enabled(exchanging, async::on(pending_exchange)), async::on(connection.events()));
    if (r.index() == 0) co_return Ended{};

    if (r.index() == 1) {
      auto& done = std::get<1>(r);
      if (!done) co_return fail(done.error().to_string());
      if (!*done) co_return fail(std::move(done->error()));
      continue;
    }

    if (r.index() == 2) {
      auto& done = std::get<2>(r);
      // The step never fails by itself; one that did took the client along.
      if (!done) co_return fail(done.error().to_string());
      ExchangeEnd& end = *done;
      worker_client.emplace(std::move(end.worker_client));
      if (auto* image = std::get_if<ImageResult>(&end.outcome)) {
        pending_transfer.spawn(
            ex, send_image(connection.command_sender(), attempt_id, std::move(end.request_id),
                           std::move(*image), options.image));
        continue;
      }
      auto sent = respond(connection, attempt_id, end.request_id, std::move(end.outcome));
      if (!sent) co_return fail(std::move(sent.error()));
      continue;
    }

    auto next = session::next_query_request<Request>(std::get<3>(r), kRequestRules, attempt_id,
                                                     read_request);
    if (next.end) co_return std::move(*next.end);
    if (!next.request) continue;
    Request& request = *next.request;
    const std::string& request_id = request.request_id;

    std::optional<QueryError> refusal;
    auto query = pelm_accessibility::uiql::read_query(request.query);
    const bool action = query && is_action(query->op);
    if (!query) {
      refusal = error_of("invalid_query", "Invalid UIQL command");
    } else if (action && !input_granted) {
      refusal = error_of("permission_denied", "UIQL action requires the input grant");
    } else if (action && action_request_ids.contains(request_id)) {
      refusal = error_of("duplicate_request",
                         "Action request was already dispatched; inspect the UI before retrying");
    } else if (action && action_request_ids.size() >= kMaxActionIds) {
      refusal =
          QueryError::create("request_limit", "Open a new UIQL connection and obtain new refs");
    } else if (transferring || !worker_client) {
      refusal = error_of("busy", "A UIQL query is already in progress");
    }
    if (refusal) {
      auto sent = respond(connection, attempt_id, request_id, std::move(*refusal));
      if (!sent) co_return fail(std::move(sent.error()));
      continue;
    }

    if (action) action_request_ids.insert(request_id);
    WorkerClient lent = std::move(*worker_client);
    worker_client.reset();
    pending_exchange.spawn(ex, run_exchange(std::move(lent), std::move(*query), request_id));
  }
}

}  // namespace pelm_agent::uiql
