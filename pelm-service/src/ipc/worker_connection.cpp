#include "pelm-service/src/ipc/worker_connection.hpp"

#include "pelm-base/src/async/time.hpp"
#include "pelm-base/src/log/log.hpp"
#include "pelm-rmm-proto/src/framing/framing.hpp"

namespace pelm_service::ipc {

namespace async = pelm_base::async;
namespace framing = pelm_rmm_proto::framing;
namespace proto = pelm_rmm_proto;
using pelm_rmm_proto::framing::LocalStream;
using Clock = std::chrono::steady_clock;
using pelm_base::async::Task;

namespace {

constexpr std::string_view kTarget = "pelm_service::ipc";

IpcError no_reservation() {
  return identity_error("peer has no matching pending worker reservation");
}

// Reads one WorkerFrame with a cap; framing and decoding errors alike are
// frame errors.
Task<std::expected<proto::WorkerFrame, framing::FrameError>> read_worker(LocalStream& stream,
                                                                         std::size_t cap) {
  auto body = co_await framing::read_frame(stream, cap);
  if (!body) co_return std::unexpected(std::move(body.error()));
  auto frame = proto::read_worker_frame(*body);
  if (!frame) co_return std::unexpected(framing::FrameError::json(std::move(frame.error())));
  co_return std::move(*frame);
}

enum class TaskKind { query, stream, telemetry };

TaskKind kind_of(const proto::ServiceFrame& frame) {
  switch (frame.variant()) {
    case proto::ServiceFrame::Variant::RmmTask:
      return TaskKind::query;
    case proto::ServiceFrame::Variant::RmmStreamTask:
      return TaskKind::stream;
    case proto::ServiceFrame::Variant::RmmTelemetryTask:
      return TaskKind::telemetry;
  }
  return TaskKind::query;
}

}  // namespace

Task<std::expected<void, IpcError>> serve_worker_stream(
    LocalStream stream, std::string task_id, PeerIdentity peer, Clock::duration bootstrap_timeout,
    std::shared_ptr<rmm::WorkerRegistry> registry) {
  const auto bootstrap_deadline = Clock::now() + bootstrap_timeout;

  // 1. The reservation, once it knows the worker's PID.
  std::optional<rmm::WorkerReservation> reservation;
  for (;;) {
    auto ticket = registry->change_ticket();
    {
      auto g = co_await registry->lock();
      auto it = g->find(task_id);
      if (it == g->end() || it->second.reservation.deadline <= Clock::now()) {
        co_return std::unexpected(no_reservation());
      }
      if (it->second.reservation.launched_pid) reservation = it->second.reservation;
    }
    if (reservation) break;
    auto woke = co_await async::timeout_at(bootstrap_deadline, ticket.wait());
    if (!woke) co_return std::unexpected(no_reservation());
  }

  // 2. The peer.
  if (auto ok = validate_worker_peer(peer, *reservation); !ok)
    co_return std::unexpected(ok.error());

  // 3. Consume the reservation: take its outcome sender.
  std::optional<rmm::OutcomeSender> outcome;
  {
    auto g = co_await registry->lock();
    auto it = g->find(task_id);
    if (it != g->end() && it->second.outcome) {
      outcome.emplace(std::move(*it->second.outcome));
      it->second.outcome.reset();
    }
  }
  if (!outcome)
    co_return std::unexpected(identity_error("worker reservation was already consumed"));
  registry->notify_changed();

  bool outcome_sent = false;
  auto send_outcome = [&](rmm::WorkerOutcome o) {
    if (outcome_sent) return;
    outcome_sent = true;
    (void)outcome->send(std::move(o));  // a supervisor that stopped waiting is no failure
  };
  auto fail = [&](IpcError e) -> std::expected<void, IpcError> {
    send_outcome(rmm::WorkerOutcome{rmm::WorkerOutcome::Failed{e.to_string()}});
    return std::unexpected(std::move(e));
  };

  const std::int32_t pid = peer.pid;
  const auto hello_deadline = std::min(bootstrap_deadline, reservation->deadline);

  // 4. worker_hello, then the task frame, before the hello deadline.
  {
    auto hello =
        co_await async::timeout_at(hello_deadline, read_worker(stream, framing::kWorkerHelloCap));
    if (!hello) co_return fail(identity_error("no worker_hello before the bootstrap deadline"));
    if (!*hello) co_return fail(IpcError::from_frame(hello->error()));
    if (auto ok = validate_worker_hello(**hello, task_id); !ok) co_return fail(ok.error());
  }
  {
    auto text = reservation->task_frame.serialize();
    if (!text) co_return fail(IpcError::from_frame(framing::FrameError::json(text.error())));
    auto written = co_await async::timeout_at(
        hello_deadline,
        framing::write_frame(stream, std::string_view(*text), framing::kTaskFrameCap));
    if (!written) co_return fail(identity_error("task frame write missed the bootstrap deadline"));
    if (!*written) co_return fail(IpcError::from_frame(written->error()));
  }

  const TaskKind kind = kind_of(reservation->task_frame);

  // 5. Telemetry: relay the worker's frames until it closes the link or the
  // supervisor stops listening.
  if (kind == TaskKind::telemetry) {
    PELM_INFO(kTarget, "telemetry worker started; relaying its frames", {"task_id", task_id},
              {"pid", pid});
    auto [tx, rx] = async::channel<proto::WorkerFrame>(rmm::kTelemetryChannelCapacity);
    send_outcome(rmm::WorkerOutcome{rmm::WorkerOutcome::Telemetry{std::move(rx)}});
    std::expected<void, IpcError> result;
    for (;;) {
      auto frame = co_await read_worker(stream, framing::kWorkerHelloCap);
      if (!frame) {
        if (!frame.error().is_eof()) result = std::unexpected(IpcError::from_frame(frame.error()));
        break;
      }
      const std::string* frame_task = nullptr;
      if (auto* s = frame->get_if<proto::RmmSample>()) frame_task = &s->task_id;
      if (auto* e = frame->get_if<proto::RmmEvent>()) frame_task = &e->task_id;
      if (frame_task == nullptr) {
        result = std::unexpected(identity_error("telemetry worker sent an unexpected frame: " +
                                                frame->debug_rendering()));
        break;
      }
      if (*frame_task != task_id) {
        result = std::unexpected(identity_error("telemetry frame addresses task " + *frame_task +
                                                ", expected " + task_id));
        break;
      }
      if (!co_await tx.send(std::move(*frame))) break;  // the supervisor stopped listening
    }
    { auto drop = std::move(tx); }
    PELM_INFO(kTarget, "telemetry worker connection ended", {"task_id", task_id}, {"pid", pid});
    co_return result;
  }

  // 6. Query or stream: one answer before the run deadline.
  const auto run_deadline = Clock::now() + reservation->run_timeout;
  auto answer =
      co_await async::timeout_at(run_deadline, read_worker(stream, framing::kWorkerAnswerCap));
  if (!answer) {
    co_return fail(identity_error(kind == TaskKind::query
                                      ? "no rmm_result before the task deadline"
                                      : "no rmm_stream_attached before the attach deadline"));
  }
  if (!*answer) co_return fail(IpcError::from_frame(answer->error()));
  proto::WorkerFrame& frame = **answer;

  if (frame.get_if<proto::WorkerHello>()) co_return fail(identity_error("duplicate worker_hello"));
  if (frame.get_if<proto::RmmSample>() || frame.get_if<proto::RmmEvent>()) {
    co_return fail(identity_error("telemetry frame from a query or stream worker"));
  }
  if (auto* res = frame.get_if<proto::RmmResult>()) {
    if (res->task_id != task_id) {
      co_return fail(
          identity_error("rmm_result addresses task " + res->task_id + ", expected " + task_id));
    }
    PELM_INFO(kTarget, "rmm worker delivered its result", {"task_id", task_id}, {"pid", pid},
              {"status", pelm_rmm_proto::to_string(res->result.status)});
    send_outcome(rmm::WorkerOutcome{rmm::WorkerOutcome::Result{std::move(res->result)}});
    co_return std::expected<void, IpcError>{};
  }
  auto* attached = frame.get_if<proto::RmmStreamAttached>();
  if (kind == TaskKind::query)
    co_return fail(identity_error("rmm_stream_attached from a query worker"));
  if (attached->task_id != task_id) {
    co_return fail(identity_error("rmm_stream_attached addresses task " + attached->task_id +
                                  ", expected " + task_id));
  }

  // 7. An attached stream: hold the connection until the worker closes it.
  PELM_INFO(kTarget, "rmm stream worker attached; holding its connection", {"task_id", task_id},
            {"pid", pid});
  auto [ended_tx, ended_rx] = async::oneshot<std::monostate>();
  send_outcome(rmm::WorkerOutcome{rmm::WorkerOutcome::StreamAttached{std::move(ended_rx)}});
  std::expected<void, IpcError> result;
  auto next = co_await read_worker(stream, framing::kWorkerHelloCap);
  if (next) {
    result = std::unexpected(
        identity_error("stream worker sent a frame after attaching: " + next->debug_rendering()));
  } else if (!next.error().is_eof()) {
    result = std::unexpected(IpcError::from_frame(next.error()));
  }
  { auto drop = std::move(ended_tx); }
  PELM_INFO(kTarget, "rmm stream worker connection ended", {"task_id", task_id}, {"pid", pid});
  co_return result;
}

}  // namespace pelm_service::ipc
