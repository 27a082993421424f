// The worker connection, served over a socket pair whose other end plays
// the worker.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include "pelm-base/src/async/runtime.hpp"
#include "pelm-base/src/async/time.hpp"
#include "pelm-service/src/ipc/connection.hpp"
#include "pelm-service/src/ipc/worker_connection.hpp"
#include "pelm-service/tests/ipc_test_support.hpp"

namespace {

namespace async = pelm_base::async;
namespace ipc = pelm_service::ipc;
namespace rmm = pelm_service::rmm;
namespace proto = pelm_rmm_proto;
using ipc_test::recv_frame_fd;
using ipc_test::send_frame_fd;
using namespace std::chrono_literals;

class WorkerLink : public ::testing::Test {
 protected:
  void SetUp() override { capture = ipc_test::install_capture(); }
  void TearDown() override {
    if (peer >= 0) ::close(peer);
    pelm_base::log::reset_for_tests();
  }

  rmm::WorkerReservation reservation(proto::ServiceFrame::Variant kind, bool with_pid = true) {
    rmm::WorkerReservation r{"task-1", ipc_test::self_exe(), frame_of(kind)};
    r.target_uid = static_cast<std::uint32_t>(::geteuid());
    if (with_pid) r.launched_pid = static_cast<std::int32_t>(::getpid());
    r.deadline = std::chrono::steady_clock::now() + 60s;
    r.run_timeout = 10s;
    return r;
  }
  static proto::ServiceFrame frame_of(proto::ServiceFrame::Variant kind) {
    const proto::TaskSpec spec{proto::TaskKind::ReportSystem, pelm_base::json::Value(), {}};
    switch (kind) {
      case proto::ServiceFrame::Variant::RmmTask:
        return proto::RmmTask{"task-1", spec};
      case proto::ServiceFrame::Variant::RmmStreamTask:
        return proto::RmmStreamTask{
            "task-1", proto::TaskSpec{proto::TaskKind::Term, pelm_base::json::Value(), {}},
            "s-1",    "wss://backend/v1/ws/channel",
            "c-1",    "ticket-1",
            false};
      case proto::ServiceFrame::Variant::RmmTelemetryTask:
        return proto::RmmTelemetryTask{"task-1", 1000, {}};
    }
    return proto::RmmTask{"task-1", spec};
  }
  static std::string sample(int i) {
    return R"({"taken_at":"t","cpu_percent":1,"memory_used_bytes":2,"volumes":[],)"
           R"("uptime_seconds":3,"boot_time":"b","process_count":)" +
           std::to_string(i) + "}";
  }
  void insert(rmm::WorkerReservation r) {
    outcome.emplace(rt.block_on(registry->insert(std::move(r))));
  }
  void serve(std::chrono::milliseconds bootstrap = 10000ms) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    if (peer >= 0) ::close(peer);
    peer = fds[1];
    auto stream = pelm_rmm_proto::framing::LocalStream::adopt(rt.executor(), fds[0]);
    ASSERT_TRUE(stream);
    auto id = ipc::own_process_identity();
    ASSERT_TRUE(id);
    served =
        rt.spawn(ipc::serve_worker_stream(std::move(*stream), "task-1", *id, bootstrap, registry));
  }
  std::expected<void, ipc::IpcError> result() {
    auto r = served.blocking_join();
    EXPECT_TRUE(r);
    return *r;
  }
  std::optional<rmm::WorkerOutcome> take_outcome(std::chrono::milliseconds limit = 20000ms) {
    auto r = rt.block_on(async::timeout(limit, outcome->recv()));
    if (!r || !*r) return std::nullopt;
    return std::move(**r);
  }
  void hello_and_task(std::string_view expected_task) {
    ASSERT_TRUE(
        send_frame_fd(peer, R"({"type":"worker_hello","protocol_version":1,"task_id":"task-1"})"));
    auto task = recv_frame_fd(peer);
    ASSERT_TRUE(task) << capture->dump();
    EXPECT_EQ(*task, expected_task);
  }

  async::Runtime rt{async::RuntimeOptions::multi_thread(2, "ipc-test")};
  std::shared_ptr<ipc_test::Capture> capture;
  std::shared_ptr<rmm::WorkerRegistry> registry = rmm::WorkerRegistry::create();
  std::optional<rmm::OutcomeReceiver> outcome;
  async::JoinHandle<std::expected<void, ipc::IpcError>> served;
  int peer = -1;
};

TEST_F(WorkerLink, QueryWaitsForItsPidThenDeliversTheResult) {
  insert(reservation(proto::ServiceFrame::Variant::RmmTask, false));
  serve();
  ::usleep(100000);
  EXPECT_FALSE(served.is_finished());
  ASSERT_TRUE(rt.block_on(registry->record_pid("task-1", ::getpid())));
  hello_and_task(R"({"type":"rmm_task","task_id":"task-1","kind":"report.system"})");
  ASSERT_TRUE(send_frame_fd(
      peer, R"({"type":"rmm_result","task_id":"task-1","status":"ok","payload":{"a":1}})"));
  auto o = take_outcome();
  ASSERT_TRUE(o);
  auto* res = std::get_if<rmm::WorkerOutcome::Result>(&o->v);
  ASSERT_NE(res, nullptr);
  EXPECT_EQ(res->result.status, proto::TaskStatus::Ok);
  EXPECT_TRUE(result());
  EXPECT_TRUE(capture->has({"rmm worker delivered its result", "status=\"ok\""}));
  EXPECT_TRUE(ipc_test::reads_eof_fd(peer));
  // The reservation stays for the supervisor; a second connection finds it
  // consumed.
  serve();
  auto again = result();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().to_string(), "worker reservation was already consumed");
}

