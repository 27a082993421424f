// The listener on a real socket with real peer processes: a small peer
// program started as root and as a test account of its own (in no group
// but its own), and an independent agent written in Python.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <thread>

#include "pelm-base/src/async/runtime.hpp"
#include "pelm-base/src/async/time.hpp"
#include "pelm-base/src/async/watch.hpp"
#include "pelm-base/tests/support/root_only_dir.hpp"
#include "pelm-base/tests/support/skip_or_fail.hpp"
#include "pelm-base/tests/support/test_account.hpp"
#include "pelm-service/src/ipc/macos/listener.hpp"
#include "pelm-service/src/ipc/macos/peer.hpp"
#include "pelm-service/tests/ipc_test_support.hpp"

namespace {

namespace async = pelm_base::async;
namespace ipc = pelm_service::ipc;
namespace state = pelm_service::state;
namespace rmm = pelm_service::rmm;
using ipc::AgentIpcEvent;
using namespace std::chrono_literals;

// A peer process: its standard output is read line by line; it connects
// once the test has said go (after its PID was recorded).
class Child {
 public:
  // With `wanted_pid`, the child gets that very PID (clone3's set_tid, for
  // root): a new process under the number of one that has gone. pid() is -1
  // when the kernel refused it (errno tells why).
  Child(std::vector<std::string> argv, std::optional<uid_t> as_uid = std::nullopt,
        std::optional<pid_t> wanted_pid = std::nullopt) {
    int go[2], out[2];
    if (::pipe2(go, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    // Made before the child exists: a raw clone runs no fork handlers, so
    // the child may only make async-signal-safe calls.
    std::vector<char*> exec_args;
    for (auto& a : argv) exec_args.push_back(a.data());
    exec_args.push_back(nullptr);
    if (wanted_pid) {
      struct {
        std::uint64_t flags, pidfd, child_tid, parent_tid, exit_signal, stack, stack_size, tls,
            set_tid, set_tid_size;
      } args{};
      pid_t tid = *wanted_pid;
      args.exit_signal = SIGCHLD;
      args.set_tid = reinterpret_cast<std::uintptr_t>(&tid);
      args.set_tid_size = 1;
      pid_ = static_cast<pid_t>(::syscall(SYS_clone3, &args, sizeof(args)));
    } else {
      pid_ = ::fork();
    }
    if (pid_ == 0 && wanted_pid) {
      ::dup2(go[0], 3);
      ::dup2(out[1], 1);
      ::execv(exec_args[0], exec_args.data());
      ::_exit(98);
    }
    if (pid_ == 0) {
      ::dup2(go[0], 3);
      ::dup2(out[1], 1);
      if (as_uid) {
        const passwd* pw = ::getpwuid(*as_uid);
        if (pw == nullptr || ::initgroups(pw->pw_name, pw->pw_gid) != 0 ||
            ::setgid(pw->pw_gid) != 0 || ::setuid(*as_uid) != 0) {
          ::_exit(99);
        }
      }
      std::vector<char*> args;
      for (auto& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      ::execv(args[0], args.data());
      ::_exit(98);
    }
    ::close(go[0]);
    ::close(out[1]);
    go_ = go[1];
    out_ = out[0];
  }
  ~Child() {
    stop();
    if (go_ >= 0) ::close(go_);
    if (out_ >= 0) ::close(out_);
  }
  pid_t pid() const { return pid_; }
  void go() { (void)!::write(go_, "g", 1); }
  // The next line of output, or "" after the limit or at its end.
  std::string line(int timeout_ms = 20000) {
    while (buffer_.find('\n') == std::string::npos) {
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, timeout_ms) <= 0) return "";
      char tmp[4096];
      const ssize_t n = ::read(out_, tmp, sizeof(tmp));
      if (n <= 0) return "";
      buffer_.append(tmp, static_cast<std::size_t>(n));
    }
    const std::size_t nl = buffer_.find('\n');
    std::string l = buffer_.substr(0, nl);
    buffer_.erase(0, nl + 1);
    return l;
  }
  // Kills (if still running) and reaps.
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }
  // Waits for a normal end; its exit status.
  int wait() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  int go_ = -1;
  int out_ = -1;
  std::string buffer_;
};

std::string real(const char* path) {
  char buf[PATH_MAX];
  return ::realpath(path, buf) ? std::string(buf) : std::string(path);
}

class Listener : public ::testing::Test {
 protected:
  void SetUp() override {
    capture = ipc_test::install_capture();
    // The build tree may be closed to the test account: the peer runs from
    // a tree that is open to it.
    programs.emplace();
    peer = programs->add_program(PELM_IPC_TEST_PEER, "pelm_ipc_test_peer").string();
    char tmpl[] = "/tmp/pelm-ipc-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root = tmpl;
    ::chmod(root.c_str(), 0755);
    const std::string dir = root + "/run";
    ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
    socket_path = dir + "/agent-v1.sock";

    auto [etx, erx] = async::channel<AgentIpcEvent>(ipc::kAgentIpcEventCapacity);
    events_rx.emplace(std::move(erx));
    auto [stx, srx] = async::watch<bool>(false);
    shutdown_tx.emplace(std::move(stx));
    auto listener = pelm_rmm_proto::framing::LocalListener::bind(rt.executor(), socket_path);
    ASSERT_TRUE(listener) << listener.error().to_string();
    // The endpoint as the machine service secures it: open to every account.
    ASSERT_TRUE(
        ipc::macos::set_endpoint_access(socket_path, ipc::macos::EndpointReach::every_account));
    served = rt.spawn(ipc::macos::run(std::move(*listener), socket_path, 10s, agents, workers,
                                      std::move(etx), std::move(srx)));
  }
  void TearDown() override {
    children.clear();
    (void)shutdown_tx->send(true);
    (void)served.blocking_join();
    std::filesystem::remove_all(root);
    programs.reset();
    account.reset();
    pelm_base::log::reset_for_tests();
  }

