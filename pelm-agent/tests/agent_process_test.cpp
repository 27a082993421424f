// The session agent as a process: `zedeviv agent ...` against a service
// side played here on a real local socket (with the service's own record
// writers and readers), and against the development backend's channel
// endpoint for attempts.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <csignal>
#include <fstream>
#include <mutex>
#include <random>
#include <regex>
#include <thread>

#include "linux-host/test_doubles/xvfb.hpp"
#include "pelm-agent/tests/ax_desktop.hpp"
#include "pelm-agent/tests/x_windows.hpp"
#include "pelm-base/src/async/runtime.hpp"
#include "pelm-base/src/async/time.hpp"
#include "pelm-base/src/json/parse.hpp"
#include "pelm-base/src/json/write.hpp"
#include "pelm-base/src/paths/paths.hpp"
#include "pelm-base/src/process/process.hpp"
#include "pelm-base/tests/support/dev_backend.hpp"
#include "pelm-base/tests/support/skip_or_fail.hpp"
#include "pelm-rmm-proto/src/framing/framing.hpp"
#include "pelm-rmm-proto/src/framing/local_stream.hpp"
#include "pelm-service/src/protocol/agent_messages.hpp"
#include "pelm-service/src/protocol/attempt.hpp"
#include "pelm-service/src/protocol/hello.hpp"

namespace {

namespace async = pelm_base::async;
namespace fs = std::filesystem;
namespace json = pelm_base::json;
namespace process = pelm_base::process;
namespace framing = pelm_rmm_proto::framing;
namespace sp = pelm_service::protocol;
using pelm_base::test_support::DevBackend;
using namespace std::chrono_literals;

constexpr std::string_view kGeneration = "gen-1";
constexpr std::string_view kInstance = "inst-1";
constexpr std::string_view kSession = "macos:cgs:257";

// The service's end of the local link, driven from the test's thread.
class TestService {
 public:
  explicit TestService(const fs::path& socket) {
    auto l = framing::LocalListener::bind(rt_.executor(), socket.string());
    EXPECT_TRUE(l);
    if (l) listener_.emplace(std::move(*l));
  }
  ~TestService() {
    conn_.reset();
    listener_.reset();
  }

  bool accept(std::chrono::milliseconds wait = 10s) {
    auto r = rt_.block_on(async::timeout(wait, listener_->accept()));
    if (!r || !*r) return false;
    conn_.emplace(std::move(**r));
    return true;
  }
  // The next frame's text; none at the end of the stream or after `wait`.
  std::optional<std::string> read(std::chrono::milliseconds wait = 10s) {
    auto r = rt_.block_on(async::timeout(wait, framing::read_frame_body(*conn_, 1 << 20)));
    if (!r || !*r) return std::nullopt;
    return std::string(reinterpret_cast<const char*>((*r)->data()), (*r)->size());
  }
  bool ended(std::chrono::milliseconds wait = 10s) {
    auto r = rt_.block_on(async::timeout(wait, framing::read_frame_body(*conn_, 1 << 20)));
    return r && !*r && (*r).error().is_eof();
  }
  void write(std::string_view text) {
    auto r = rt_.block_on(framing::write_frame(*conn_, text, 1 << 20));
    EXPECT_TRUE(r);
  }
  void close() { conn_.reset(); }

  // Reads the hello and acknowledges it; the hello's text.
  std::string bootstrap(std::string_view generation = kGeneration) {
    EXPECT_TRUE(accept());
    auto hello = read();
    EXPECT_TRUE(hello);
    sp::BootstrapAccepted ack;
    ack.os_session_generation = std::string(generation);
    write(sp::write_bootstrap_accepted(ack));
    return hello.value_or("");
  }
  // Writes a ping and expects the pong next: nothing else was written
  // before it.
  void expect_nothing_but_pong() {
    write(R"({"type":"ping","protocol_version":3})");
    EXPECT_EQ(read().value_or("<none>"), R"({"type":"pong","protocol_version":3})");
  }
  // The next attempt_status.
  sp::AttemptStatus status(std::chrono::milliseconds wait = 10s) {
    auto text = read(wait);
    EXPECT_TRUE(text);
    if (!text) return {};
    auto v = json::parse(*text);
    EXPECT_TRUE(v);
    auto s = sp::decode_attempt_status(*v);
    EXPECT_TRUE(s) << *text;
    return s ? *s : sp::AttemptStatus{};
  }

