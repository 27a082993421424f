// The real zedeviv executable running the service against the development
// backend: start, registration, an orderly stop on SIGTERM and SIGINT.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "pelm-base/src/json/parse.hpp"
#include "pelm-base/tests/support/dev_backend.hpp"
#include "pelm-base/tests/support/root_only_dir.hpp"
#include "pelm-service/tests/entry_process.hpp"

namespace pelm_service::runtime_testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using pelm_base::test_support::DevBackend;

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The built zedeviv, linked into a root-only tree: a service run as root
// starts only from directories closed to others, wherever the build lies.
const std::string& service_program() {
  static pelm_base::test_support::RootOnlyDir dir;
  static const std::string program =
      dir.link_program(testing::zedeviv_binary(), "zedeviv").string();
  return program;
}

// A service process: its output goes to a file; it is killed and reaped if
// the test ends first.
class ServiceProcess {
 public:
  ServiceProcess(const std::vector<std::string>& args, const fs::path& output,
                 const std::string& ca_file,
                 const std::vector<std::pair<std::string, std::string>>& env = {}) {
    std::vector<std::string> storage{"zedeviv"};
    storage.insert(storage.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : storage) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const std::string program = service_program();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      if (!ca_file.empty()) ::setenv("PELM_TEST_CA_FILE", ca_file.c_str(), 1);
      ::setenv("NO_COLOR", "1", 1);
      for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
      ::execv(program.c_str(), argv.data());
      ::_exit(127);
    }
    ::close(fd);
  }
  ~ServiceProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  void signal(int signo) const { ::kill(pid_, signo); }
  // The exit status (128 + the signal for a process killed by one), or -1
  // when it did not end within `limit`.
  int wait(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      std::this_thread::sleep_for(10ms);
    }
    return -1;
  }

 private:
  pid_t pid_ = -1;
};

class RuntimeProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = "/tmp/pelm-service-run-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    ::chmod(dir_.c_str(), 0755);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // A configuration for `backend`, with the device initialised for it.
  fs::path configure(const DevBackend& backend, const testing::RunOptions& init_options = {}) {
    const fs::path config = dir_ / "pelm-service.json";
    std::ofstream(config) << "{\"backend_control_url\":\"" << backend.backend_control_url()
                          << "\",\"local_endpoint\":\"" << (dir_ / "run" / "agent-v1.sock").string()
                          << "\"}";
    auto init = testing::run_program(
        {"--config", config.string(), "init", "--gw", backend.gateway_url()}, init_options);
    EXPECT_EQ(init.status, 0) << init.err;
    return config;
  }

  static bool wait_for(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (condition()) return true;
      std::this_thread::sleep_for(20ms);
    }
    return condition();
  }

  static std::size_t registered_sessions(const DevBackend& backend) {
    auto state = backend.control_json("GET", "/_control/state");
    const auto* sessions = state.if_object()->find("service_sessions");
    return sessions && sessions->if_array() ? sessions->if_array()->size() : 0;
  }

  fs::path dir_;
};

