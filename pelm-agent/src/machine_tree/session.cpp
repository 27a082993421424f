#include "pelm-agent/src/machine_tree/session.hpp"

#include <utility>

#include "pelm-agent/src/attempt/query_request.hpp"
#include "pelm-agent/src/uiql/json_out.hpp"
#include "pelm-base/src/async/select.hpp"
#include "pelm-base/src/async/task.hpp"

namespace pelm_agent::machine_tree {

namespace json = pelm_base::json;
namespace async = pelm_base::async;

namespace {

using Ended = std::expected<void, std::string>;

Ended fail(std::string code) { return std::unexpected(std::move(code)); }

constexpr session::QueryRequestRules kRequestRules{
    .type = "machine_tree_refresh",
    .max_bytes = kMaxRefreshBytes,
    .max_request_id_bytes = kMaxRequestIdBytes,
    .binary_code = "machine_tree_expected_json",
    .too_large_code = "machine_tree_request_too_large",
    .invalid_code = "invalid_machine_tree_request",
};

std::string ready_text(const session::AttemptConfig& attempt) {
  json::Object o{{"type", "machine_tree_ready"},
                 {"protocol_version", 1},
                 {"communication_attempt_id", attempt.communication_attempt_id},
                 {"agent_instance_id", attempt.agent_instance_id},
                 {"actions_executable", false},
                 {"operations", json::Array{"refresh_session"}}};
  return uiql::write_sorted(json::Value(std::move(o)));
}

std::string result_text(const session::AttemptConfig& attempt, std::string_view request_id,
                        json::Object payload) {
  json::Object o{{"type", "machine_tree_result"},
                 {"protocol_version", 1},
                 {"communication_attempt_id", attempt.communication_attempt_id},
                 {"request_id", request_id},
                 {"payload", json::Value(std::move(payload))}};
  return uiql::write_sorted(json::Value(std::move(o)));
}

std::string error_result(const session::AttemptConfig& attempt, std::string_view request_id,
                         std::string_view error) {
  return result_text(attempt, request_id, json::Object{{"error", error}});
}

}  // namespace

async::Task<std::expected<void, std::string>> run_machine_tree_session(
    net::WsConnection connection, session::StopReceiver stop, const session::AttemptConfig& attempt,
    SessionOptions options) {
  if (auto sent = connection.send_text(ready_text(attempt)); !sent) {
    co_return fail(sent.error().to_string());
  }
  // The in-flight refresh; destroying the set abandons it (killing its child).
  async::JoinSet<SnapshotRun> refresh;
  async::SelectRng rng;
  const async::Executor ex = co_await async::current_executor;
  for (;;) {
    const bool running = !refresh.empty();
    auto r =
        co_await async::select(rng, async::on(stop), async::enabled(running, async::on(refresh)),
                               async::on(connection.events()));
    if (r.index() == 0) co_return Ended{};
    if (r.index() == 1) {
      auto& done = std::get<1>(r);
      SnapshotRun run;
      if (done) {
        run = std::move(*done);
      } else {
        // A task that ended without a result (it cannot panic by design).
        run.error = done.error().to_string();
      }
      std::string text = run.snapshot
                             ? result_text(attempt, run.request_id,
                                           json::Object{{"snapshot", std::move(*run.snapshot)}})
                             : error_result(attempt, run.request_id, run.error);
      if (auto sent = connection.send_text(std::move(text)); !sent) {
        co_return fail(sent.error().to_string());
      }
      continue;
    }
    auto next = session::next_query_request<Refresh>(
        std::get<2>(r), kRequestRules, attempt.communication_attempt_id, read_refresh);
    if (next.end) co_return std::move(*next.end);
    if (!next.request) continue;
    Refresh& request = *next.request;
    json::Value opts = std::move(request.options);
    if (opts.is_null()) opts = json::Value(json::Object{});
    if (!read_snapshot_options_value(opts)) co_return fail("invalid_machine_tree_options");
    if (!refresh.empty()) {
      if (auto sent = connection.send_text(error_result(attempt, request.request_id, kBusyText));
          !sent) {
        co_return fail(sent.error().to_string());
      }
      continue;
    }
    refresh.spawn(
        ex, run_snapshot_worker(std::move(request.request_id), std::move(opts), options.runner));
  }
}

}  // namespace pelm_agent::machine_tree