 private:
  async::Runtime rt_{async::RuntimeOptions::multi_thread(2, "test-service")};
  std::optional<framing::LocalListener> listener_;
  std::optional<framing::LocalStream> conn_;
};

sp::StartAttempt start_attempt(std::string id) {
  sp::StartAttempt m;
  m.gateway_url = "ws://127.0.0.1:9";
  m.service_connection_id = "conn-" + id;
  m.communication_attempt_id = std::move(id);
  m.communication_channel_id = "chan";
  m.agent_instance_id = std::string(kInstance);
  m.os_session_generation = std::string(kGeneration);
  m.agent_attach_ticket = pelm_base::secret::SecretString("ticket-not-for-logs");
  m.granted_capabilities = {"video", "input"};
  m.backend_epoch = "epoch-1";
  m.lease_generation = 1;
  m.lease_remaining_ms = 60000;
  return m;
}

std::string text(const json::String& s) { return std::string(s.data(), s.size()); }

// A channel the development backend made for an attempt of this agent, and
// the start_attempt that sends the agent there.
struct DevChannel {
  std::string id;
  std::string channel;
  std::string ticket;
  sp::StartAttempt start;
};
DevChannel dev_channel(const DevBackend& dev) {
  auto made =
      dev.control_json("POST", "/_control/attempt_channel", R"({"agent_instance_id":"inst-1"})");
  DevChannel c;
  c.id = made.if_object()->find("communication_attempt_id")->as_string();
  c.channel = made.if_object()->find("communication_channel_id")->as_string();
  c.ticket = made.if_object()->find("agent_attach_ticket")->as_string();
  c.start = start_attempt(c.id);
  c.start.gateway_url = dev.gateway_url();
  c.start.communication_channel_id = c.channel;
  c.start.agent_attach_ticket = pelm_base::secret::SecretString(c.ticket);
  return c;
}

class AgentProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    root_ = fs::temp_directory_path() / ("agent-proc-" + std::to_string(rd()));
    fs::create_directories(root_);
    socket_ = root_ / "s.sock";
    write_session_list();
  }
  void TearDown() override {
    if (child_) {
      (void)child_->kill(SIGKILL);
      (void)child_->wait();
    }
    if (reader_.joinable()) reader_.join();
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  // The host's session list with the agent's login session: the agent
  // inherits the test's user, and reads its audit session from the test
  // root (a container often has none).
  void write_session_list() {
    constexpr std::int64_t asid = 100007;
    put_host_file(pelm_base::paths::kProcSelfSessionId, std::to_string(asid));
    const bool root = ::geteuid() == 0;
    json::Object row{{"kCGSSessionIDKey", 257},
                     {"kCGSSessionUserIDKey", static_cast<std::uint64_t>(::geteuid())},
                     {"kCGSSessionAuditIDKey", asid},
                     {"kCGSSessionOnConsoleKey", true},
                     {"kCGSessionLoginDoneKey", !root}};
    json::Array list{json::Value(std::move(row))};
    put_host_file(pelm_base::paths::kHostSessionList, *json::write(json::Value(std::move(list))));
  }
  void put_host_file(std::string_view literal, const std::string& content) {
    const fs::path p = root_ / fs::path(literal).relative_path();
    fs::create_directories(p.parent_path());
    std::ofstream(p) << content;
    fs::permissions(p, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                           fs::perms::others_read);
  }

  void start_agent(std::vector<std::string> overrides = {}, std::uint64_t timeout_ms = 10000,
                   std::vector<std::pair<std::string, std::string>> env = {}) {
    std::vector<std::string> args = {
        "agent",
        "--service-endpoint=" + socket_.string(),
        "--agent-instance-id=" + std::string(kInstance),
        "--os-session-id=" + std::string(kSession),
        "--os-session-generation=" + std::string(kGeneration),
        "--role=rc",
        "--service-bootstrap-timeout-ms=" + std::to_string(timeout_ms)};
    for (const auto& o : overrides) {
      const auto eq = o.find('=');
      for (auto& a : args) {
        if (a.compare(0, eq + 1, o, 0, eq + 1) == 0) a = o;
      }
    }
    process::Command cmd(PELM_ZEDEVIV_BINARY);
    cmd.args(std::move(args))
        .env("PELM_TEST_ROOT", root_.string())
        .env("XDG_STATE_HOME", (root_ / "state").string())
        .env_remove("PELM_LOG")
        .stdout_mode(process::Stdio::Pipe)
        .stderr_mode(process::Stdio::Inherit);
    for (auto& [k, v] : env) cmd.env(k, v);
    auto c = process::Child::spawn(cmd);
    ASSERT_TRUE(c) << c.error().to_string();
    child_.emplace(std::move(*c));
    started_ = std::chrono::steady_clock::now();
    process::Fd out = child_->take_stdout();
    reader_ = std::thread([this, fd = out.release()] {
      char buf[4096];
      for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        std::lock_guard lock(mu_);
        out_.append(buf, static_cast<std::size_t>(n));
        cv_.notify_all();
      }
      ::close(fd);
    });
  }
  // Waits for a log line holding `needle`.
  bool saw(std::string_view needle, std::chrono::milliseconds wait = 15s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, wait, [&] { return out_.find(needle) != std::string::npos; });
  }
  std::string output() {
    std::lock_guard lock(mu_);
    return out_;
  }
  int exit_status(std::chrono::milliseconds wait = 30s) {
    auto r = child_->wait_until(std::chrono::steady_clock::now() + wait);
    EXPECT_TRUE(r && *r) << "the agent did not end";
    if (!r || !*r) return -1;
    if (reader_.joinable()) reader_.join();
    return (**r).code().value_or(-1);
  }
  std::chrono::steady_clock::duration elapsed() const {
    return std::chrono::steady_clock::now() - started_;
  }
  std::string log_file() {
    const fs::path p = root_ / "state" / "ZedeVIV" / "logs" /
                       ("agent-" + std::to_string(child_->pid())) / "main.log";
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  fs::path root_;
  fs::path socket_;
  std::optional<process::Child> child_;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string out_;
  std::chrono::steady_clock::time_point started_;
};

