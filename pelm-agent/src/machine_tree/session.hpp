// The machine-tree channel session: announces itself with
// "machine_tree_ready", then answers every "machine_tree_refresh" with one
// "machine_tree_result" carrying a fresh snapshot or an error text. One
// refresh runs at a time; a second request meanwhile is answered busy. Any
// message that breaks the protocol ends the session with a code text and
// no answer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "pelm-agent/src/attempt/attempt_config.hpp"
#include "pelm-agent/src/attempt/stop_signal.hpp"
#include "pelm-agent/src/machine_tree/snapshot_worker.hpp"
#include "pelm-agent/src/net/ws_connection.hpp"
#include "pelm-base/src/expected.hpp"
#include "pelm-base/src/json/error.hpp"
#include "pelm-base/src/json/value.hpp"

namespace pelm_agent::machine_tree {

inline constexpr std::size_t kMaxRefreshBytes = 4096;
inline constexpr std::size_t kMaxRequestIdBytes = 80;
inline constexpr std::string_view kBusyText = "Refresh already in progress";

// The request record, read strictly (unknown and repeated members refused).
struct Refresh {
  std::string type;
  std::uint32_t protocol_version = 0;
  std::string request_id;
  std::string communication_attempt_id;
  // Null when absent.
  pelm_base::json::Value options;
};

std::expected<Refresh, pelm_base::json::Error> read_refresh(std::string_view text);

struct SessionOptions {
  SnapshotRunnerOptions runner;
};

// Nothing after an orderly end (stop, end or close of the peer's stream),
// else the protocol error code or "websocket is closed".
pelm_base::async::Task<std::expected<void, std::string>> run_machine_tree_session(
    net::WsConnection connection, session::StopReceiver stop, const session::AttemptConfig& attempt,
    SessionOptions options = {});

}  // namespace pelm_agent::machine_tree