  // An account of this test, outside every group but its own; created on
  // first use, removed when the test ends.
  std::optional<uid_t> test_user() {
    if (!account) account = pelm_test_support::TestAccount::create("ipc");
    if (!account) return std::nullopt;
    return account->uid();
  }

  state::AgentReservation reservation(std::string instance, std::uint32_t uid,
                                      std::string exe = {}) {
    if (exe.empty()) exe = peer;
    state::AgentReservation r;
    r.os_session_generation = "gen-" + instance;
    r.role = pelm_service::protocol::AgentRole("rc");
    r.agent_instance_id = std::move(instance);
    r.os_session_id = "macos:1";
    r.expected_executable = real(exe.c_str());
    r.target_uid = uid;
    r.deadline = std::chrono::steady_clock::now() + 60s;
    return r;
  }
  Child& start(std::vector<std::string> args, std::optional<uid_t> as = std::nullopt) {
    children.push_back(std::make_unique<Child>(std::move(args), as));
    return *children.back();
  }
  Child& start_peer(std::string mode, std::vector<std::string> extra,
                    std::optional<uid_t> as = std::nullopt) {
    std::vector<std::string> args{peer, "--socket=" + socket_path, "--mode=" + mode, "--wait-fd=3"};
    args.insert(args.end(), extra.begin(), extra.end());
    return start(std::move(args), as);
  }
  // Reserves, starts the peer, records its PID, says go.
  Child& launch_agent(const state::AgentReservation& r, std::string mode = "hello",
                      std::optional<uid_t> as = std::nullopt, bool commit = true) {
    rt.block_on(agents->insert_reservation(r));
    Child& c = start_peer(mode, {"--agent-instance-id=" + r.agent_instance_id}, as);
    if (commit) {
      EXPECT_TRUE(rt.block_on(agents->commit_launched_pid(r.agent_instance_id, c.pid())));
    }
    c.go();
    return c;
  }
  std::optional<AgentIpcEvent> next_event(std::chrono::milliseconds limit = 20000ms) {
    auto r = rt.block_on(async::timeout(limit, events_rx->recv()));
    if (!r) return std::nullopt;
    return std::move(*r);
  }
  void expect_rejected(Child& c, std::string_view why) {
    EXPECT_EQ(c.line(), "CONNECTED");
    EXPECT_EQ(c.line(), "EOF");
    EXPECT_TRUE(capture->wait_for({"rejected local Unix-domain peer", why})) << capture->dump();
  }