TEST_F(AgentProcess, HelloBootstrapPingAndTheLossOfTheLink) {
  put_host_file(pelm_base::paths::kHostPermissions,
                R"({"screen_recording":"denied","accessibility":"denied"})");
  TestService service(socket_);
  // No desktop to reach: no clipboard either.
  start_agent({}, 10000, {{"DISPLAY", ""}});
  const std::string hello = service.bootstrap();
  // As root the agent runs at the login window: input without Accessibility.
  const std::string input = ::geteuid() == 0 ? R"("input",)" : "";
  EXPECT_EQ(hello, R"({"type":"agent_hello","protocol_version":3,"build_id":"pelm-agent-rs/0.2.0",)"
                   R"("capabilities":["quick_gate.v1",)" +
                       input + R"("audio"]})");
  service.expect_nothing_but_pong();
  EXPECT_TRUE(saw("service authenticated session agent instance=inst-1"));
  // Frames of unknown types are ignored; the link goes on.
  service.write(R"({"type":"device_state","protocol_version":3})");
  service.expect_nothing_but_pong();
  service.close();
  EXPECT_EQ(exit_status(), 0);
  EXPECT_TRUE(saw("authenticated service IPC was lost; exiting for supervised relaunch"));
  // The App Nap guard is held for the whole run.
  EXPECT_TRUE(saw("macOS App Nap prevention activity acquired"));
  EXPECT_TRUE(saw("macOS App Nap prevention activity released"));
  EXPECT_TRUE(saw("unknown service message ignored message_type=\"device_state\""));

  // Every line reads "[dd.mm.yy HH-MM-SS.mmm file:line LEVEL] ..." on
  // standard output and in the process's own private file.
  const std::regex line(R"(^\[\d\d\.\d\d\.\d\d \d\d-\d\d-\d\d\.\d{3} [a-z_]+\.cpp:\d+ INFO\] .+$)");
  std::istringstream lines(output());
  int count = 0;
  for (std::string l; std::getline(lines, l); ++count) EXPECT_TRUE(std::regex_match(l, line)) << l;
  EXPECT_GT(count, 4);
  EXPECT_EQ(log_file(), output());
  struct stat st {};
  const fs::path file = root_ / "state" / "ZedeVIV" / "logs" /
                        ("agent-" + std::to_string(child_->pid())) / "main.log";
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(AgentProcess, CapabilitiesFollowTheRoleThePermissionsAndThePasteboard) {
  put_host_file(pelm_base::paths::kHostPermissions,
                R"({"screen_recording":"granted","accessibility":"granted"})");
  std::string why;
  auto x = linux_host::display::testing::XvfbServer::start(640, 480, &why);
  ASSERT_TRUE(x) << why;
  // "clipboard" while the desktop's pasteboard can be reached, not without.
  struct Case {
    std::string display;
    std::string capabilities;
  };
  for (const Case& c : {Case{x->display_name(), R"("video","input","audio","clipboard")"},
                        Case{"", R"("video","input","audio")"}}) {
    SCOPED_TRACE(c.display);
    TestService service(socket_);
    start_agent({}, 10000, {{"DISPLAY", c.display}});
    EXPECT_EQ(service.bootstrap(),
              R"({"type":"agent_hello","protocol_version":3,"build_id":"pelm-agent-rs/0.2.0",)"
              R"("capabilities":["quick_gate.v1",)" +
                  c.capabilities + "]}");
    service.close();
    EXPECT_EQ(exit_status(), 0);
    if (reader_.joinable()) reader_.join();
    child_.reset();
    fs::remove(socket_);
  }
  TestService service(socket_);
  start_agent({"--role=clipboard"});
  EXPECT_EQ(service.bootstrap(),
            R"({"type":"agent_hello","protocol_version":3,"build_id":"pelm-agent-rs/0.2.0",)"
            R"("capabilities":[]})");
  // A clipboard agent takes no attempts.
  service.write(text(sp::write_start_attempt(start_attempt("a-1"))));
  auto st = service.status();
  EXPECT_EQ(st.status, "rejected");
  EXPECT_EQ(st.reason.value_or(""), "agent_identity_or_role_mismatch");
}

TEST_F(AgentProcess, ABadAcknowledgementThenSilenceEndsAtTheDeadline) {
  TestService service(socket_);
  start_agent({}, 4000);
  service.bootstrap("another-generation");
  EXPECT_TRUE(service.ended());
  EXPECT_TRUE(saw("bootstrap accepted identity mismatch"));
  EXPECT_TRUE(saw("service protocol violation, closing local socket"));
  // The next connection gets no answer at all.
  ASSERT_TRUE(service.accept());
  EXPECT_TRUE(service.read());
  EXPECT_EQ(exit_status(), 2);
  EXPECT_TRUE(saw("service socket stopped reason=\"bootstrap deadline expired\""));
  EXPECT_TRUE(saw("service bootstrap deadline expired before authenticated acknowledgement"));
  EXPECT_FALSE(output().find("next service connect attempt delay_s=5") != std::string::npos);
}

TEST_F(AgentProcess, AnotherLoginSessionIsRefusedBeforeTheHello) {
  TestService service(socket_);
  start_agent({"--os-session-id=macos:uid:0"}, 3000);
  ASSERT_TRUE(service.accept());
  EXPECT_TRUE(service.ended());  // closed without a frame
  EXPECT_TRUE(saw("macOS agent process is not running in the requested CGS session"));
  EXPECT_TRUE(saw("local session context refused, closing local socket"));
  EXPECT_TRUE(saw("macOS agent session context cgs_session=257"));
  EXPECT_EQ(exit_status(), 2);
}

TEST_F(AgentProcess, StartAttemptRefusals) {
  TestService service(socket_);
  start_agent();
  // Before the acknowledgement a start_attempt is a violation.
  ASSERT_TRUE(service.accept());
  ASSERT_TRUE(service.read());
  service.write(text(sp::write_start_attempt(start_attempt("early"))));
  EXPECT_TRUE(service.ended());
  service.bootstrap();

  struct Case {
    const char* name;
    sp::StartAttempt message;
    std::string reason;
  };
  std::vector<Case> cases;
  {
    auto m = start_attempt("wrong-policy");
    m.agent_instance_id = "someone-else";
    m.clipboard_policy.enabled = true;  // without the "clipboard" grant
    cases.push_back({"the policy's reason wins", std::move(m), "invalid_clipboard_policy"});
  }
  {
    auto m = start_attempt("wrong-instance");
    m.agent_instance_id = "someone-else";
    cases.push_back({"another agent", std::move(m), "agent_identity_or_role_mismatch"});
  }
  cases.push_back({"an id with a slash", start_attempt("a/b"), "agent_identity_or_role_mismatch"});
  cases.push_back({"an id of 129 bytes", start_attempt(std::string(129, 'i')),
                   "agent_identity_or_role_mismatch"});
  {
    auto m = start_attempt("no-lease");
    m.lease_remaining_ms = 0;
    cases.push_back({"no lease", std::move(m), "agent_identity_or_role_mismatch"});
  }
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = c.message.communication_attempt_id;
    service.write(text(sp::write_start_attempt(c.message)));
    auto st = service.status();
    EXPECT_EQ(st.communication_attempt_id, id);
    EXPECT_EQ(st.status, "rejected");
    EXPECT_EQ(st.reason.value_or("<none>"), c.reason);
  }
  // An unreadable start_attempt ends the link.
  service.write(R"({"type":"start_attempt","protocol_version":3})");
  EXPECT_TRUE(service.ended());
  EXPECT_TRUE(saw("start_attempt parse failed"));
  EXPECT_EQ(exit_status(), 0);
}