TEST_F(WorkerLink, RefusalsBeforeTheReservationIsConsumed) {
  // No PID before the bootstrap deadline.
  insert(reservation(proto::ServiceFrame::Variant::RmmTask, false));
  serve(300ms);
  auto r = result();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "peer has no matching pending worker reservation");
  EXPECT_EQ(r.error().kind(), ipc::IpcError::Kind::permission_denied);
  // Another process's PID.
  auto other = reservation(proto::ServiceFrame::Variant::RmmTask);
  other.launched_pid = 1;
  insert(other);
  serve();
  r = result();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "peer PID does not match the launched worker");
  // Another executable.
  auto exe = reservation(proto::ServiceFrame::Variant::RmmTask);
  exe.expected_executable = "/usr/bin/true";
  insert(exe);
  serve();
  r = result();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "peer executable is not the packaged worker");
  // None of these consumed the reservation: the real worker still gets in.
  insert(reservation(proto::ServiceFrame::Variant::RmmTask));
  serve();
  hello_and_task(R"({"type":"rmm_task","task_id":"task-1","kind":"report.system"})");
}

TEST_F(WorkerLink, WrongFirstFramesFailTheRun) {
  struct Case {
    std::string first;
    const char* error;
  };
  const std::vector<Case> cases = {
      {R"({"type":"worker_hello","protocol_version":2,"task_id":"task-1"})",
       "worker_hello protocol mismatch"},
      {R"({"type":"worker_hello","protocol_version":1,"task_id":"task-2"})",
       "worker_hello protocol mismatch"},
      {R"({"type":"rmm_stream_attached","task_id":"task-1"})",
       "first worker frame is not worker_hello"},
      {R"({"type":"rmm_task","task_id":"task-1"})", "invalid IPC JSON: unknown variant `rmm_task`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    insert(reservation(proto::ServiceFrame::Variant::RmmTask));
    serve();
    ASSERT_TRUE(send_frame_fd(peer, c.first));
    auto o = take_outcome();
    ASSERT_TRUE(o);
    auto* f = std::get_if<rmm::WorkerOutcome::Failed>(&o->v);
    ASSERT_NE(f, nullptr);
    EXPECT_TRUE(f->error.starts_with(c.error)) << f->error;
    auto r = result();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().to_string().starts_with(c.error));
  }
}

TEST_F(WorkerLink, AnswersOfAQuery) {
  struct Case {
    std::string answer;
    const char* error;  // empty: a result
  };
  const std::string big_ok = R"({"type":"rmm_result","task_id":"task-1","status":"ok","message":")";
  const std::vector<Case> cases = {
      {big_ok + std::string(4194304 - big_ok.size() - 2, 'm') + "\"}", ""},
      {big_ok + std::string(4194305 - big_ok.size() - 2, 'm') + "\"}",
       "IPC frame length 4194305 exceeds its configured limit"},
      {R"({"type":"rmm_result","task_id":"task-9","status":"ok"})",
       "rmm_result addresses task task-9, expected task-1"},
      {R"({"type":"worker_hello","protocol_version":1,"task_id":"task-1"})",
       "duplicate worker_hello"},
      {R"({"type":"rmm_stream_attached","task_id":"task-1"})",
       "rmm_stream_attached from a query worker"},
      {R"({"type":"rmm_sample","task_id":"task-1","sample":)" + sample(1) + "}",
       "telemetry frame from a query or stream worker"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer.substr(0, 80));
    insert(reservation(proto::ServiceFrame::Variant::RmmTask));
    serve();
    hello_and_task(R"({"type":"rmm_task","task_id":"task-1","kind":"report.system"})");
    // An answer over the cap is refused before its body is read, so its
    // sending may fail part-way.
    (void)send_frame_fd(peer, c.answer);
    auto o = take_outcome();
    ASSERT_TRUE(o);
    if (*c.error == '\0') {
      EXPECT_TRUE(std::holds_alternative<rmm::WorkerOutcome::Result>(o->v));
      EXPECT_TRUE(result());
    } else {
      auto* f = std::get_if<rmm::WorkerOutcome::Failed>(&o->v);
      ASSERT_NE(f, nullptr);
      EXPECT_EQ(f->error, c.error);
      EXPECT_FALSE(result());
    }
  }
}

