#include "pelm-rmm/src/worker_ipc/worker_ipc.hpp"

#include <exception>

#include "pelm-base/src/async/select.hpp"
#include "pelm-base/src/async/task.hpp"
#include "pelm-base/src/async/time.hpp"
#include "pelm-base/src/log/log.hpp"
#include "pelm-rmm/src/tasks/tasks.hpp"

namespace pelm_rmm::worker_ipc {

namespace async = pelm_base::async;
namespace framing = pelm_rmm_proto::framing;
namespace log = pelm_base::log;
namespace proto = pelm_rmm_proto;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kTarget = "pelm_rmm::worker_ipc";

using ReadOutcome = std::expected<proto::ServiceFrame, framing::FrameError>;

// One frame read on the link's reading half. The task owns its half, so it
// may be abandoned (its bytes go with it) without touching the caller.
Task<ReadOutcome> read_link(std::shared_ptr<LocalStream> reader, std::size_t cap) {
  co_return co_await framing::read_service_frame(*reader, cap);
}

Failure frame_failure(std::string context, const framing::FrameError& e) {
  return Failure(e.to_string()).context(std::move(context));
}

// A task that ended by an exception: the worker's panic policy holds for
// every task, so it ends the process.
template <class T>
void abort_on_panic(const std::expected<T, async::JoinError>& r) {
  if (!r && r.error().is_panic()) std::rethrow_exception(r.error().panic_payload());
}

template <class T>
Task<void> stop(async::JoinHandle<T>& h) {
  h.abort();
  auto r = co_await async::timeout(5s, h.join());
  (void)r;
}

}  // namespace

std::string Failure::to_string() const {
  std::string out;
  for (std::size_t i = 0; i < chain_.size(); ++i) {
    if (i) out += ": ";
    out += chain_[i];
  }
  return out;
}

std::expected<void, Failure> ensure_task_id(std::string_view frame_task_id,
                                            std::string_view own_task_id) {
  if (frame_task_id == own_task_id) return {};
  return std::unexpected(Failure("task frame addresses task " + std::string(frame_task_id) +
                                 ", expected " + std::string(own_task_id)));
}

Task<std::expected<void, Failure>> send_result(LocalStream& writer, const std::string& task_id,
                                               proto::TaskResult result) {
  const proto::WorkerFrame frame(proto::RmmResult{task_id, std::move(result)});
  auto sent = co_await framing::send_frame(writer, frame, kResultCap);
  if (sent) co_return std::expected<void, Failure>{};
  if (sent.error().kind() != framing::FrameError::Kind::too_long) {
    co_return std::unexpected(frame_failure("send rmm_result", sent.error()));
  }
  const std::uint64_t length = sent.error().length();
  const proto::WorkerFrame replacement(proto::RmmResult{
      task_id, proto::TaskResult::failed("result_too_large", "result is " + std::to_string(length) +
                                                                 " bytes, cap " +
                                                                 std::to_string(kResultCap))});
  auto again = co_await framing::send_frame(writer, replacement, kOversizeErrorCap);
  if (!again) co_return std::unexpected(frame_failure("send oversize error", again.error()));
  co_return std::expected<void, Failure>{};
}

Task<std::expected<void, Failure>> serve(LocalStream socket, std::string task_id,
                                         TelemetryRunner telemetry) {
  auto halves = std::move(socket).split();
  if (!halves) co_return std::unexpected(Failure(halves.error().to_string()).context("split link"));
  Link link{std::make_shared<LocalStream>(std::move(halves->first)),
            std::make_shared<LocalStream>(std::move(halves->second))};

  // 1. worker_hello.
  {
    const proto::WorkerFrame hello(proto::WorkerHello{proto::kWorkerProtocolVersion, task_id});
    auto sent = co_await framing::send_frame(*link.writer, hello, kHelloCap);
    if (!sent) co_return std::unexpected(frame_failure("send worker_hello", sent.error()));
  }

  // 2. The one task frame, within 10 seconds.
  auto read = read_link(link.reader, kTaskFrameReadCap);
  auto got = co_await async::timeout(kTaskFrameDeadline, std::move(read));
  if (!got) co_return std::unexpected(Failure("no task frame within 10s"));
  if (!*got) co_return std::unexpected(frame_failure("read task frame", got->error()));
  proto::ServiceFrame frame = std::move(**got);

  // 3. By variant; the task id is checked before anything else of the task.
  if (auto* t = frame.get_if<proto::RmmTask>()) {
    if (auto ok = ensure_task_id(t->task_id, task_id); !ok) co_return std::unexpected(ok.error());
    const std::string_view kind = proto::to_string(t->spec.kind);
    PELM_INFO(kTarget, "running query task", {"kind", kind});
    proto::TaskResult result;
    if (proto::is_stream_kind(t->spec.kind)) {
      result = proto::TaskResult::failed(
          "invalid_kind",
          std::string(kind) + " is a stream kind; it needs rmm_stream_task, not rmm_task");
    } else {
      auto payload = co_await tasks::run_query(t->spec.kind, t->spec.params);
      result = payload ? proto::TaskResult::ok(std::move(*payload))
                       : std::move(payload.error()).into_result();
    }
    co_return co_await send_result(*link.writer, task_id, std::move(result));
  }
  if (auto* s = frame.get_if<proto::RmmStreamTask>()) {
    if (auto ok = ensure_task_id(s->task_id, task_id); !ok) co_return std::unexpected(ok.error());
    PELM_INFO(kTarget, "attaching stream task", {"kind", proto::to_string(s->spec.kind)},
              {"stream_id", s->stream_id});
    auto channel = co_await streams::attach(s->backend_url, s->communication_channel_id,
                                            s->allow_insecure_ws, s->stream_id, s->ticket);
    if (!channel) {
      PELM_WARN(kTarget, "stream attach failed", {"error", log::display(channel.error())});
      auto failed = proto::TaskResult::failed("attach_failed", channel.error());
      co_return co_await send_result(*link.writer, task_id, std::move(failed));
    }
    co_return co_await serve_stream(std::move(link), task_id, s->spec.kind,
                                    std::move(s->spec.params), std::move(*channel));
  }
  auto& tele = std::get<proto::RmmTelemetryTask>(frame.frame());
  if (auto ok = ensure_task_id(tele.task_id, task_id); !ok) co_return std::unexpected(ok.error());
  PELM_INFO(kTarget, "starting telemetry", {"interval_ms", tele.interval_ms});
  co_return co_await serve_telemetry(std::move(link), task_id, tele.interval_ms, tele.detectors,
                                     std::move(telemetry));
}