TEST_F(AgentProcess, AttemptOnTheDevBackendChannelStoppedByTheService) {
  auto dev = DevBackend::start({.insecure = true});
  const auto [id, channel, ticket, m] = dev_channel(*dev);

  TestService service(socket_);
  start_agent();
  service.bootstrap();
  service.write(text(sp::write_start_attempt(m)));
  auto accepted = service.status();
  EXPECT_EQ(accepted.communication_attempt_id, id);
  EXPECT_EQ(accepted.status, "accepted");
  EXPECT_EQ(accepted.reason.value_or("<none>"), "");

  // The agent pairs with the backend.
  auto state = dev->control_json(
      "GET", "/_control/channel?channel_id=" + channel + "&since=0&wait_ms=10000");
  EXPECT_TRUE(*state.if_object()->find("paired")->if_bool());
  EXPECT_TRUE(saw("agent channel open attempt=" + id));

  // A second start_attempt for the same id leaves the first alone.
  service.write(text(sp::write_start_attempt(start_attempt(id))));
  auto dup = service.status();
  EXPECT_EQ(dup.status, "rejected");
  EXPECT_EQ(dup.reason.value_or(""), "duplicate_attempt");

  // stop_attempt for an unknown attempt writes nothing; without a reason
  // the status carries an empty one.
  service.write(text(sp::write_stop_attempt("unknown", "x")));
  service.expect_nothing_but_pong();
  service.write(R"({"type":"stop_attempt","protocol_version":3,"communication_attempt_id":")" + id +
                R"("})");
  auto closed = service.status();
  EXPECT_EQ(closed.status, "closed");
  EXPECT_EQ(closed.reason.value_or("<none>"), "");
  // The attempt's own end finds no record: no second status.
  service.expect_nothing_but_pong();
  // The channel closes once the attempt lets it go.
  auto after = dev->control_json(
      "GET", "/_control/channel?channel_id=" + channel + "&since=100&wait_ms=10000");
  EXPECT_FALSE(*after.if_object()->find("open")->if_bool());
  EXPECT_EQ(output().find(ticket), std::string::npos);
}

// The bootstrap deadline bounds only the way to the first acknowledgement:
// an attempt started just after it, paired with the backend and waiting for
// the operator side, outlives it with the link, and nothing is written in
// between.
TEST_F(AgentProcess, AnAttemptOutlivesTheBootstrapDeadline) {
  constexpr auto kBootstrap = 2000ms;
  auto dev = DevBackend::start({.insecure = true});
  const auto [id, channel, ticket, m] = dev_channel(*dev);

  TestService service(socket_);
  start_agent({}, kBootstrap.count());
  service.bootstrap();
  service.write(text(sp::write_start_attempt(m)));
  EXPECT_EQ(service.status().status, "accepted");
  auto paired = dev->control_json(
      "GET", "/_control/channel?channel_id=" + channel + "&since=0&wait_ms=10000");
  EXPECT_TRUE(*paired.if_object()->find("paired")->if_bool());
  ASSERT_LT(elapsed(), kBootstrap) << "the attempt began after the deadline";

  std::this_thread::sleep_until(started_ + kBootstrap + 1500ms);
  service.expect_nothing_but_pong();
  auto still =
      dev->control_json("GET", "/_control/channel?channel_id=" + channel + "&since=0&wait_ms=0");
  EXPECT_TRUE(*still.if_object()->find("open")->if_bool());
  EXPECT_FALSE(saw("bootstrap deadline", 0ms)) << output();

  service.write(text(sp::write_stop_attempt(id, "operator_left")));
  auto closed = service.status();
  EXPECT_EQ(closed.status, "closed");
  EXPECT_EQ(closed.reason.value_or(""), "operator_left");
}