TEST_F(RuntimeProcessTest, RunRegistersAndStopsInOrderOnSigterm) {
  auto backend = DevBackend::start();
  const auto config = configure(*backend);
  const fs::path output = dir_ / "run.out";
  ServiceProcess service({"--config", config.string(), "run"}, output, backend->ca_file());
  ASSERT_TRUE(wait_for([&] { return registered_sessions(*backend) == 1; }, 20s))
      << read_all(output);
  ASSERT_TRUE(wait_for(
      [&] { return read_all(output).find("service registered") != std::string::npos; }, 10s))
      << read_all(output);
  const fs::path socket = dir_ / "run" / "agent-v1.sock";
  struct stat st {};
  ASSERT_EQ(::lstat(socket.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0666u);

  // A query runs in a real worker started by the service and its answer
  // reaches the backend.
  backend->control("POST", "/_control/push_event",
                   R"({"type":"rmm_query","payload":{"kind":"shell.exec",)"
                   R"("params":{"command":"printf ran"},"context":{"type":"root"}}})");
  auto result = [&]() -> std::string {
    auto state = backend->control_json("GET", "/_control/state");
    const auto* queries = state.if_object()->find("rmm_queries");
    if (!queries || !queries->if_array() || queries->if_array()->empty()) return "";
    const auto* r = (*queries->if_array())[0].if_object()->find("result");
    if (!r || !r->if_object()) return "";
    const auto* status = r->if_object()->find("status");
    const auto* payload = r->if_object()->find("payload");
    const auto* out =
        payload && payload->if_object() ? payload->if_object()->find("stdout") : nullptr;
    return std::string(status && status->if_string() ? status->as_string() : "?") + "/" +
           std::string(out && out->if_string() ? out->as_string() : "");
  };
  EXPECT_TRUE(wait_for([&] { return result() == "ok/ran"; }, 20s)) << result() << "\n"
                                                                   << read_all(output);

  service.signal(SIGTERM);
  EXPECT_EQ(service.wait(10s), 0) << read_all(output);
  const std::string log = read_all(output);
  const auto started = log.find("INFO service started");
  const auto registered = log.find("INFO service registered");
  const auto stopping = log.find("INFO service stopping");
  const auto stopped = log.find("INFO service stopped");
  ASSERT_NE(started, std::string::npos) << log;
  ASSERT_NE(stopping, std::string::npos) << log;
  ASSERT_NE(stopped, std::string::npos) << log;
  EXPECT_LT(started, registered);
  EXPECT_LT(registered, stopping);
  EXPECT_LT(stopping, stopped);
  EXPECT_NE(log.find("shutdown signal received signal=15"), std::string::npos);
  // The IPC server removed its socket as it stopped.
  EXPECT_FALSE(fs::exists(socket));
}

// The service dies the moment the gateway has answered a token enrolment,
// before the answer reaches the device file. The backend now knows the
// device and, issuing a credential only once, answers its next token
// registration without one. With a token that enrols any number of devices
// the next start ends enrolled in the token's tenant; with a token that
// enrols one device only, the refusal is said in one line and the device
// keeps the token and its tenant rather than enrolling without one.
TEST_F(RuntimeProcessTest, AServiceKilledRightAfterTheGatewayAnsweredKeepsTheTokensTenant) {
  struct Case {
    const char* name;
    bool single_use;
  };
  for (const Case& c :
       {Case{"a token for many devices", false}, Case{"a single-use token", true}}) {
    SCOPED_TRACE(c.name);
    auto backend = DevBackend::start();
    backend->control_json("POST", "/_control/registration_tokens",
                          std::string(R"({"token":"crash-test-token","tenant_id":"t-crash",)") +
                              R"("single_use":)" + (c.single_use ? "true" : "false") + "}");
    backend->control_json("POST", "/_control/settings", R"({"reissue_credentials":false})");
    testing::RunOptions with_token;
    with_token.env["PELM_REGISTRATION_TOKEN"] = "crash-test-token";
    fs::remove(dir_ / "device.bin");
    const auto config = configure(*backend, with_token);
    // The tenants of the backend's enrolments, in the order they were made.
    auto enrollment_tenants = [&] {
      std::vector<std::string> tenants;
      auto state = backend->control_json("GET", "/_control/state");
      const auto* all = state.if_object()->find("enrollments");
      if (all == nullptr || !all->if_array()) return tenants;
      for (const auto& e : *all->if_array()) {
        const auto* tenant = e.if_object()->find("tenant_id");
        tenants.emplace_back(tenant && tenant->if_string() ? tenant->as_string() : "");
      }
      return tenants;
    };
    auto stored = [&](const char* key) {
      auto value = pelm_base::json::parse(read_all(dir_ / "device.bin"));
      const auto* field = value ? value->if_object()->find(key) : nullptr;
      return field && field->if_string() ? std::string(field->as_string()) : std::string("?");
    };
    {
      const fs::path output = dir_ / "crash.out";
      ServiceProcess crashing({"--config", config.string(), "run"}, output, backend->ca_file(),
                              {{"PELM_TEST_KILL_AFTER_GATEWAY_ANSWER", "1"}});
      EXPECT_EQ(crashing.wait(30s), 128 + SIGKILL) << read_all(output);
    }
    ASSERT_EQ(enrollment_tenants(), std::vector<std::string>{"t-crash"});
    auto pending = testing::run_program({"--config", config.string(), "identity"});
    EXPECT_TRUE(pending.out.starts_with("pending:")) << pending.out << pending.err;

    const fs::path output = dir_ / "run.out";
    ServiceProcess service({"--config", config.string(), "run"}, output, backend->ca_file());
    if (!c.single_use) {
      ASSERT_TRUE(wait_for([&] { return registered_sessions(*backend) == 1; }, 30s))
          << read_all(output);
      auto enrolled = testing::run_program({"--config", config.string(), "identity"});
      EXPECT_EQ(enrolled.status, 0) << enrolled.err;
      EXPECT_FALSE(enrolled.out.starts_with("pending:")) << enrolled.out;
      // The enrolment whose answer was lost stays unused; the device holds a
      // second one, in the same tenant.
      EXPECT_EQ(enrollment_tenants(), (std::vector<std::string>{"t-crash", "t-crash"}));
      EXPECT_EQ(stored("tenant_id"), "t-crash");
      EXPECT_NE(read_all(output).find("the backend knows this device but sent no credential; "
                                      "registering again with the registration token"),
                std::string::npos)
          << read_all(output);
    } else {
      const std::string refusal =
          " ERROR the registration token that enrolled this device in its tenant is refused now; "
          "the device keeps that tenant and stays unregistered until it is given a new "
          "registration token (zedeviv init with the new token, then restart the service) "
          "code=\"registration_token_used\" tenant_id=\"t-crash\"\n";
      // Said once, while every refused pass is logged as one.
      ASSERT_TRUE(wait_for(
          [&] {
            const std::string log = read_all(output);
            std::size_t passes = 0;
            for (auto at = log.find("backend control connection failed"); at != std::string::npos;
                 at = log.find("backend control connection failed", at + 1)) {
              ++passes;
            }
            return passes >= 2;
          },
          30s))
          << read_all(output);
      const std::string log = read_all(output);
      ASSERT_NE(log.find(refusal), std::string::npos) << log;
      EXPECT_EQ(log.find(refusal, log.find(refusal) + 1), std::string::npos) << log;
      EXPECT_EQ(enrollment_tenants(), std::vector<std::string>{"t-crash"});
      EXPECT_EQ(registered_sessions(*backend), 0u);
      EXPECT_EQ(stored("tenant_id"), "t-crash");
      EXPECT_EQ(stored("registration_token"), "crash-test-token");
      EXPECT_EQ(stored("machine_enrollment_id"), "");
    }
    service.signal(SIGTERM);
    EXPECT_EQ(service.wait(10s), 0) << read_all(output);
  }
}

// A token enrolment answered 200 with something that is not the answer (a
// proxy's error page, a body cut short, one too large to be an answer, a
// record of another form) is a failed pass like a server error: the device
// keeps the token and, once the real answer comes, ends in the token's
// tenant. None of them is taken for a refusal.
TEST_F(RuntimeProcessTest, AGarbledTokenAnswerKeepsTheTokenAndItsTenant) {
  auto backend = DevBackend::start();
  backend->control_json("POST", "/_control/registration_tokens",
                        R"({"token":"proxy-test-token","tenant_id":"t-proxy","single_use":true})");
  const std::vector<std::string> garbled{
      R"("headers":{"Content-Type":"text/html"},)"
      R"("body":"<html><body><h1>502 Bad Gateway</h1>upstream timed out</body></html>")",
      R"("body":"{\"status\":\"accepted\",\"tenant_id\":\"t-proxy\",\"machine_enr")",
      R"("body":")" + std::string(70000, 'x') + "\"",
      R"("json":{"error":"maintenance","retry":true})",
  };
  for (const std::string& answer : garbled) {
    backend->control_json(
        "POST", "/_control/script",
        R"({"path":"/v1/agent-registrations/token","status":200,)" + answer + "}");
  }
  testing::RunOptions with_token;
  with_token.env["PELM_REGISTRATION_TOKEN"] = "proxy-test-token";
  const auto config = configure(*backend, with_token);
  const fs::path output = dir_ / "run.out";
  ServiceProcess service({"--config", config.string(), "run"}, output, backend->ca_file());
  ASSERT_TRUE(wait_for([&] { return registered_sessions(*backend) == 1; }, 60s))
      << read_all(output);
  service.signal(SIGTERM);
  EXPECT_EQ(service.wait(10s), 0) << read_all(output);

  const std::string log = read_all(output);
  EXPECT_EQ(log.find("registration token refused"), std::string::npos) << log;
  std::size_t failed = 0;
  for (auto at = log.find("backend control connection failed"); at != std::string::npos;
       at = log.find("backend control connection failed", at + 1)) {
    ++failed;
  }
  EXPECT_EQ(failed, garbled.size()) << log;
  auto device = pelm_base::json::parse(read_all(dir_ / "device.bin"));
  ASSERT_TRUE(device);
  const auto* tenant = device->if_object()->find("tenant_id");
  ASSERT_NE(tenant, nullptr);
  EXPECT_EQ(tenant->as_string(), "t-proxy");
  auto state = backend->control_json("GET", "/_control/state");
  const auto* enrollments = state.if_object()->find("enrollments")->if_array();
  ASSERT_EQ(enrollments->size(), 1u);
  EXPECT_EQ((*enrollments)[0].if_object()->find("tenant_id")->as_string(), "t-proxy");
}