  async::Runtime rt{async::RuntimeOptions::multi_thread(4, "ipc-test")};
  std::shared_ptr<ipc_test::Capture> capture;
  std::shared_ptr<state::AgentRegistry> agents = state::AgentRegistry::create();
  std::shared_ptr<rmm::WorkerRegistry> workers = rmm::WorkerRegistry::create();
  std::optional<ipc::AgentIpcEventReceiver> events_rx;
  std::optional<async::WatchSender<bool>> shutdown_tx;
  async::JoinHandle<std::expected<void, ipc::IpcError>> served;
  std::optional<pelm_base::test_support::RootOnlyDir> programs;
  std::string peer;
  std::string root, socket_path;
  std::vector<std::unique_ptr<Child>> children;
  std::optional<pelm_test_support::TestAccount> account;
};

TEST_F(Listener, EndpointIsOwnedByTheServiceAndOpenToEveryAccount) {
  struct stat st {};
  ASSERT_EQ(::stat(socket_path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0666u);
  EXPECT_EQ(st.st_uid, ::geteuid());
  EXPECT_EQ(st.st_gid, ::getegid());
}

TEST_F(Listener, ANewProcessUnderACommittedPidIsRefused) {
  // The launched agent is gone before it connected; another process that
  // got its PID connects with the same program and arguments. The commit
  // recorded when the launched process started, and this one started later.
  auto r = reservation("reused", ::geteuid());
  rt.block_on(agents->insert_reservation(r));
  std::vector<std::string> args{peer, "--socket=" + socket_path, "--mode=hello", "--wait-fd=3",
                                "--agent-instance-id=" + r.agent_instance_id};
  pid_t launched = -1;
  {
    Child first(args);
    launched = first.pid();
    ASSERT_TRUE(rt.block_on(agents->commit_launched_pid(r.agent_instance_id, launched)));
  }
  // Start times count in clock ticks (10 ms): a process given the PID in
  // the same tick would look like the one launched. The kernel hands out
  // PIDs in turn, so a PID comes round again only after far longer; let a
  // tick pass here, where the test picks the PID itself.
  std::this_thread::sleep_for(30ms);
  children.push_back(std::make_unique<Child>(args, std::nullopt, launched));
  Child& reused = *children.back();
  if (reused.pid() < 0) GTEST_SKIP() << "the kernel gives no chosen PID here: " << errno;
  ASSERT_EQ(reused.pid(), launched);
  reused.go();
  expect_rejected(reused, "its PID was reused");
  // The reservation stays for the real process.
  EXPECT_TRUE(rt.block_on(agents->pending_for_instance("reused")));
}

TEST_F(Listener, AFloodOfRefusedConnectionsCannotFloodTheLog) {
  // Any local account may connect as often as it likes; each connection is
  // refused (this process is no launched agent), but only so many refusals
  // per interval reach the log, each naming the peer, and the rest are
  // summed up when the interval ends, not at some later refusal. The
  // interval is shortened to 3 s for the test.
  ipc::macos::set_refusal_limit_for_tests(ipc::macos::kRefusalLinesPerInterval, 3s);
  const auto flood_started = std::chrono::steady_clock::now();
  constexpr int kConnections = 200;
  for (int i = 0; i < kConnections; ++i) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, socket_path.data(), socket_path.size());
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    // The refusal closes the connection: wait for it, so that all are
    // refused before the count.
    char byte = 0;
    (void)::read(fd, &byte, 1);
    ::close(fd);
  }
  // The listener still serves.
  auto ok = reservation("after-flood", ::geteuid());
  Child& c = launch_agent(ok);
  EXPECT_EQ(c.line(), "CONNECTED");
  EXPECT_NE(c.line().find("bootstrap_accepted"), std::string::npos);
  const std::string peer =
      "peer_uid=" + std::to_string(::geteuid()) + " peer_pid=" + std::to_string(::getpid());
  EXPECT_EQ(capture->count({"rejected local Unix-domain peer error="}),
            ipc::macos::kRefusalLinesPerInterval)
      << capture->dump();
  EXPECT_EQ(capture->count({"rejected local Unix-domain peer error=", peer}),
            ipc::macos::kRefusalLinesPerInterval)
      << capture->dump();
  const std::string summary = "WARN rejected local Unix-domain peers not logged count=" +
                              std::to_string(kConnections - ipc::macos::kRefusalLinesPerInterval) +
                              " interval_s=3";
  ASSERT_TRUE(capture->wait_for({summary}, 10s)) << capture->dump();
  // Written when the interval ended, with no refusal after the flood.
  EXPECT_GE(std::chrono::steady_clock::now() - flood_started, 3s);
  EXPECT_EQ(capture->count({"rejected local Unix-domain peers not logged"}), 1u);
  ipc::macos::set_refusal_limit_for_tests(ipc::macos::kRefusalLinesPerInterval,
                                          ipc::macos::kRefusalInterval);
}