TEST_F(AgentProcess, LeasesExpireAndRenewals) {
  TestService service(socket_);
  start_agent();
  service.bootstrap();
  // gateway 127.0.0.1:9: the attempt fails to connect and reports so.
  auto failing = start_attempt("fails");
  service.write(text(sp::write_start_attempt(failing)));
  EXPECT_EQ(service.status().status, "accepted");
  auto failed = service.status();
  EXPECT_EQ(failed.status, "error");
  EXPECT_EQ(failed.reason.value_or(""), "connect_failed");

  // An attempt whose channel never opens (a listener that never answers)
  // lives on its lease.
  int tcp = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(tcp, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(tcp, 8), 0);
  socklen_t len = sizeof a;
  ::getsockname(tcp, reinterpret_cast<sockaddr*>(&a), &len);
  const std::string gateway = "ws://127.0.0.1:" + std::to_string(ntohs(a.sin_port));

  auto expiring = start_attempt("expires");
  expiring.gateway_url = gateway;
  expiring.lease_remaining_ms = 300;
  service.write(text(sp::write_start_attempt(expiring)));
  EXPECT_EQ(service.status().status, "accepted");
  // The same generation again is no renewal.
  service.write(text(sp::write_lease_update("expires", "epoch-1", 1, 60000)));
  auto lost = service.status();
  EXPECT_EQ(lost.communication_attempt_id, "expires");
  EXPECT_EQ(lost.status, "error");
  EXPECT_EQ(lost.reason.value_or(""), "lease_expired");

  auto renewed = start_attempt("renewed");
  renewed.gateway_url = gateway;
  renewed.lease_remaining_ms = 1000;
  service.write(text(sp::write_start_attempt(renewed)));
  EXPECT_EQ(service.status().status, "accepted");
  service.write(text(sp::write_lease_update("renewed", "other-epoch", 5, 60000)));  // ignored
  service.write(text(sp::write_lease_update("renewed", "epoch-1", 2, 60000)));
  std::this_thread::sleep_for(1500ms);
  service.expect_nothing_but_pong();
  // A renewal that arrives with nothing left of its lease (the service
  // writes 0 then) ends the attempt as expired, and only the attempt: the
  // link stays up. One of another epoch is stale, as any other.
  service.write(text(sp::write_lease_update("renewed", "other-epoch", 9, 0)));
  service.expect_nothing_but_pong();
  service.write(text(sp::write_lease_update("renewed", "epoch-1", 3, 0)));
  auto over = service.status();
  EXPECT_EQ(over.communication_attempt_id, "renewed");
  EXPECT_EQ(over.status, "error");
  EXPECT_EQ(over.reason.value_or(""), "lease_expired");
  service.expect_nothing_but_pong();
  // A lease_update that fails its checks ends the link.
  service.write(text(sp::write_lease_update("renewed", "", 3, 1000)));
  EXPECT_TRUE(service.ended());
  EXPECT_EQ(exit_status(), 0);
  ::close(tcp);
}

