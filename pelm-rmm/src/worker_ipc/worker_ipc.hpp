// The worker's half of the worker link: introduce the worker, take its one
// task frame, check that it is meant for this worker, and run it as a query
// (one rmm_result), a stream (rmm_stream_attached, then the stream on its
// own channel while the link is watched) or telemetry (rmm_sample and
// rmm_event frames until the service closes the link).
//
//   auto r = co_await worker_ipc::serve(std::move(socket), task_id);
//   if (!r) log("worker failed", r.error().to_string());   // "read task frame: ..."
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pelm-base/src/async/task.hpp"
#include "pelm-base/src/expected.hpp"
#include "pelm-rmm-proto/src/framing/frames.hpp"
#include "pelm-rmm-proto/src/framing/local_stream.hpp"
#include "pelm-rmm-proto/src/lib/worker_frame.hpp"
#include "pelm-rmm/src/streams/streams.hpp"
#include "pelm-rmm/src/telemetry/telemetry.hpp"

namespace pelm_rmm::worker_ipc {

using pelm_base::async::Task;
using pelm_rmm_proto::framing::LocalStream;

inline constexpr std::size_t kHelloCap = 1048576;
inline constexpr std::size_t kTaskFrameReadCap = 65536;
inline constexpr std::size_t kResultCap = 4194304;
inline constexpr std::size_t kOversizeErrorCap = 1048576;
inline constexpr std::size_t kAttachedCap = 1048576;
inline constexpr std::size_t kLinkReadCap = 65536;
inline constexpr std::size_t kTelemetryFrameCap = 65536;
inline constexpr std::chrono::seconds kTaskFrameDeadline{10};

// A failure with its chain of context texts, rendered outermost first, each
// followed by ": " and its cause.
class Failure {
 public:
  explicit Failure(std::string root) : chain_{std::move(root)} {}
  Failure context(std::string outer) && {
    chain_.insert(chain_.begin(), std::move(outer));
    return std::move(*this);
  }
  std::string to_string() const;
  const std::vector<std::string>& chain() const { return chain_; }

 private:
  std::vector<std::string> chain_;
};

// The two halves of the link: one read at a time, one write at a time, each
// from its own task.
struct Link {
  std::shared_ptr<LocalStream> reader;
  std::shared_ptr<LocalStream> writer;
};

// The telemetry loop with its blocking work, replaceable in tests.
struct TelemetryRunner {
  telemetry::Probes probes = telemetry::Probes::real();
};

Task<std::expected<void, Failure>> serve(LocalStream socket, std::string task_id,
                                         TelemetryRunner telemetry = {});

// "task frame addresses task <frame id>, expected <own id>".
std::expected<void, Failure> ensure_task_id(std::string_view frame_task_id,
                                            std::string_view own_task_id);

// Sends the result as rmm_result under the 4 MiB cap; a result over it is
// replaced by a "result_too_large" error result.
Task<std::expected<void, Failure>> send_result(LocalStream& writer, const std::string& task_id,
                                               pelm_rmm_proto::TaskResult result);

// Sends rmm_stream_attached, then runs the stream while watching the link.
Task<std::expected<void, Failure>> serve_stream(Link link, std::string task_id,
                                                pelm_rmm_proto::TaskKind kind,
                                                pelm_base::json::Value params,
                                                streams::Channel channel);

// Relays the sampling loop's output until the service closes the link.
Task<std::expected<void, Failure>> serve_telemetry(Link link, std::string task_id,
                                                   std::uint64_t interval_ms,
                                                   pelm_rmm_proto::TelemetryDetectors detectors,
                                                   TelemetryRunner runner = {});

}  // namespace pelm_rmm::worker_ipc