TEST_F(Listener, ReservedPeersAreAdmittedAsRootAndAsAnotherAccount) {
  std::vector<std::pair<std::string, std::optional<uid_t>>> runs{{"as-root", std::nullopt}};
  if (auto uid = test_user()) runs.emplace_back("as-user", *uid);
  for (const auto& [instance, as] : runs) {
    SCOPED_TRACE(instance);
    auto r = reservation(instance, as ? *as : ::geteuid());
    Child& c = launch_agent(r, "hello", as);
    EXPECT_EQ(c.line(), "CONNECTED");
    EXPECT_EQ(c.line(),
              R"({"type":"bootstrap_accepted","protocol_version":3,"os_session_generation":"gen-)" +
                  instance + "\"}")
        << capture->dump();
    auto connected = next_event();
    ASSERT_TRUE(connected);
    EXPECT_EQ(connected->name(), "AgentConnected");
    // A frame from the runtime, echoed by the peer, comes back as an event.
    auto handle = rt.block_on(agents->handle(r.key()));
    ASSERT_TRUE(handle);
    EXPECT_EQ(handle->pid, c.pid());
    ASSERT_TRUE(handle->outbound.try_send(state::AgentOutboundFrame(std::string(
        R"({"type":"attempt_status","protocol_version":3,"communication_attempt_id":"x","status":"accepted"})"))));
    auto echoed = next_event();
    ASSERT_TRUE(echoed);
    EXPECT_EQ(echoed->name(), "AttemptStatus");
    handle.reset();
    // The runtime forgets the agent: its link closes and the peer ends.
    (void)rt.block_on(agents->remove_key(r.key()));
    EXPECT_EQ(c.line(), "END");
    EXPECT_EQ(c.wait(), 0);
    auto gone = next_event();
    ASSERT_TRUE(gone);
    EXPECT_EQ(gone->name(), "AgentDisconnected");
  }
  if (runs.size() < 2) {
    if (::geteuid() != 0) GTEST_SKIP() << "no second account (needs root)";
    PELM_SKIP_OR_FAIL_UNDER_CI() << "no second account: useradd failed";
  }
}

TEST_F(Listener, PeersThatDoNotMatchTheirReservationAreRefused) {
  const uid_t me = ::geteuid();
  {
    SCOPED_TRACE("wrong executable");
    auto r = reservation("exe", me, "/usr/bin/true");
    expect_rejected(launch_agent(r), "peer executable is not the configured agent");
  }
  {
    SCOPED_TRACE("wrong instance argument");
    auto r = reservation("args", me);
    rt.block_on(agents->insert_reservation(r));
    Child& c = start_peer("hello", {"--agent-instance-id=someone-else"});
    EXPECT_TRUE(rt.block_on(agents->commit_launched_pid("args", c.pid())));
    c.go();
    expect_rejected(c, "Unix peer has no matching pending agent reservation");
  }
  {
    SCOPED_TRACE("no launch argument");
    Child& c = start_peer("hello", {});
    c.go();
    expect_rejected(c, "agent process has no launch instance argument");
  }
  {
    SCOPED_TRACE("PID not recorded");
    auto r = reservation("early", me);
    expect_rejected(launch_agent(r, "hello", std::nullopt, false),
                    "Unix peer PID is not the launched pending agent");
    EXPECT_TRUE(rt.block_on(agents->pending_for_instance("early")));
  }
  if (auto uid = test_user()) {
    SCOPED_TRACE("wrong uid");
    auto r = reservation("uid", me);
    expect_rejected(launch_agent(r, "hello", *uid), "Unix peer uid does not match the Agent role");
    // The refusal leaves the reservation for the real process.
    EXPECT_TRUE(rt.block_on(agents->pending_for_instance("uid")));
  }
  // The listener goes on serving.
  auto ok = reservation("fine", me);
  Child& c = launch_agent(ok);
  EXPECT_EQ(c.line(), "CONNECTED");
  EXPECT_NE(c.line().find("bootstrap_accepted"), std::string::npos);
}