TEST_F(AgentProcess, QuickGateBetweenTheOperatorSideAndTheService) {
  auto dev = DevBackend::start();
  auto channel_of = [&] {
    auto made =
        dev->control_json("POST", "/_control/attempt_channel", R"({"agent_instance_id":"inst-1"})");
    auto m =
        start_attempt(std::string(made.if_object()->find("communication_attempt_id")->as_string()));
    m.gateway_url = dev->gateway_url();
    m.communication_channel_id =
        std::string(made.if_object()->find("communication_channel_id")->as_string());
    m.agent_attach_ticket =
        pelm_base::secret::SecretString(made.if_object()->find("agent_attach_ticket")->as_string());
    m.quick_gate = true;
    return m;
  };
  auto wait_channel = [&](const std::string& channel, int since) {
    return dev->control_json("GET", "/_control/channel?channel_id=" + channel +
                                        "&since=" + std::to_string(since) + "&wait_ms=10000");
  };
  auto operator_sends = [&](const std::string& channel, const std::string& json_text) {
    dev->control_json("POST", "/_control/channel_send",
                      R"({"channel_id":")" + channel + R"(","text":)" +
                          *json::write(json::Value(json_text)) + "}");
  };

  TestService service(socket_);
  start_agent({}, 10000, {{"PELM_TEST_CA_FILE", dev->ca_file()}});
  service.bootstrap();

  // A password that the service accepts.
  auto m = channel_of();
  const std::string id = m.communication_attempt_id;
  const std::string channel = m.communication_channel_id;
  service.write(text(sp::write_start_attempt(m)));
  EXPECT_EQ(service.status().status, "accepted");
  wait_channel(channel, 0);  // paired: the attach is the inbox's first entry
  operator_sends(channel, R"({"type":"quick_auth","password":"open sesame"})");
  auto gate_text = service.read();
  ASSERT_TRUE(gate_text);
  auto gate = sp::decode_quick_gate(*json::parse(*gate_text));
  ASSERT_TRUE(gate);
  EXPECT_EQ(gate->communication_attempt_id, id);
  EXPECT_EQ(gate->kind, "auth");
  EXPECT_EQ(gate->password.expose(), "open sesame");
  service.write(text(sp::write_quick_gate_result(id, sp::QuickGateStatus::ok)));
  auto inbox = wait_channel(channel, 1);
  const auto& entries = *inbox.if_object()->find("inbox")->if_array();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[1].if_object()->find("text")->as_string(),
            R"({"status":"ok","type":"quick_gate_result"})");
  operator_sends(channel, R"({"type":"start_rc","payload":{"preferred_codec":"vdc"}})");
  // The session offers to the operator's side; the service's stop ends it.
  auto offered = wait_channel(channel, 2);
  const auto& sent = *offered.if_object()->find("inbox")->if_array();
  ASSERT_EQ(sent.size(), 3u);
  const std::string offer(sent[2].if_object()->find("text")->as_string());
  EXPECT_EQ(offer.rfind(R"({"type":"signal","payload":{"kind":"offer","sdp":"v=0)", 0), 0u)
      << offer;
  service.write(text(sp::write_stop_attempt(id, "operator left")));
  auto ended = service.status();
  EXPECT_EQ(ended.communication_attempt_id, id);
  EXPECT_EQ(ended.status, "closed");

  // A consent that the person at the computer refuses.
  auto refused = channel_of();
  const std::string rid = refused.communication_attempt_id;
  service.write(text(sp::write_start_attempt(refused)));
  EXPECT_EQ(service.status().status, "accepted");
  wait_channel(refused.communication_channel_id, 0);
  operator_sends(refused.communication_channel_id, R"({"type":"quick_consent"})");
  auto consent = sp::decode_quick_gate(*json::parse(service.read().value_or("{}")));
  ASSERT_TRUE(consent);
  EXPECT_EQ(consent->kind, "consent");
  EXPECT_EQ(consent->password.expose(), "");
  service.write(text(sp::write_quick_gate_result(rid, sp::QuickGateStatus::consent_denied)));
  auto rejected = service.status();
  EXPECT_EQ(rejected.communication_attempt_id, rid);
  EXPECT_EQ(rejected.status, "rejected");
  EXPECT_EQ(rejected.reason.value_or(""), "consent_denied");
  // The backend closes the channel; the attempt ends without a second status.
  dev->control_json("POST", "/_control/close",
                    R"({"channel_id":")" + refused.communication_channel_id + R"(","code":1000})");
  std::this_thread::sleep_for(300ms);
  service.expect_nothing_but_pong();

  // A verdict for no active attempt is stale; a malformed one ends the link.
  service.write(text(sp::write_quick_gate_result("nobody", sp::QuickGateStatus::ok)));
  service.expect_nothing_but_pong();
  EXPECT_TRUE(saw("stale quick_gate_result ignored communication_attempt_id=nobody"));
  service.write(R"({"type":"quick_gate_result","protocol_version":2,)"
                R"("communication_attempt_id":"x","status":"ok"})");
  EXPECT_TRUE(service.ended());
  EXPECT_EQ(exit_status(), 0);
  const std::string all = output() + log_file();
  EXPECT_EQ(all.find("open sesame"), std::string::npos);
  EXPECT_EQ(all.find(std::string(m.agent_attach_ticket.expose())), std::string::npos);
}

TEST_F(AgentProcess, SigtermEndsARetryWaitAndAConnection) {
  start_agent();  // nobody listens
  ASSERT_TRUE(saw("next service connect attempt delay_s=2"));
  ASSERT_EQ(::kill(child_->pid(), SIGTERM), 0);
  EXPECT_EQ(exit_status(5s), 0);
  EXPECT_TRUE(saw("SIGTERM received, stopping session agent"));
  const std::string out = output();
  EXPECT_EQ(out.find("service socket connect failed"), out.rfind("service socket connect failed"));

  TestService service(socket_);
  start_agent();
  service.bootstrap();
  service.expect_nothing_but_pong();
  ASSERT_EQ(::kill(child_->pid(), SIGTERM), 0);
  EXPECT_EQ(exit_status(10s), 0);
  EXPECT_TRUE(saw("service socket stopped reason=\"stop requested\""));
  EXPECT_EQ(output().find("authenticated service IPC was lost"), std::string::npos);
}

TEST_F(AgentProcess, RetriesUntilTheBootstrapDeadline) {
  // Attempts at 0, about 2 and 7 s; the wait after that is cut at the
  // deadline (8 s), which is reported before a fourth attempt.
  start_agent({}, 8000);
  EXPECT_EQ(exit_status(), 2);
  EXPECT_GE(elapsed(), 7900ms);
  const std::string out = output();
  EXPECT_NE(out.find("delay_s=2"), std::string::npos);
  EXPECT_NE(out.find("delay_s=5"), std::string::npos);
  EXPECT_NE(out.find("delay_s=10"), std::string::npos);
  EXPECT_NE(out.find("service bootstrap deadline expired before connection attempt"),
            std::string::npos);
  std::size_t attempts = 0;
  for (auto at = out.find("service socket connect failed"); at != std::string::npos;
       at = out.find("service socket connect failed", at + 1)) {
    ++attempts;
  }
  EXPECT_EQ(attempts, 3u);
}

