// The UIQL channel session: announces what it can do in "uiql_ready",
// then reads query requests, checks each one, runs its query in the UIQL
// worker (one at a time) and answers with "uiql_result" or an image
// transfer. Failures of one well-formed request are answered and the
// session goes on; framing failures of the channel end it with a code
// text and no answer.
#pragma once

#include <cstddef>
#include <string>

#include "pelm-accessibility/src/uiql_query/query.hpp"
#include "pelm-agent/src/attempt/attempt_config.hpp"
#include "pelm-agent/src/attempt/stop_signal.hpp"
#include "pelm-agent/src/net/ws_connection.hpp"
#include "pelm-agent/src/uiql/outcome.hpp"
#include "pelm-agent/src/uiql/respond.hpp"
#include "pelm-agent/src/uiql/worker_client.hpp"
#include "pelm-base/src/expected.hpp"

namespace pelm_agent::uiql {

inline constexpr std::size_t kMaxRequestBytes = 16384;
inline constexpr std::size_t kMaxRequestIdBytes = 80;
inline constexpr std::size_t kMaxActionIds = 4096;

// The "uiql_ready" text for an attempt with or without the input grant.
std::string ready_text(const session::AttemptConfig& attempt, bool input_granted);

// What one exchange step gives back: the client (lent to it) and the answer.
struct ExchangeEnd {
  uiql_worker::WorkerClient worker_client;
  std::string request_id;
  Outcome outcome;
};

pelm_base::async::Task<ExchangeEnd> run_exchange(uiql_worker::WorkerClient worker_client,
                                                 pelm_accessibility::uiql::Query query,
                                                 std::string request_id);

struct SessionOptions {
  uiql_worker::ClientOptions client;
  ImageTransferOptions image;
};

// Nothing after an orderly end (stop, end or close of the channel), else
// the session-ending text.
pelm_base::async::Task<std::expected<void, std::string>> run_uiql_session(
    net::WsConnection connection, session::StopReceiver stop, const session::AttemptConfig& attempt,
    SessionOptions options = {});

}  // namespace pelm_agent::uiql