TEST_F(Listener, ThirtyThirdConnectionIsClosedUnansweredUntilOneEnds) {
  // 32 workers whose reservations have no PID yet: each connection holds
  // its permit while it waits.
  std::vector<Child*> holders;
  for (int i = 0; i < 32; ++i) {
    rmm::WorkerReservation w{
        "hold-" + std::to_string(i), real(peer.c_str()),
        pelm_rmm_proto::RmmTask{
            "hold-" + std::to_string(i),
            pelm_rmm_proto::TaskSpec{
                pelm_rmm_proto::TaskKind::ReportSystem, pelm_base::json::Value(), {}}}};
    w.deadline = std::chrono::steady_clock::now() + 60s;
    w.run_timeout = 10s;
    (void)rt.block_on(workers->insert(std::move(w)));
    Child& h = start_peer("hold", {"--task-id=hold-" + std::to_string(i)});
    h.go();
    EXPECT_EQ(h.line(), "CONNECTED");
    holders.push_back(&h);
  }
  Child& probe = start_peer("probe", {});
  probe.go();
  EXPECT_EQ(probe.line(), "CONNECTED");
  EXPECT_EQ(probe.line(), "EOF");
  EXPECT_TRUE(capture->wait_for({"rejected local Unix-domain peer: admission limit reached"}));
  // One of them ends (its reservation names another process).
  (void)rt.block_on(workers->record_pid("hold-0", 1));
  EXPECT_TRUE(capture->wait_for({"peer PID does not match the launched worker"}));
  auto r = reservation("after", ::geteuid());
  Child& c = launch_agent(r);
  EXPECT_EQ(c.line(), "CONNECTED");
  EXPECT_NE(c.line().find("bootstrap_accepted"), std::string::npos) << capture->dump();
}

TEST_F(Listener, PeerThatStopsReadingStallsOnlyItsOwnQueue) {
  auto r = reservation("stall", ::geteuid());
  Child& stalled = launch_agent(r, "stall");
  EXPECT_EQ(stalled.line(), "CONNECTED");
  EXPECT_NE(stalled.line().find("bootstrap_accepted"), std::string::npos);
  ASSERT_TRUE(next_event());
  auto handle = rt.block_on(agents->handle(r.key()));
  ASSERT_TRUE(handle);
  const std::string big = "\"" + std::string(512 * 1024, 's') + "\"";
  int sent = 0;
  for (; sent < 100; ++sent) {
    if (!handle->outbound.try_send(state::AgentOutboundFrame(std::string(big)))) break;
    ::usleep(5000);
  }
  EXPECT_LT(sent, 100);
  // The runtime's bounded wait gives up instead of hanging.
  auto waited = rt.block_on(
      async::timeout(250ms, handle->outbound.send(state::AgentOutboundFrame(std::string("{}")))));
  EXPECT_FALSE(waited);
  // Everyone else is still served.
  auto other = reservation("other", ::geteuid());
  Child& c = launch_agent(other);
  EXPECT_EQ(c.line(), "CONNECTED");
  EXPECT_NE(c.line().find("bootstrap_accepted"), std::string::npos);
  ASSERT_TRUE(next_event());
  // When the stalled process goes, its connection ends and is reported.
  stalled.stop();
  handle.reset();
  bool disconnected = false;
  for (int i = 0; i < 3 && !disconnected; ++i) {
    auto ev = next_event();
    ASSERT_TRUE(ev);
    disconnected = ev->name() == "AgentDisconnected" && ev->agent_instance_id() == "stall";
  }
  EXPECT_TRUE(disconnected);
}

TEST_F(Listener, WorkerThroughTheListener) {
  rmm::WorkerReservation w{
      "task-7", real(peer.c_str()),
      pelm_rmm_proto::RmmTask{
          "task-7", pelm_rmm_proto::TaskSpec{
                        pelm_rmm_proto::TaskKind::SwiApplications, pelm_base::json::Value(), {}}}};
  w.deadline = std::chrono::steady_clock::now() + 60s;
  w.run_timeout = 10s;
  auto outcome = rt.block_on(workers->insert(std::move(w)));
  // Started with both options, it is taken for a worker.
  Child& c = start_peer("worker", {"--task-id=task-7", "--agent-instance-id=nobody"});
  (void)rt.block_on(workers->record_pid("task-7", c.pid()));
  c.go();
  EXPECT_EQ(c.line(), "CONNECTED");
  EXPECT_EQ(c.line(), R"({"type":"rmm_task","task_id":"task-7","kind":"swi.applications"})");
  auto o = rt.block_on(async::timeout(20s, outcome.recv()));
  ASSERT_TRUE(o && *o);
  EXPECT_TRUE(std::holds_alternative<rmm::WorkerOutcome::Result>((*o)->v));
}