// The registration window's process shows a real window and ends, within
// the service's grace of 3 s, however it is told to: by its own quit once
// the registration is accepted (the window hides first), on SIGTERM and
// when the service goes away. Windows refuse to close (a close only hides
// them), and Qt's quit asks them to close first, so a loop ended that way
// never ended once a window had been shown.
TEST_F(AgentProcess, TheRegistrationWindowEndsOnItsQuitOnSigtermAndOnALostLink) {
  std::string why;
  auto x = linux_host::display::testing::XvfbServer::start(1024, 768, &why);
  if (!x) PELM_SKIP_OR_FAIL_UNDER_CI() << "no X server for the test: " << why;
  const std::vector<std::pair<std::string, std::string>> display = {
      {"DISPLAY", x->display_name()}, {"QT_QPA_PLATFORM", "xcb"}, {"WAYLAND_DISPLAY", ""}};
  enum class End { accepted, sigterm, lost_link };
  for (End end : {End::accepted, End::sigterm, End::lost_link}) {
    SCOPED_TRACE(end == End::accepted ? "accepted" : end == End::sigterm ? "SIGTERM" : "lost link");
    auto service = std::make_unique<TestService>(socket_);
    start_agent({"--role=registration"}, 10000, display);
    service->bootstrap();
    bool shown = false;
    for (int i = 0; i < 400 && !shown; ++i) {
      shown = pelm_agent::testing::mapped_windows_of(x->display_name(), child_->pid()) > 0;
      if (!shown) std::this_thread::sleep_for(25ms);
    }
    ASSERT_TRUE(shown) << "no window on the X server";
    const auto asked = std::chrono::steady_clock::now();
    switch (end) {
      case End::accepted:
        service->write(R"({"type":"registration_accepted","protocol_version":3})");
        break;
      case End::sigterm:
        ASSERT_EQ(::kill(child_->pid(), SIGTERM), 0);
        break;
      case End::lost_link:
        service->close();
        break;
    }
    EXPECT_EQ(exit_status(5s), 0) << output();
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 3s);
    if (auto r = child_->wait_until(std::chrono::steady_clock::now()); !r || !*r) {
      (void)child_->kill(SIGKILL);
      (void)child_->wait();
    }
    if (reader_.joinable()) reader_.join();
    child_.reset();
    service.reset();
    std::error_code ec;
    fs::remove(socket_, ec);
    std::lock_guard lock(mu_);
    out_.clear();
  }
}

TEST_F(AgentProcess, WindowRolesWithoutADisplayAndUnbuiltChildModesFail) {
  // No display for the toolkit: the windows cannot be created, and the
  // roles say so rather than aborting.
  const std::vector<std::pair<std::string, std::string>> no_display = {
      {"DISPLAY", ""}, {"QT_QPA_PLATFORM", ""}, {"WAYLAND_DISPLAY", ""}};
  start_agent({"--role=registration"}, 10000, no_display);
  EXPECT_EQ(exit_status(), 1);
  EXPECT_TRUE(saw("registration window creation failed"));
  EXPECT_TRUE(saw("no display to open a window on"));
  child_.reset();
  out_.clear();
  // The launcher is refused outside an on-console user session too, and
  // without its window otherwise.
  start_agent({"--role=launcher"}, 10000, no_display);
  EXPECT_EQ(exit_status(), 1);
  {
    const std::string launcher_out = output();
    EXPECT_TRUE(launcher_out.find("refusing to start the macOS launcher UI outside its requested "
                                  "Aqua session") != std::string::npos ||
                launcher_out.find("launcher window creation failed") != std::string::npos)
        << launcher_out;
  }
  child_.reset();
  out_.clear();
  // The permissions window is refused outside an on-console user session
  // (the test's session is the login window or has no console user).
  start_agent({"--role=permissions"}, 10000, no_display);
  EXPECT_EQ(exit_status(), 1);
  const std::string out = output();
  EXPECT_TRUE(out.find("refusing to start macOS permissions UI outside its requested Aqua "
                       "session") != std::string::npos ||
              out.find("permissions window creation failed") != std::string::npos)
      << out;

  // The snapshot worker reads its options on standard input: none at all is
  // refused before any provider is made, on the error stream alone.
  {
    process::Command cmd(PELM_ZEDEVIV_BINARY);
    cmd.args({"agent", "--machine-tree-worker"}).env("XDG_STATE_HOME", (root_ / "state").string());
    auto r = process::run(cmd);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status.code(), 1);
    EXPECT_EQ(r->out, "");
    EXPECT_TRUE(r->err.starts_with("invalid snapshot options: ")) << r->err;
  }
  // The UIQL worker: with no provider on this platform it answers its first
  // request "provider_unavailable" and ends; with no request at all it fails
  // without a word on its output. Either way it logs why it has no provider
  // on its standard error (which the agent reads into its own log), and no
  // log folder of its own.
  const auto logged_why = [](const std::string& err) {
    return err.starts_with("[") &&
           err.find(" WARN] no accessibility provider reason=") != std::string::npos;
  };
  for (std::vector<std::string> args : {std::vector<std::string>{"agent", "--uiql-worker", "s"},
                                        {"agent", "--uiql-worker", "s", "--uiql-actions"}}) {
    process::Command silent(PELM_ZEDEVIV_BINARY);
    silent.args(args).env("XDG_STATE_HOME", (root_ / "uiql-state").string());
    auto none = process::run(silent);
    ASSERT_TRUE(none);
    EXPECT_EQ(none->status.code(), 1);
    EXPECT_EQ(none->out, "");
    EXPECT_TRUE(logged_why(none->err)) << none->err;

    process::Command asked(PELM_ZEDEVIV_BINARY);
    asked.args(args)
        .env("XDG_STATE_HOME", (root_ / "uiql-state").string())
        .stdin_bytes(std::string("\0\0\0\x02{}", 6));
    auto answered = process::run(asked);
    ASSERT_TRUE(answered);
    EXPECT_EQ(answered->status.code(), 0);
    const std::string body =
        R"({"error":{"code":"provider_unavailable","message":"macOS Accessibility or Screen )"
        R"(Recording permission is unavailable"}})";
    EXPECT_EQ(answered->out, std::string("\0\0\0", 3) + static_cast<char>(body.size()) + body);
    EXPECT_TRUE(logged_why(answered->err)) << answered->err;
  }
  EXPECT_FALSE(fs::exists(root_ / "uiql-state" / "ZedeVIV" / "logs"));
  struct ChildMode {
    std::vector<std::string> args;
    const char* error;
  };
  const ChildMode modes[] = {
      {{"agent", "--ui"}, "settings window creation failed: no display to open a window on"},
  };
  for (const ChildMode& mode : modes) {
    process::Command cmd(PELM_ZEDEVIV_BINARY);
    cmd.args(mode.args).env("XDG_STATE_HOME", (root_ / "state").string());
    for (const auto& [k, v] : no_display) cmd.env(k, v);
    auto r = process::run(cmd);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status.code(), 1);
    EXPECT_EQ(r->out, "");  // nothing on the child protocol's stream
    EXPECT_NE(r->err.find(mode.error), std::string::npos) << r->err;
  }
}

}  // namespace