Task<std::expected<void, Failure>> serve_stream(Link link, std::string task_id,
                                                proto::TaskKind kind, pelm_base::json::Value params,
                                                streams::Channel channel) {
  {
    const proto::WorkerFrame attached(proto::RmmStreamAttached{task_id});
    auto sent = co_await framing::send_frame(*link.writer, attached, kAttachedCap);
    if (!sent) co_return std::unexpected(frame_failure("send rmm_stream_attached", sent.error()));
  }
  const async::Executor ex = co_await async::current_executor;
  auto body = streams::run(kind, std::move(params), std::move(channel));
  auto stream = async::spawn(ex, std::move(body));
  auto read = read_link(link.reader, kLinkReadCap);
  auto watch = async::spawn(ex, std::move(read));
  async::SelectRng rng;
  auto first = co_await async::select(rng, async::on(stream), async::on(watch));
  if (first.index() == 0) {
    co_await stop(watch);
    auto& ended = std::get<0>(first);
    abort_on_panic(ended);
    if (!ended) co_return std::unexpected(Failure(ended.error().to_string()));
    if (!*ended) co_return std::unexpected(Failure(ended->error()));
    co_return std::expected<void, Failure>{};
  }
  auto& link_end = std::get<1>(first);
  abort_on_panic(link_end);
  // The stream is abandoned: its channel goes without a closing handshake.
  co_await stop(stream);
  if (!link_end)
    co_return std::unexpected(Failure(link_end.error().to_string()).context("service connection"));
  if (!*link_end) {
    if (link_end->error().is_eof()) {
      PELM_INFO(kTarget, "service closed the IPC connection; ending stream");
      co_return std::expected<void, Failure>{};
    }
    co_return std::unexpected(frame_failure("service connection", link_end->error()));
  }
  co_return std::unexpected(
      Failure("unexpected service frame during stream: " + (*link_end)->debug_rendering()));
}

Task<std::expected<void, Failure>> serve_telemetry(Link link, std::string task_id,
                                                   std::uint64_t interval_ms,
                                                   proto::TelemetryDetectors detectors,
                                                   TelemetryRunner runner) {
  const async::Executor ex = co_await async::current_executor;
  auto [tx, rx] = async::channel<telemetry::Output>(telemetry::kOutputQueue);
  const auto interval = std::chrono::milliseconds(std::max<std::uint64_t>(interval_ms, 100));
  auto sampling = telemetry::run(std::move(tx), interval, detectors, std::move(runner.probes));
  auto loop = async::spawn(ex, std::move(sampling));
  auto read = read_link(link.reader, kLinkReadCap);
  auto watch = async::spawn(ex, std::move(read));
  async::SelectRng rng;

  std::expected<void, Failure> result;
  for (;;) {
    auto r = co_await async::select(rng, async::on(loop), async::on(rx), async::on(watch));
    if (r.index() == 0) {
      auto& ended = std::get<0>(r);
      abort_on_panic(ended);
      if (!ended) {
        result = std::unexpected(Failure(ended.error().to_string()).context("telemetry sampler"));
      } else if (!*ended) {
        result = std::unexpected(Failure(ended->error()).context("telemetry sampler"));
      } else {
        result = std::unexpected(Failure("telemetry sampler stopped"));
      }
      co_await stop(watch);
      co_return result;
    }
    if (r.index() == 1) {
      auto& item = std::get<1>(r);
      if (!item) {
        result = std::unexpected(Failure("telemetry channel closed"));
        break;
      }
      std::optional<proto::WorkerFrame> frame;
      if (auto* s = std::get_if<proto::TelemetrySample>(&*item)) {
        frame.emplace(proto::RmmSample{task_id, std::move(*s)});
      } else {
        frame.emplace(proto::RmmEvent{task_id, std::get<proto::TelemetryEvent>(std::move(*item))});
      }
      auto sent = co_await framing::send_frame(*link.writer, *frame, kTelemetryFrameCap);
      if (!sent) {
        result = std::unexpected(frame_failure("send telemetry frame", sent.error()));
        break;
      }
      continue;
    }
    auto& link_end = std::get<2>(r);
    abort_on_panic(link_end);
    if (!link_end) {
      result = std::unexpected(Failure(link_end.error().to_string()).context("service connection"));
    } else if (!*link_end) {
      if (link_end->error().is_eof()) {
        PELM_INFO(kTarget, "service closed the IPC connection; ending telemetry");
      } else {
        result = std::unexpected(frame_failure("service connection", link_end->error()));
      }
    } else {
      result = std::unexpected(
          Failure("unexpected service frame during telemetry: " + (*link_end)->debug_rendering()));
    }
    co_await stop(loop);
    co_return result;
  }
  co_await stop(loop);
  co_await stop(watch);
  co_return result;
}

}  // namespace pelm_rmm::worker_ipc
