// The stream channel of a stream task: the worker's own WebSocket to the
// backend's channel endpoint, paired with the operator's side by one attach
// exchange, and the three stream bodies that run over it (the process
// monitor, the unified-log watch and the terminal).
//
//   auto ch = co_await streams::attach(url, channel_id, false, stream_id, ticket);
//   auto r = co_await streams::run(TaskKind::PmonWatch, params, std::move(*ch));
//
// Every JSON object the worker sends carries its members in ascending byte
// order of their names.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

#include "pelm-base/src/async/task.hpp"
#include "pelm-base/src/expected.hpp"
#include "pelm-base/src/json/value.hpp"
#include "pelm-base/src/net/websocket.hpp"
#include "pelm-rmm-proto/src/lib/task.hpp"
#include "pelm-rmm/src/pmon/pmon.hpp"
#include "pelm-rmm/src/tasks/tasks.hpp"
#include "pelm-rmm/src/term/term.hpp"

namespace pelm_rmm::streams {

namespace json = pelm_base::json;
using pelm_base::async::Task;
using pelm_rmm_proto::TaskKind;
using Channel = pelm_base::net::WsConnection;

inline constexpr std::chrono::seconds kAttachDeadline{35};
inline constexpr std::size_t kMaxIncoming = 1048576;

// The channel URL: backend_url, "?id=" and the channel id (any character
// outside the unreserved set percent-encoded, so that the id cannot reach
// into the rest of the request target).
std::string channel_url(std::string_view backend_url, std::string_view channel_id);

// Checks the URL, dials it and runs the attach exchange, all within 35 s.
// Fails with one of the attach failure texts.
Task<std::expected<Channel, std::string>> attach(std::string backend_url,
                                                 std::string communication_channel_id,
                                                 bool allow_insecure_ws, std::string stream_id,
                                                 std::string ticket);

// Runs the body of a stream kind, then logs "stream ended". A query kind
// fails at once with "<kind> is not a stream kind".
Task<std::expected<void, std::string>> run(TaskKind kind, json::Value params, Channel channel);

// Sends one JSON text frame; whether it was sent.
Task<bool> send_json(Channel& channel, const json::Value& value);
// Sends the stream error frame of a task error ({"error":code,"message":...})
// and closes the channel; failures are ignored.
Task<void> send_error(Channel& channel, tasks::TaskError error);
// Whether the peer is still there after this item of the channel.
bool peer_alive(const std::optional<pelm_base::net::WsMessage>& item);
// Sends a close frame without a status code; errors are ignored.
Task<void> close_channel(Channel& channel);

// ---- pmon.watch ----------------------------------------------------------------

struct PmonWatchParams {
  std::uint64_t interval_ms = 2000;
  pmon::PmonView view;
  // "struct PmonWatchParams"; null gives the defaults.
  static std::expected<PmonWatchParams, tasks::TaskError> read(const json::Value& params);
};

// A text frame {"type":"view", ...view members}: the new view, else none.
std::optional<pmon::PmonView> view_frame(std::string_view text);

Task<std::expected<void, std::string>> run_pmon_watch(Channel channel, json::Value params);

// ---- events.watch --------------------------------------------------------------

Task<void> run_events_watch(Channel channel, json::Value params);

// ---- term ----------------------------------------------------------------------

struct TermParams {
  std::optional<std::string> shell;
  std::uint16_t cols = 80;
  std::uint16_t rows = 24;
  // "struct TermParams"; null gives the defaults.
  static std::expected<TermParams, tasks::TaskError> read(const json::Value& params);
};

// Operator input held back while the terminal's input queue is full, in
// order, up to kPendingInputCap bytes.
inline constexpr std::size_t kPendingInputCap = 16u << 20;
// Output chunks relayed in a row before the other sources go first once.
inline constexpr unsigned kOutputRun = 16;

class PendingInput {
 public:
  // Holds the chunk; false (the chunk dropped) when that would pass the cap.
  bool push(term::Chunk chunk);
  // Moves held chunks into the queue while it has room; drops them all once
  // the queue is closed (the writer job has ended).
  void flush(const pelm_base::async::Sender<term::Chunk>& input);
  bool empty() const { return chunks_.empty(); }
  std::size_t bytes() const { return bytes_; }

 private:
  std::deque<term::Chunk> chunks_;
  std::size_t bytes_ = 0;
};

// A control frame: {"type":"resize","cols":C,"rows":R} resizes; anything
// else is logged and ignored.
void handle_term_control(term::Session& session, std::string_view text);

Task<void> run_term(Channel channel, json::Value params);

}  // namespace pelm_rmm::streams
