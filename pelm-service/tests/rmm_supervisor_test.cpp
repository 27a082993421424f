// The RMM supervisor: request validation, the worker check, the outcome
// mapping and session targets as values; then whole runs with the real
// worker process (the zedeviv binary started as "worker") connecting to the
// service's real IPC listener, with results posted to the development
// backend and streams paired on its channel WebSocket.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "pelm-base/src/async/runtime.hpp"
#include "pelm-base/src/async/time.hpp"
#include "pelm-base/src/async/watch.hpp"
#include "pelm-base/src/net/http.hpp"
#include "pelm-rmm-proto/tests/support/worker_link.hpp"
#include "pelm-service/src/ipc/macos/listener.hpp"
#include "pelm-service/src/rest/rest.hpp"
#include "pelm-service/src/rmm/supervisor.hpp"
#include "pelm-service/src/rmm/worker_process.hpp"
#include "pelm-service/src/telemetry/policy.hpp"

namespace {

namespace async = pelm_base::async;
namespace json = pelm_base::json;
namespace ipc = pelm_service::ipc;
namespace rmm = pelm_service::rmm;
namespace state = pelm_service::state;
namespace proto = pelm_rmm_proto;
using namespace std::chrono_literals;
using rmm_test::parse;
using rmm_test::text_of;

std::string result_text(const proto::TaskResult& r) { return text_of(r.to_value()); }

TEST(RmmWorkerOutput, EveryLineIsForwardedToTheEndOfThePipe) {
  auto capture = rmm_test::install_capture();
  // A forwarder that stops early closes the pipe: the writer then fails
  // instead of dying of the signal.
  ::signal(SIGPIPE, SIG_IGN);
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  // More than a pipe holds after a line that is not UTF-8: the writer only
  // finishes when the forwarder keeps reading.
  std::thread writer([fd = fds[1]] {
    std::string out = "first\n\xff\xfe bad\r\n";
    for (int i = 0; i < 4000; ++i) out += "filler line " + std::to_string(i) + "\n";
    out += "last\n";
    std::string_view rest(out);
    while (!rest.empty()) {
      const ssize_t n = ::write(fd, rest.data(), rest.size());
      if (n <= 0) break;
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    ::close(fd);
  });
  rmm::forward_worker_output(pelm_base::process::Fd(fds[0]), "t-9");
  writer.join();
  EXPECT_TRUE(capture->has({"worker: first", "task_id=\"t-9\""}));
  EXPECT_TRUE(capture->has({"worker: \xEF\xBF\xBD\xEF\xBF\xBD bad"})) << capture->dump();
  EXPECT_TRUE(capture->has({"worker: filler line 3999"}));
  EXPECT_TRUE(capture->has({"worker: last"}));
  pelm_base::log::reset_for_tests();
}

TEST(RmmValidation, KindsClassesAndContexts) {
  struct Case {
    const char* kind;
    const char* context;  // nullptr: none
    bool stream;
    const char* result;  // nullptr: valid
    const char* context_out = nullptr;
  };
  const Case cases[] = {
      {"report.sytem", nullptr, false,
       R"({"status":"error","error":"invalid_kind","message":"unknown kind report.sytem"})"},
      {"Report.system", nullptr, false,
       R"({"status":"error","error":"invalid_kind","message":"unknown kind Report.system"})"},
      {"term", nullptr, false,
       R"({"status":"error","error":"invalid_kind","message":"term is a stream kind"})"},
      {"shell.exec", nullptr, true,
       R"({"status":"error","error":"invalid_kind","message":"shell.exec is a query kind"})"},
      {"action.logout", R"({"type":"root"})", false,
       R"({"status":"error","error":"invalid_context","message":"action.logout cannot run in a root context"})"},
      {"report.system", R"({"type":"session"})", false,
       R"({"status":"error","error":"invalid_context","message":"report.system cannot run in a session context"})"},
      {"pmon.watch", R"({"type":"session","session_id":"1"})", true,
       R"({"status":"error","error":"invalid_context","message":"pmon.watch cannot run in a session context"})"},
      {"shell.exec", R"("root")", false,
       R"({"status":"error","error":"invalid_context","message":"malformed context: invalid type: string \"root\", expected internally tagged enum Context"})"},
      {"shell.exec", R"({"type":"user"})", false,
       R"({"status":"error","error":"invalid_context","message":"malformed context: unknown variant `user`, expected `root` or `session`"})"},
      // The defaults and the allowed ones.
      {"shell.exec", nullptr, false, nullptr, R"({"type":"session"})"},
      {"shell.exec", "null", false, nullptr, R"({"type":"session"})"},
      {"shell.exec", R"({"type":"root"})", false, nullptr, R"({"type":"root"})"},
      {"report.all", nullptr, false, nullptr, R"({"type":"root"})"},
      {"action.lock_screen", nullptr, false, nullptr, R"({"type":"session"})"},
      {"term", nullptr, true, nullptr, R"({"type":"session"})"},
      {"events.watch", nullptr, true, nullptr, R"({"type":"root"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.kind) + " " + (c.context ? c.context : "-"));
    std::optional<json::Value> ctx;
    if (c.context) ctx = parse(c.context);
    auto r = rmm::validate_request(c.kind, ctx, c.stream);
    if (c.result) {
      ASSERT_FALSE(r);
      EXPECT_EQ(result_text(r.error()), c.result);
    } else {
      ASSERT_TRUE(r) << result_text(r.error());
      EXPECT_EQ(text_of(r->second.to_value()), c.context_out);
    }
  }
  EXPECT_EQ(rmm::kind_budget(proto::TaskKind::ReportAll), 120s);
  EXPECT_EQ(rmm::kind_budget(proto::TaskKind::SwiServices), 60s);
  EXPECT_EQ(rmm::kind_budget(proto::TaskKind::ShellExec), 75s);
  EXPECT_EQ(rmm::kind_budget(proto::TaskKind::ReportSystem), 30s);
}

TEST(RmmWorkerCheck, ExecutableRules) {
  const auto dir =
      std::filesystem::temp_directory_path() / ("rmm-check-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto exe = dir / "zedeviv";
  { std::ofstream(exe) << "x"; }
  ::chmod(exe.c_str(), 0755);
  std::filesystem::create_symlink(exe, dir / "link");
  auto ok = rmm::check_worker_executable(dir / "link", ::geteuid());
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(*ok, std::filesystem::canonical(exe));
  ::chmod(exe.c_str(), 0775);
  EXPECT_EQ(rmm::check_worker_executable(exe, ::geteuid()).error(),
            "unsafe worker executable: " + exe.string());
  ::chmod(exe.c_str(), 0644);
  EXPECT_EQ(rmm::check_worker_executable(exe, ::geteuid()).error(),
            "unsafe worker executable: " + exe.string());
  EXPECT_EQ(rmm::check_worker_executable(dir, ::geteuid()).error(),
            "worker is not a regular file: " + dir.string());
  EXPECT_EQ(rmm::check_worker_executable(dir / "missing", ::geteuid()).error(),
            "No such file or directory (os error 2)");
  std::filesystem::remove_all(dir);
}

TEST(RmmOutcomes, EveryEndMapsToAResult) {
  auto capture = rmm_test::install_capture();
  auto [tx, rx] = async::oneshot<std::monostate>();
  auto [ftx, frx] = async::channel<proto::WorkerFrame>(1);
  const std::pair<rmm::OutcomeEnd, const char*> cases[] = {
      {rmm::OutcomeEnd(
           rmm::WorkerOutcome{rmm::WorkerOutcome::Result{proto::TaskResult::ok(json::Value(1))}}),
       R"({"status":"ok","payload":1})"},
      {rmm::OutcomeEnd(rmm::WorkerOutcome{rmm::WorkerOutcome::StreamAttached{std::move(rx)}}),
       R"({"status":"error","error":"worker_failed","message":"query worker answered as a stream"})"},
      {rmm::OutcomeEnd(rmm::WorkerOutcome{rmm::WorkerOutcome::Telemetry{std::move(frx)}}),
       R"({"status":"error","error":"worker_failed","message":"worker answered as the telemetry worker"})"},
      {rmm::OutcomeEnd(rmm::WorkerOutcome{
           rmm::WorkerOutcome::Failed{"no rmm_result before the task deadline"}}),
       R"({"status":"error","error":"worker_failed","message":"no rmm_result before the task deadline"})"},
      {rmm::OutcomeEnd(rmm::OutcomeClosed{}),
       R"({"status":"error","error":"worker_failed","message":"worker never connected"})"},
      {rmm::OutcomeEnd(rmm::DeadlinePassed{}), R"({"status":"error","error":"timeout"})"},
  };
  for (const auto& [end, text] : cases) {
    rmm::OutcomeEnd copy = std::move(const_cast<rmm::OutcomeEnd&>(end));
    EXPECT_EQ(result_text(rmm::outcome_to_result(std::move(copy), "t-9")), text);
  }
  EXPECT_TRUE(capture->has({"WARN pelm_service::rmm", "rmm worker failed", "task_id=\"t-9\"",
                            "detail=\"no rmm_result before the task deadline\""}));
  EXPECT_TRUE(capture->has({"rmm worker deadline expired; killing it"}));
  EXPECT_TRUE(capture->has({"rmm worker reservation was dropped before a result"}));
  pelm_base::log::reset_for_tests();
}

pelm_service::backend::RmmStreamRequestedEvent backend_event(std::string kind) {
  pelm_service::backend::RmmStreamRequestedEvent e;
  e.stream_id = "s-1";
  e.communication_channel_id = "c-1";
  e.ticket = pelm_base::secret::SecretString("k");
  e.kind = std::move(kind);
  return e;
}

// A supervisor with the real worker behind a real IPC listener.
class RmmRuns : public ::testing::Test {
 protected:
  void SetUp() override {
    capture = rmm_test::install_capture();
    char tmpl[] = "/tmp/pelm-rmm-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root = tmpl;
    socket_path = root + "/agent-v1.sock";
  }
  void TearDown() override {
    if (shutdown_tx) {
      (void)shutdown_tx->send(true);
      (void)served.blocking_join();
    }
    std::filesystem::remove_all(root);
    pelm_base::log::reset_for_tests();
  }
  void start(rmm::RmmSupervisor::Options o = {}) {
    o.endpoint = socket_path;
    if (!o.executable) o.executable = PELM_ZEDEVIV_BINARY;
    if (o.worker_timeout == std::chrono::steady_clock::duration{}) o.worker_timeout = 10s;
    supervisor = rmm::RmmSupervisor::create(std::move(o));
    auto [etx, erx] = async::channel<ipc::AgentIpcEvent>(ipc::kAgentIpcEventCapacity);
    events_rx.emplace(std::move(erx));
    auto [stx, srx] = async::watch<bool>(false);
    shutdown_tx.emplace(std::move(stx));
    auto listener = pelm_rmm_proto::framing::LocalListener::bind(rt.executor(), socket_path);
    ASSERT_TRUE(listener) << listener.error().to_string();
    served = rt.spawn(ipc::macos::run(std::move(*listener), socket_path, 10s,
                                      state::AgentRegistry::create(), supervisor->workers(),
                                      std::move(etx), std::move(srx)));
  }
  proto::TaskResult query(std::string kind, std::string_view params = "null",
                          std::optional<std::string> context = std::nullopt, bool backend = false) {
    std::optional<json::Value> ctx;
    if (context) ctx = parse(*context);
    return rt.block_on(supervisor->run_query_from(std::move(kind), parse(params), ctx, backend));
  }
  std::size_t reservations() {
    auto g = rt.block_on(supervisor->workers()->lock());
    return g->size();
  }

  async::Runtime rt{async::RuntimeOptions::multi_thread(4, "rmm-runs")};
  std::shared_ptr<rmm_test::LogCapture> capture;
  std::string root, socket_path;
  std::shared_ptr<rmm::RmmSupervisor> supervisor;
  std::optional<async::Receiver<ipc::AgentIpcEvent>> events_rx;
  std::optional<async::WatchSender<bool>> shutdown_tx;
  async::JoinHandle<std::expected<void, ipc::IpcError>> served;
};

TEST_F(RmmRuns, WithoutASafeWorkerEveryRequestIsCapabilityMissing) {
  const auto exe = std::filesystem::path(root) / "zedeviv";
  std::filesystem::copy_file(PELM_ZEDEVIV_BINARY, exe);
  ::chmod(exe.c_str(), 0775);
  rmm::RmmSupervisor::Options o;
  o.executable = exe;
  start(o);
  EXPECT_FALSE(supervisor->available());
  EXPECT_TRUE(
      capture->has({"WARN pelm_service::rmm", "RMM worker unavailable; rmm.v1 not advertised",
                    "unsafe worker executable: "}));
  EXPECT_EQ(result_text(query("report.sytem")),
            R"({"status":"error","error":"capability_missing"})");
  auto stream = rt.block_on(
      supervisor->run_stream(backend_event("term"), "ws://127.0.0.1:1/v1/ws/channel", true));
  ASSERT_TRUE(std::holds_alternative<proto::TaskResult>(stream));
  EXPECT_EQ(result_text(std::get<proto::TaskResult>(stream)),
            R"({"status":"error","error":"capability_missing"})");
}

TEST_F(RmmRuns, RootShellQueryRunsInARealWorker) {
  start();
  ASSERT_TRUE(supervisor->available());
  EXPECT_TRUE(capture->has({"RMM worker found; advertising rmm.v1"}));
  auto r = query("shell.exec", R"({"argv":["/bin/sh","-c","echo $0-$((6*7)); id -u"]})",
                 R"({"type":"root"})");
  ASSERT_TRUE(r.is_ok()) << result_text(r) << capture->dump();
  EXPECT_EQ(r.payload->if_object()->find("stdout")->as_string(),
            "/bin/sh-42\n" + std::to_string(::geteuid()) + "\n");
  EXPECT_EQ(reservations(), 0u);
  EXPECT_TRUE(capture->has({"rmm worker delivered its result", "status=\"ok\""}));
  EXPECT_TRUE(rt.block_on(supervisor->active_tasks()).empty());

  // The worker's own error result comes back.
  EXPECT_EQ(
      result_text(query("action.kill_process", "{}")),
      R"({"status":"error","error":"invalid_params","message":"action.kill_process requires pid"})");
  // Parameters are the worker's to judge.
  EXPECT_EQ(result_text(query("shell.exec", R"({"command":"id","cwd":"/"})", R"({"type":"root"})")),
            R"({"status":"error","error":"invalid_params","message":"unknown field `cwd`, )"
            R"(expected one of `argv`, `command`, `timeout`"})");
}

TEST_F(RmmRuns, SessionTargetsFromTheCatalog) {
  auto catalog = std::make_shared<rmm::SharedCatalog>();
  {
    auto g = rt.block_on(catalog->lock());
    pelm_service::protocol::DiscoveredSession root_session;
    root_session.os_session_id = "macos:cgs:300";
    root_session.os_session_generation = "p1";
    root_session.username = "root";
    root_session.uid = 0;
    root_session.cgs_session_id = 300;
    root_session.on_console = true;
    root_session.state = pelm_service::protocol::SessionState::available;
    g->reconcile({root_session});
  }
  rmm::RmmSupervisor::Options o;
  o.catalog = catalog;
  start(o);
  EXPECT_EQ(
      result_text(query("shell.exec", R"({"command":"id"})",
                        R"({"type":"session","session_id":"macos:cgs:999"})")),
      R"({"status":"error","error":"no_such_session","message":"OS session macos:cgs:999 is not in the catalog"})");
  EXPECT_EQ(
      result_text(
          query("shell.exec", R"({"command":"id"})",
                R"({"type":"session","session_id":"macos:cgs:300","session_generation":"g"})")),
      R"({"status":"error","error":"no_such_session","message":"OS session macos:cgs:300 generation g is not in the catalog"})");
  EXPECT_EQ(
      result_text(query("shell.exec", R"({"command":"id"})")),
      R"({"status":"error","error":"no_such_session","message":"OS session macos:cgs:300 has no launchable user identity"})");
  auto empty = std::make_shared<rmm::SharedCatalog>();
  rmm::RmmSupervisor::Options none;
  none.catalog = empty;
  none.executable = PELM_ZEDEVIV_BINARY;
  auto other = rmm::RmmSupervisor::create(none);
  EXPECT_EQ(result_text(rt.block_on(other->run_query_from("term", json::Value(), {}, false))),
            R"({"status":"error","error":"invalid_kind","message":"term is a stream kind"})");
  EXPECT_EQ(result_text(rt.block_on(other->run_query_from("shell.exec", json::Value(), {}, false))),
            R"({"status":"error","error":"no_such_session","message":"no console user session"})");
}

TEST_F(RmmRuns, PoolsAreTakenWithoutWaitingAndGivenBack) {
  start();
  const std::string slow = R"({"command":"sleep 3"})";
  auto run = [&](bool backend) {
    auto task =
        supervisor->run_query_from("shell.exec", parse(slow), parse(R"({"type":"root"})"), backend);
    return rt.spawn(std::move(task));
  };
  auto b1 = run(true);
  auto b2 = run(true);
  // Both backend permits are taken at once (before any worker started).
  for (int i = 0; i < 200 && rt.block_on(supervisor->active_tasks()).size() < 2; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(
      result_text(query("shell.exec", slow, R"({"type":"root"})", true)),
      R"({"status":"error","error":"concurrency_limit","message":"2 queries already in flight"})");
  // Client queries have their own pool of 4.
  std::vector<async::JoinHandle<proto::TaskResult>> clients;
  for (int i = 0; i < 4; ++i) clients.push_back(run(false));
  for (int i = 0; i < 200 && rt.block_on(supervisor->active_tasks()).size() < 6; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(
      result_text(query("shell.exec", slow, R"({"type":"root"})", false)),
      R"({"status":"error","error":"concurrency_limit","message":"4 queries already in flight"})");
  for (auto* h : {&b1, &b2}) {
    auto r = h->blocking_join();
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->is_ok()) << result_text(*r);
  }
  for (auto& h : clients) EXPECT_TRUE(h.blocking_join()->is_ok());
  // Free again.
  EXPECT_TRUE(query("shell.exec", R"({"command":"true"})", R"({"type":"root"})", true).is_ok());
}

TEST_F(RmmRuns, StreamWithoutAnIdLeavesRunningQueriesListed) {
  start();
  auto slow = rt.spawn(supervisor->run_query_from("shell.exec", parse(R"({"command":"sleep 3"})"),
                                                  parse(R"({"type":"root"})"), false));
  for (int i = 0; i < 200 && rt.block_on(supervisor->active_tasks()).empty(); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(rt.block_on(supervisor->active_tasks()).size(), 1u);
  auto e = backend_event("term");
  e.stream_id.clear();
  e.context = parse(R"({"type":"root"})");
  // Nothing listens there: the attach fails and the stream ends.
  (void)rt.block_on(supervisor->run_stream(std::move(e), "ws://127.0.0.1:1/v1/ws/channel", true));
  const auto active = rt.block_on(supervisor->active_tasks());
  ASSERT_EQ(active.size(), 1u);
  EXPECT_EQ(active[0].kind, "shell.exec");
  EXPECT_TRUE(slow.blocking_join()->is_ok());
  EXPECT_TRUE(rt.block_on(supervisor->active_tasks()).empty());
}

TEST_F(RmmRuns, WorkerThatCannotConnectEndsTheRun) {
  rmm::RmmSupervisor::Options o;
  start(o);
  // A worker pointed at nothing exits at once: the run does not wait for
  // the budget.
  auto lost = rmm::RmmSupervisor::create(
      {.endpoint = root + "/nothing.sock", .executable = PELM_ZEDEVIV_BINARY});
  const auto started = std::chrono::steady_clock::now();
  auto r = rt.block_on(lost->run_query_from("shell.exec", parse(R"({"command":"id"})"),
                                            parse(R"({"type":"root"})"), false));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
  EXPECT_EQ(result_text(r), R"({"status":"error","error":"worker_failed","message":"worker exited )"
                            R"(before connecting: exit status: 1"})");
  EXPECT_TRUE(capture->has({"rmm worker exited before connecting", "status=exit status: 1"}));
  auto g = rt.block_on(lost->workers()->lock());
  EXPECT_TRUE(g->empty());
}

// -- with the development backend ---------------------------------------------------

class RmmBackend : public RmmRuns {
 protected:
  static void SetUpTestSuite() { session = rmm_test::DevSession::start().release(); }
  static void TearDownTestSuite() {
    delete session;
    session = nullptr;
  }
  std::shared_ptr<const pelm_service::rest::BackendRest> rest() {
    auto client = pelm_base::net::HttpClient::create({});
    EXPECT_TRUE(client);
    return std::make_shared<const pelm_service::rest::BackendRest>(
        session->dev->api_base(), std::move(*client),
        pelm_base::secret::SecretString(session->control_token));
  }
  // The backend's record of a query.
  json::Value query_state(const std::string& query_id) {
    auto st = session->dev->control_json("GET", "/_control/state");
    for (const auto& q : *st.if_object()->find("rmm_queries")->if_array()) {
      if (q.if_object()->find("query_id")->as_string() == query_id) return q;
    }
    return json::Value();
  }
  static rmm_test::DevSession* session;
};
rmm_test::DevSession* RmmBackend::session = nullptr;

TEST_F(RmmBackend, QueryResultIsPostedToTheBackend) {
  start();
  const auto before = session->dev->journal_next();
  auto pushed = session->push_query("shell.exec");
  pelm_service::backend::RmmQueryEvent q;
  q.query_id = std::string(pushed.if_object()->find("query_id")->as_string());
  q.kind = "shell.exec";
  q.params = parse(R"({"command":"printf 'hello %s' world"})");
  q.context = parse(R"({"type":"root"})");
  rt.block_on(supervisor->handle_query(rest(), q));
  auto state = query_state(q.query_id);
  const std::string result = text_of(*state.if_object()->find("result"));
  EXPECT_NE(result.find(R"("stdout":"hello world")"), std::string::npos) << result;
  EXPECT_NE(result.find(R"("status":"ok")"), std::string::npos) << result;
  EXPECT_TRUE(capture->has({"INFO pelm_service::rmm", "rmm query finished", "origin=\"client\"",
                            "status=\"ok\"", "error=\"\""}));
  auto posts = session->dev->requests(before, "&method=POST");
  bool typed = false;
  for (const auto& e : *posts.if_array()) {
    const std::string t = text_of(e);
    if (t.find("/rmm/queries/") != std::string::npos) {
      typed = t.find(R"(["Content-Type","application/json"])") != std::string::npos ||
              t.find(R"(["content-type","application/json"])") != std::string::npos;
    }
  }
  EXPECT_TRUE(typed);

  // A second result for the same query is refused and only logged.
  rt.block_on(supervisor->handle_query(rest(), q));
  EXPECT_TRUE(capture->has(
      {"WARN pelm_service::rmm", "backend rejected the rmm result", "duplicate_result"}));
  // Offline: the run completes and its result is dropped.
  rt.block_on(supervisor->handle_query(nullptr, q));
  EXPECT_TRUE(capture->has({"backend is offline; dropping rmm result"}));
}

// The backend session was renewed while the query ran: the result is refused
// for the old session's token and posted once more with the current one;
// when that is refused too, it is dropped.
TEST_F(RmmBackend, AResultRefusedForARenewedSessionIsPostedWithTheCurrentOne) {
  start();
  auto stale = std::make_shared<const pelm_service::rest::BackendRest>(
      session->dev->api_base(), std::move(*pelm_base::net::HttpClient::create({})),
      pelm_base::secret::SecretString("token-of-the-session-before"));
  auto slot = std::make_shared<pelm_service::rest::RestSlot>();
  supervisor->attach_rest_slot(slot);
  auto run = [&](std::shared_ptr<const pelm_service::rest::BackendRest> current) {
    {
      auto g = slot->blocking_lock();
      *g = std::move(current);
    }
    auto pushed = session->push_query("shell.exec");
    pelm_service::backend::RmmQueryEvent q;
    q.query_id = std::string(pushed.if_object()->find("query_id")->as_string());
    q.kind = "shell.exec";
    q.params = parse(R"({"command":"printf renewed"})");
    q.context = parse(R"({"type":"root"})");
    rt.block_on(supervisor->handle_query(stale, q));
    return query_state(q.query_id);
  };
  auto posted = run(rest());
  const auto* result = posted.if_object()->find("result");
  ASSERT_NE(result, nullptr);
  EXPECT_NE(text_of(*result).find(R"("stdout":"renewed")"), std::string::npos) << text_of(posted);
  EXPECT_TRUE(capture->has({"posting the rmm result again with the current backend session"}));

  // The current session is the one that was refused: nothing to retry with.
  auto dropped = run(stale);
  const auto* none = dropped.if_object()->find("result");
  EXPECT_TRUE(none == nullptr || none->is_null()) << text_of(dropped);
  EXPECT_TRUE(capture->has({"WARN pelm_service::rmm", "backend rejected the rmm result", "401"}));
}

TEST_F(RmmBackend, TerminalStreamRunsToItsEnd) {
  start();
  auto p = session->push_stream("term", R"({"shell":"/bin/sh"})");
  pelm_service::backend::RmmStreamRequestedEvent e;
  e.stream_id = std::string(p.if_object()->find("stream_id")->as_string());
  e.communication_channel_id =
      std::string(p.if_object()->find("communication_channel_id")->as_string());
  e.ticket = pelm_base::secret::SecretString(p.if_object()->find("ticket")->as_string());
  e.kind = "term";
  e.params = parse(R"({"shell":"/bin/sh"})");
  e.context = parse(R"({"type":"root"})");
  const std::string channel = e.communication_channel_id;
  auto run = rt.spawn(supervisor->handle_stream(std::move(e), session->channel_url(), true));
  ASSERT_TRUE(capture->wait_for({"rmm stream worker attached"})) << capture->dump();
  EXPECT_EQ(rt.block_on(supervisor->active_tasks()).size(), 1u);
  session->channel_send(channel, "json", R"({"type":"resize","cols":100,"rows":30})");
  session->channel_send(channel, "binary_base64", R"("ZXhpdCA1Cg==")");  // "exit 5\n"
  ASSERT_TRUE(run.blocking_join());
  EXPECT_TRUE(capture->has({"INFO pelm_service::rmm", "rmm stream ended", "kind=\"term\""}));
  auto record = session->channel(channel, 1u << 20, 0);
  bool exit_frame = false;
  for (const auto& m : *record.if_object()->find("inbox")->if_array()) {
    exit_frame =
        exit_frame || text_of(m).find(R"({\"code\":5,\"type\":\"exit\"})") != std::string::npos;
  }
  EXPECT_TRUE(exit_frame) << text_of(record);
  EXPECT_TRUE(rt.block_on(supervisor->active_tasks()).empty());
  EXPECT_EQ(reservations(), 0u);
}

TEST_F(RmmBackend, StreamFailuresAndTheHardCap) {
  start();
  // A refused attach: the worker's own failed result ends the run.
  auto bad = backend_event("pmon.watch");
  auto p = session->push_stream("pmon.watch");
  bad.stream_id = std::string(p.if_object()->find("stream_id")->as_string());
  bad.communication_channel_id =
      std::string(p.if_object()->find("communication_channel_id")->as_string());
  bad.ticket = pelm_base::secret::SecretString("wrong");
  rt.block_on(supervisor->handle_stream(bad, session->channel_url(), true));
  EXPECT_TRUE(
      capture->has({"WARN pelm_service::rmm", "rmm stream failed", "error=\"attach_failed\"",
                    "backend refused the channel attach: channel_attach_result rejected"}));
  // A query kind as a stream never starts a worker.
  auto q = backend_event("report.system");
  rt.block_on(supervisor->handle_stream(q, session->channel_url(), true));
  EXPECT_TRUE(capture->has(
      {"rmm stream failed", "error=\"invalid_kind\"", "report.system is a query kind"}));

  // An attached stream is killed at the hard cap.
  supervisor->set_stream_hard_cap_for_tests(1s);
  auto capped = backend_event("pmon.watch");
  auto p2 = session->push_stream("pmon.watch");
  capped.stream_id = std::string(p2.if_object()->find("stream_id")->as_string());
  capped.communication_channel_id =
      std::string(p2.if_object()->find("communication_channel_id")->as_string());
  capped.ticket = pelm_base::secret::SecretString(p2.if_object()->find("ticket")->as_string());
  rt.block_on(supervisor->handle_stream(capped, session->channel_url(), true));
  EXPECT_TRUE(capture->has({"rmm stream worker hit the hard cap; killing it"}));
  EXPECT_TRUE(capture->has({"rmm stream ended", "end=\"hard cap\""}));
  EXPECT_EQ(reservations(), 0u);
}

TEST_F(RmmBackend, TelemetryWorkerRelaysSamples) {
  start();
  auto starter = supervisor->telemetry_starter();
  pelm_service::telemetry::ProcessCpuDetector detector;
  auto task = starter->start_telemetry(100, detector);
  auto started = rt.block_on(std::move(task));
  ASSERT_TRUE(started) << started.error().code << " " << started.error().message << capture->dump();
  auto frame = rt.block_on(async::timeout(20s, started->frames.recv()));
  ASSERT_TRUE(frame && *frame);
  auto* sample = (*frame)->get_if<proto::RmmSample>();
  ASSERT_NE(sample, nullptr);
  EXPECT_EQ(sample->task_id, started->task_id);
  EXPECT_GT(sample->sample.process_count, 0u);
  rt.block_on(started->process->terminate());
  EXPECT_FALSE(started->process->pid());
}

}  // namespace