TEST_F(WorkerLink, StreamAttachHoldsTheConnectionUntilTheWorkerCloses) {
  auto r = reservation(proto::ServiceFrame::Variant::RmmStreamTask);
  insert(r);
  serve();
  hello_and_task(R"({"type":"rmm_stream_task","task_id":"task-1","kind":"term","stream_id":"s-1",)"
                 R"("backend_url":"wss://backend/v1/ws/channel","communication_channel_id":"c-1",)"
                 R"("ticket":"ticket-1","allow_insecure_ws":false})");
  ASSERT_TRUE(send_frame_fd(peer, R"({"type":"rmm_stream_attached","task_id":"task-1"})"));
  auto o = take_outcome();
  ASSERT_TRUE(o);
  auto* a = std::get_if<rmm::WorkerOutcome::StreamAttached>(&o->v);
  ASSERT_NE(a, nullptr);
  EXPECT_FALSE(served.is_finished());
  ::close(peer);
  peer = -1;
  auto ended = rt.block_on(async::timeout(20s, a->ended.recv()));
  ASSERT_TRUE(ended);
  EXPECT_FALSE(*ended);  // closed without a value: the connection ended
  EXPECT_TRUE(result());
  EXPECT_TRUE(capture->has({"rmm stream worker connection ended"}));
  // A frame after attaching ends it with a rendering that names no values.
  insert(r);
  serve();
  hello_and_task(R"({"type":"rmm_stream_task","task_id":"task-1","kind":"term","stream_id":"s-1",)"
                 R"("backend_url":"wss://backend/v1/ws/channel","communication_channel_id":"c-1",)"
                 R"("ticket":"ticket-1","allow_insecure_ws":false})");
  ASSERT_TRUE(send_frame_fd(peer, R"({"type":"rmm_stream_attached","task_id":"task-1"})"));
  ASSERT_TRUE(take_outcome());
  ASSERT_TRUE(send_frame_fd(
      peer,
      R"({"type":"rmm_result","task_id":"task-1","status":"ok","message":"private output"})"));
  auto res = result();
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().to_string(),
            "stream worker sent a frame after attaching: RmmResult { task_id, result }");
}

TEST_F(WorkerLink, TelemetryIsRelayedWithBackPressure) {
  insert(reservation(proto::ServiceFrame::Variant::RmmTelemetryTask));
  serve();
  hello_and_task(R"({"type":"rmm_telemetry_task","task_id":"task-1","interval_ms":1000,)"
                 R"("detectors":{"process_cpu":{"enabled":true,"core_fraction":0.9,"seconds":60,)"
                 R"("cooldown_seconds":600}}})");
  auto o = take_outcome();
  ASSERT_TRUE(o);
  auto* t = std::get_if<rmm::WorkerOutcome::Telemetry>(&o->v);
  ASSERT_NE(t, nullptr);
  // 64 frames fit the channel; more stay with the worker until read.
  for (int i = 0; i < 100; ++i) {
    ASSERT_TRUE(send_frame_fd(
        peer, R"({"type":"rmm_sample","task_id":"task-1","sample":)" + sample(i) + "}"));
  }
  ::usleep(200000);
  EXPECT_EQ(t->frames.size(), 64u);
  for (int i = 0; i < 100; ++i) {
    auto f = rt.block_on(async::timeout(20s, t->frames.recv()));
    ASSERT_TRUE(f && *f);
    EXPECT_EQ((*f)->type(), "rmm_sample");
  }
  ASSERT_TRUE(send_frame_fd(
      peer,
      R"({"type":"rmm_event","task_id":"task-7","event":{"type":"process_cpu","taken_at":"t","evidence":null}})"));
  auto res = result();
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().to_string(), "telemetry frame addresses task task-7, expected task-1");
  auto closed = rt.block_on(async::timeout(20s, t->frames.recv()));
  ASSERT_TRUE(closed);
  EXPECT_FALSE(*closed);
  // A worker that closes at once: the outcome, then a closed channel.
  insert(reservation(proto::ServiceFrame::Variant::RmmTelemetryTask));
  serve();
  hello_and_task(R"({"type":"rmm_telemetry_task","task_id":"task-1","interval_ms":1000,)"
                 R"("detectors":{"process_cpu":{"enabled":true,"core_fraction":0.9,"seconds":60,)"
                 R"("cooldown_seconds":600}}})");
  ::close(peer);
  peer = -1;
  auto o2 = take_outcome();
  ASSERT_TRUE(o2);
  auto* t2 = std::get_if<rmm::WorkerOutcome::Telemetry>(&o2->v);
  ASSERT_NE(t2, nullptr);
  EXPECT_TRUE(result());
  auto end = rt.block_on(async::timeout(20s, t2->frames.recv()));
  ASSERT_TRUE(end);
  EXPECT_FALSE(*end);
}

TEST_F(WorkerLink, ReservationDeadlineCutsTheHelloShort) {
  auto r = reservation(proto::ServiceFrame::Variant::RmmTask);
  r.deadline = std::chrono::steady_clock::now() + 300ms;
  insert(r);
  serve(10000ms);
  auto o = take_outcome();
  ASSERT_TRUE(o);
  auto* f = std::get_if<rmm::WorkerOutcome::Failed>(&o->v);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->error, "no worker_hello before the bootstrap deadline");
  EXPECT_FALSE(result());
}

}  // namespace