namespace pelm_agent {
namespace {

std::string frame(std::string_view body) {
  std::string out(4, '\0');
  const auto n = static_cast<std::uint32_t>(body.size());
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>((n >> (24 - 8 * i)) & 0xFF);
  return out + std::string(body);
}

// The frames a worker wrote, as texts.
std::vector<std::string> frames_of(std::string_view out) {
  std::vector<std::string> frames;
  while (out.size() >= 4) {
    const std::uint32_t n = (std::uint32_t{static_cast<std::uint8_t>(out[0])} << 24) |
                            (std::uint32_t{static_cast<std::uint8_t>(out[1])} << 16) |
                            (std::uint32_t{static_cast<std::uint8_t>(out[2])} << 8) |
                            std::uint32_t{static_cast<std::uint8_t>(out[3])};
    if (out.size() < 4 + std::size_t{n}) break;
    frames.emplace_back(out.substr(4, n));
    out.remove_prefix(4 + std::size_t{n});
  }
  return frames;
}

class AccessibilityWorkers : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/pelm-ax-workers-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    std::ofstream(dir_ / "desktop.json") << testing_support::kAxDesktop;
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  pelm_base::process::Output run(std::vector<std::string> args, std::string input) {
    pelm_base::process::Command cmd(PELM_ZEDEVIV_BINARY);
    cmd.args(std::move(args))
        .env("XDG_STATE_HOME", (dir_ / "state").string())
        .env("PELM_AX_FIXTURE", (dir_ / "desktop.json").string())
        .stdin_bytes(std::move(input));
    auto r = pelm_base::process::run(cmd);
    EXPECT_TRUE(r);
    return r ? std::move(*r) : pelm_base::process::Output{};
  }
  std::filesystem::path dir_;
};

TEST_F(AccessibilityWorkers, TheSnapshotWorkerWalksThePlatformsTree) {
  const auto r = run({"agent", "--machine-tree-worker"}, R"({"max_depth":6})");
  EXPECT_EQ(r.status.code(), 0) << r.err;
  EXPECT_EQ(r.err, "");
  auto tree = pelm_base::json::parse(r.out);
  ASSERT_TRUE(tree) << r.out;
  EXPECT_NE(r.out.find(R"("name":"Save")"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(R"("name":"Notes")"), std::string::npos) << r.out;
}

TEST_F(AccessibilityWorkers, TheUiqlWorkerFindsAndPressesAButton) {
  // Without the actions grant a query is answered, an action refused.
  const auto find =
      frame(R"({"op":"find","scope":{"pid":42},"selector":"button","fields":["name"]})");
  const auto plain = run({"agent", "--uiql-worker", "w-1"}, find);
  EXPECT_EQ(plain.status.code(), 0) << plain.err;
  const auto answers = frames_of(plain.out);
  ASSERT_EQ(answers.size(), 1u) << plain.out;
  EXPECT_NE(answers[0].find(R"("name":"Save")"), std::string::npos) << answers[0];
  auto found = pelm_base::json::parse(answers[0]);
  ASSERT_TRUE(found);
  const auto* result = found->if_object()->find("result");
  ASSERT_NE(result, nullptr) << answers[0];
  const auto* items = result->if_object()->find("items");
  ASSERT_TRUE(items != nullptr && items->if_array() != nullptr && !items->if_array()->empty());
  const auto* ref = items->if_array()->front().if_object()->find("ref");
  ASSERT_TRUE(ref != nullptr && ref->if_string() != nullptr) << answers[0];

  const std::string click =
      frame(R"({"op":"click","ref":")" + std::string(*ref->if_string()) + R"("})");
  const auto refused = run({"agent", "--uiql-worker", "w-1"}, find + click);
  const auto refused_answers = frames_of(refused.out);
  ASSERT_EQ(refused_answers.size(), 2u) << refused.out;
  EXPECT_NE(refused_answers[1].find(R"("error")"), std::string::npos) << refused_answers[1];

  const auto granted = run({"agent", "--uiql-worker", "w-1", "--uiql-actions"}, find + click);
  EXPECT_EQ(granted.status.code(), 0) << granted.err;
  const auto granted_answers = frames_of(granted.out);
  ASSERT_EQ(granted_answers.size(), 2u) << granted.out;
  EXPECT_NE(granted_answers[1].find(R"("completed":true)"), std::string::npos)
      << granted_answers[1];
}

}  // namespace
}  // namespace pelm_agent
