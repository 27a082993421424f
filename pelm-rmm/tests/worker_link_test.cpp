// The worker's side of the link, driven over a socket pair by a test that
// plays the service: the hello, the task-id check, query dispatch and its
// results, the result cap, and the link closing under a running query.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include "pelm-base/src/async/runtime.hpp"
#include "pelm-rmm-proto/src/framing/local_stream.hpp"
#include "pelm-rmm-proto/src/lib/worker_frame.hpp"
#include "pelm-rmm/src/reports/support.hpp"
#include "pelm-rmm/src/worker_ipc/worker_ipc.hpp"
#include "pelm-rmm/tests/support.hpp"

namespace {

namespace async = pelm_base::async;
namespace proto = pelm_rmm_proto;
namespace framing = pelm_rmm_proto::framing;
namespace worker_ipc = pelm_rmm::worker_ipc;
using namespace std::chrono_literals;
using rmm_test::parse;
using rmm_test::recv_frame_fd;
using rmm_test::send_frame_fd;
using rmm_test::text_of;

class WorkerServe : public ::testing::Test {
 protected:
  void SetUp() override { capture = rmm_test::install_capture(); }
  void TearDown() override {
    if (peer >= 0) ::close(peer);
    pelm_rmm::reports::set_host_for_tests(nullptr);
    pelm_base::log::reset_for_tests();
  }

  // Starts serve() for task "t-1" on one end of a socket pair.
  void start(std::string task_id = "t-1") {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    peer = fds[1];
    auto stream = framing::LocalStream::adopt(rt.executor(), fds[0]);
    ASSERT_TRUE(stream);
    served = rt.spawn(worker_ipc::serve(std::move(*stream), std::move(task_id)));
    auto hello = recv_frame_fd(peer);
    ASSERT_TRUE(hello);
    EXPECT_EQ(*hello, R"({"type":"worker_hello","protocol_version":1,"task_id":"t-1"})");
  }
  std::expected<void, worker_ipc::Failure> outcome() {
    auto r = served.blocking_join();
    EXPECT_TRUE(r);
    return r ? std::move(*r) : std::expected<void, worker_ipc::Failure>{};
  }
  // One query round: the task frame, then the result frame as a value.
  proto::TaskResult query(std::string_view kind, std::string_view params = "null") {
    const std::string frame = std::string(R"({"type":"rmm_task","task_id":"t-1","kind":")") +
                              std::string(kind) + R"(","params":)" + std::string(params) + "}";
    EXPECT_TRUE(send_frame_fd(peer, frame));
    auto answer = recv_frame_fd(peer, 60000ms);
    EXPECT_TRUE(answer) << capture->dump();
    if (!answer) return {};
    auto f = proto::read_worker_frame(parse(*answer));
    EXPECT_TRUE(f);
    EXPECT_EQ(f->type(), "rmm_result");
    EXPECT_EQ(f->task_id(), "t-1");
    return f->get_if<proto::RmmResult>()->result;
  }

  async::Runtime rt{async::RuntimeOptions::multi_thread(2, "worker-test")};
  std::shared_ptr<rmm_test::LogCapture> capture;
  async::JoinHandle<std::expected<void, worker_ipc::Failure>> served;
  int peer = -1;
};

TEST_F(WorkerServe, TaskFrameForAnotherTaskEndsTheWorkerWithoutAResult) {
  start();
  ASSERT_TRUE(send_frame_fd(peer, R"({"type":"rmm_task","task_id":"t-2","kind":"report.system"})"));
  auto r = outcome();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "task frame addresses task t-2, expected t-1");
  EXPECT_TRUE(rmm_test::reads_eof_fd(peer));
  EXPECT_FALSE(capture->has({"running query task"}));
}

TEST_F(WorkerServe, UnreadableTaskFramesFailWithTheReadContext) {
  struct Case {
    std::string body;
    const char* error;
  };
  const std::string head = R"({"type":"rmm_task","task_id":"t-1","kind":"report.firewall","x":")";
  const auto sized = [&](std::size_t n) {
    return head + std::string(n - head.size() - 2, 'x') + "\"}";
  };
  const std::vector<Case> cases = {
      {sized(65536), ""},
      {sized(65537), "read task frame: IPC frame length 65537 exceeds its configured limit"},
      {R"({"type":"worker_hello","protocol_version":1,"task_id":"t-1"})",
       "read task frame: invalid IPC JSON: unknown variant `worker_hello`, expected one of "
       "`rmm_task`, `rmm_stream_task`, `rmm_telemetry_task`"},
      {R"({"type":"rmm_task","task_id":"t-1","kind":"report.System"})",
       "read task frame: invalid IPC JSON: unknown variant `report.System`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 60));
    start();
    (void)send_frame_fd(peer, c.body);
    if (*c.error == '\0') {
      // Exactly the cap: read, run (the firewall report has no source here) and answered.
      auto answer = recv_frame_fd(peer);
      ASSERT_TRUE(answer);
      EXPECT_NE(answer->find("unsupported_platform"), std::string::npos) << *answer;
      EXPECT_TRUE(outcome());
    } else {
      auto r = outcome();
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().to_string().starts_with(c.error)) << r.error().to_string();
    }
    ::close(peer);
    peer = -1;
  }
  // The service closing the link before the task frame.
  start();
  ::shutdown(peer, SHUT_WR);
  auto r = outcome();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "read task frame: IPC I/O failed: unexpected end of file");
}