// A backend that cannot be reached: every failed pass names the host it
// tried, and the loss of the link is logged once, not on every pass.
TEST_F(RuntimeProcessTest, AnUnreachableBackendIsNamedAndItsLossLoggedOnce) {
  // A port nobody listens on: bound, then closed.
  const int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  ASSERT_EQ(::bind(probe, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ASSERT_EQ(::getsockname(probe, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::string host = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  ::close(probe);
  const fs::path config = dir_ / "pelm-service.json";
  std::ofstream(config) << "{\"backend_control_url\":\"wss://" << host << "/v1/ws\","
                        << "\"local_endpoint\":\"" << (dir_ / "run" / "agent-v1.sock").string()
                        << "\"}";
  ASSERT_EQ(testing::run_program({"--config", config.string(), "init"}).status, 0);
  const fs::path output = dir_ / "run.out";
  ServiceProcess service({"--config", config.string(), "run"}, output, "");
  auto count = [&](const std::string& text) {
    const std::string log = read_all(output);
    std::size_t n = 0;
    for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  };
  const std::string failed =
      " WARN backend control connection failed error=registration transport failed: connection "
      "failed: Connection refused host=" +
      host + "\n";
  ASSERT_TRUE(wait_for([&] { return count(failed) >= 3; }, 30s)) << read_all(output);
  service.signal(SIGTERM);
  EXPECT_EQ(service.wait(10s), 0) << read_all(output);
  EXPECT_EQ(count("backend control connection failed"), count(failed)) << read_all(output);
  EXPECT_EQ(count(" WARN backend control is offline; revoking local connection authority\n"), 1u)
      << read_all(output);
}

TEST_F(RuntimeProcessTest, SigintStopsTheServiceToo) {
  auto backend = DevBackend::start();
  const auto config = configure(*backend);
  const fs::path output = dir_ / "run.out";
  ServiceProcess service({"--config", config.string(), "run"}, output, backend->ca_file());
  ASSERT_TRUE(
      wait_for([&] { return read_all(output).find("service started") != std::string::npos; }, 20s));
  service.signal(SIGINT);
  EXPECT_EQ(service.wait(10s), 0) << read_all(output);
  EXPECT_NE(read_all(output).find("shutdown signal received signal=2"), std::string::npos);
}

TEST_F(RuntimeProcessTest, ServiceLogsAFailingRunToTheManagedLog) {
  auto backend = DevBackend::start();
  const auto config = configure(*backend);
  // An endpoint directory others may write to: the run fails at start.
  fs::create_directory(dir_ / "run");
  ::chmod((dir_ / "run").c_str(), 0777);
  testing::RunOptions options;
  options.program = service_program();
  auto ran = testing::run_program({"--config", config.string(), "service"}, options);
  EXPECT_EQ(ran.status, 1);
  const std::string why =
      "IPC directory must be a non-writable real directory owned by the service account";
  EXPECT_EQ(ran.err, "Error: " + why + "\n");
  const std::string log = read_all(dir_ / "logs" / "pelm-service.log");
  EXPECT_NE(log.find("managed service entry point failed error=" + why), std::string::npos) << log;
  // The step and the path beside it.
  EXPECT_NE(log.find("IPC endpoint set-up failed step=\"checking the IPC directory\" path=" +
                     (dir_ / "run").string()),
            std::string::npos)
      << log;
  EXPECT_EQ(registered_sessions(*backend), 0u);
}

}  // namespace
}  // namespace pelm_service::runtime_testing