TEST_F(Listener, ShutdownRemovesTheSocketAndLeavesConnectionsRunning) {
  auto r = reservation("stay", ::geteuid());
  Child& c = launch_agent(r);
  EXPECT_EQ(c.line(), "CONNECTED");
  EXPECT_NE(c.line().find("bootstrap_accepted"), std::string::npos);
  ASSERT_TRUE(next_event());
  (void)shutdown_tx->send(false);  // false does not stop it
  ::usleep(50000);
  EXPECT_FALSE(served.is_finished());
  (void)shutdown_tx->send(true);
  auto ended = served.blocking_join();
  ASSERT_TRUE(ended && *ended);
  EXPECT_FALSE(std::filesystem::exists(socket_path));
  auto handle = rt.block_on(agents->handle(r.key()));
  ASSERT_TRUE(handle);
  ASSERT_TRUE(handle->outbound.try_send(state::AgentOutboundFrame(std::string(
      R"({"type":"attempt_status","protocol_version":3,"communication_attempt_id":"y","status":"accepted"})"))));
  auto echoed = next_event();
  ASSERT_TRUE(echoed);
  EXPECT_EQ(echoed->name(), "AttemptStatus");
  served = rt.spawn([]() -> async::Task<std::expected<void, ipc::IpcError>> {
    co_return std::expected<void, ipc::IpcError>{};
  }());
}

TEST_F(Listener, IndependentPythonAgent) {
  if (::access("/usr/bin/python3", X_OK) != 0)
    PELM_SKIP_OR_FAIL_UNDER_CI() << "no /usr/bin/python3";
  auto r = reservation("py", ::geteuid(), "/usr/bin/python3");
  rt.block_on(agents->insert_reservation(r));
  Child& c = start({"/usr/bin/python3", PELM_IPC_PY_PEER, "--socket=" + socket_path,
                    "--agent-instance-id=py", "--generation=gen-py"});
  ASSERT_TRUE(rt.block_on(agents->commit_launched_pid("py", c.pid())));
  c.go();
  EXPECT_EQ(c.line(), "BOOTSTRAP OK") << capture->dump();
  auto connected = next_event();
  ASSERT_TRUE(connected);
  EXPECT_EQ(connected->name(), "AgentConnected");
  auto handle = rt.block_on(agents->handle(r.key()));
  ASSERT_TRUE(handle);
  // Frames both ways, one of them well over the socket buffers and not
  // only ASCII.
  std::string pad;
  for (int i = 0; i < 20000; ++i) pad += "\xc3\xbc\xe2\x82\xac";
  ASSERT_TRUE(handle->outbound.try_send(
      state::AgentOutboundFrame(std::string(R"({"type":"echo","id":"e1"})"))));
  ASSERT_TRUE(handle->outbound.try_send(
      state::AgentOutboundFrame(R"({"type":"echo","id":"e2","pad":")" + pad + "\"}")));
  for (const char* id : {"e1", "e2"}) {
    auto ev = next_event();
    ASSERT_TRUE(ev);
    auto* s = std::get_if<AgentIpcEvent::AttemptStatus>(&ev->v);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->record.communication_attempt_id, id);
    EXPECT_EQ(s->record.reason, std::optional<std::string>(""));
  }
  // Its zero-length frame ends the link as a framing error.
  ASSERT_TRUE(
      handle->outbound.try_send(state::AgentOutboundFrame(std::string(R"({"type":"bye"})"))));
  handle.reset();
  auto gone = next_event();
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->name(), "AgentDisconnected");
  EXPECT_TRUE(capture->has({"agent IPC closed", "zero-length IPC frame"}));
  EXPECT_EQ(c.line(), "DONE");
  EXPECT_EQ(c.wait(), 0);
}

}  // namespace