TEST_F(WorkerServe, QueryKindsAnswerWithOneResult) {
  struct Case {
    const char* kind;
    const char* params;
    const char* result;  // the rmm_result's members after task_id
  };
  const Case cases[] = {
      {"term", "null",
       R"("status":"error","error":"invalid_kind","message":"term is a stream kind; it needs )"
       R"(rmm_stream_task, not rmm_task")"},
      {"report.firewall", "null", R"("status":"error","error":"unsupported_platform")"},
      {"report.system", R"({"x":1})", nullptr},
      {"action.kill_process", "{}",
       R"("status":"error","error":"invalid_params","message":"action.kill_process requires pid")"},
      {"shell.exec", R"({"argv":["/bin/echo","a b"]})", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    start();
    const std::string frame = std::string(R"({"type":"rmm_task","task_id":"t-1","kind":")") +
                              c.kind + R"(","params":)" + c.params + "}";
    ASSERT_TRUE(send_frame_fd(peer, frame));
    auto answer = recv_frame_fd(peer);
    ASSERT_TRUE(answer);
    if (c.result != nullptr) {
      EXPECT_EQ(*answer, std::string(R"({"type":"rmm_result","task_id":"t-1",)") + c.result + "}");
    } else {
      auto f = proto::read_worker_frame(parse(*answer));
      ASSERT_TRUE(f);
      const auto& res = f->get_if<proto::RmmResult>()->result;
      ASSERT_TRUE(res.is_ok()) << *answer;
      if (std::string_view(c.kind) == "shell.exec") {
        EXPECT_EQ(res.payload->if_object()->find("stdout")->as_string(), "a b\n");
      } else {
        EXPECT_EQ(res.payload->if_object()->find("os_string")->as_string(), "macOS");
      }
    }
    EXPECT_TRUE(outcome());
    EXPECT_TRUE(capture->has({"INFO pelm_rmm::worker_ipc", "running query task",
                              std::string("kind=\"") + c.kind + "\""}));
    ::close(peer);
    peer = -1;
  }
}

TEST_F(WorkerServe, ServiceClosingTheLinkDuringAQueryFailsTheResultWrite) {
  start();
  ASSERT_TRUE(send_frame_fd(
      peer,
      R"({"type":"rmm_task","task_id":"t-1","kind":"shell.exec","params":{"command":"sleep 0.5"}})"));
  ::close(peer);
  peer = -1;
  auto r = outcome();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().to_string().starts_with("send rmm_result: IPC I/O failed: "))
      << r.error().to_string();
}

// send_result over a real stream: exactly the cap goes as it is; one byte
// more is replaced by the small error result naming the refused length.
TEST(SendResult, OverTheCapIsReplacedByResultTooLarge) {
  async::Runtime rt(async::RuntimeOptions::multi_thread(2, "send-result"));
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  auto stream = framing::LocalStream::adopt(rt.executor(), fds[0]);
  ASSERT_TRUE(stream);
  const std::string head = R"({"type":"rmm_result","task_id":"t","status":"ok","payload":")";
  const std::size_t fixed = head.size() + 2;  // the closing quote and brace
  for (const std::size_t total : {worker_ipc::kResultCap, worker_ipc::kResultCap + 1}) {
    SCOPED_TRACE(total);
    std::string reader_out;
    std::thread reader([&] { reader_out = recv_frame_fd(fds[1], 60000ms).value_or(""); });
    auto result = proto::TaskResult::ok(pelm_base::json::Value(std::string(total - fixed, 'p')));
    auto sent = rt.block_on(worker_ipc::send_result(*stream, "t", std::move(result)));
    reader.join();
    ASSERT_TRUE(sent);
    if (total == worker_ipc::kResultCap) {
      EXPECT_EQ(reader_out.size(), total);
    } else {
      EXPECT_EQ(reader_out, R"({"type":"rmm_result","task_id":"t","status":"error",)"
                            R"("error":"result_too_large","message":"result is 4194305 bytes, )"
                            R"(cap 4194304"})");
    }
  }
  ::close(fds[1]);
}

TEST(EnsureTaskId, NamesBothIds) {
  EXPECT_TRUE(worker_ipc::ensure_task_id("a", "a"));
  auto r = worker_ipc::ensure_task_id("b", "a");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "task frame addresses task b, expected a");
  EXPECT_EQ(worker_ipc::Failure("root").context("middle").context("outer").to_string(),
            "outer: middle: root");
}

}  // namespace
