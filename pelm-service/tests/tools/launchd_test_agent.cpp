// A stand-in for the service's own executable in the launchd job tests: it
// takes the agent and worker command lines that the job files carry, and
// does what the test asks of the instance, with plain system calls (no code
// of the service).
//
//   launchd_test_agent agent --service-endpoint=P --agent-instance-id=ID ...
//   launchd_test_agent worker --service-endpoint=P --task-id=ID
//   launchd_test_agent worker --service-endpoint P --task-id ID
//
// The test writes "$PELM_TEST_ROOT/test-agents/<ID>.mode" beforehand (one
// word; "hello" when absent):
//   hello        connect, say agent_hello (or worker_hello), record the
//                answer; an agent then reads until the service closes and
//                exits, a worker answers its task with an ok rmm_result;
//   hello_stay   as hello, but stays alive (and ignores SIGTERM) afterwards;
//   idle         never connects; waits for a signal;
//   ignore_term  never connects; records SIGTERM and goes on waiting.
// An argument "--pause" means idle whatever the mode file says.
// It appends what it sees to "$PELM_TEST_ROOT/test-agents/<ID>.report":
// "pid=", "uid=", "euid=", "cwd=", "env:KEY=VALUE" for the job's variables,
// "arg=" for each argument, "ready", then "accepted <answer>", "task <frame>"
// or "sigterm".
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "raw_frames.hpp"

namespace {

int g_report = -1;

void report(const std::string& line) {
  const std::string text = line + "\n";
  if (g_report >= 0) (void)::write(g_report, text.data(), text.size());
}

void on_sigterm(int) {
  static const char kLine[] = "sigterm\n";
  if (g_report >= 0) (void)::write(g_report, kLine, sizeof kLine - 1);
}

std::string option(const std::vector<std::string>& args, const std::string& name) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == name && i + 1 < args.size()) return args[i + 1];
    if (args[i].starts_with(name + "=")) return args[i].substr(name.size() + 1);
  }
  return {};
}

using pelm_test_peer::recv_frame;
using pelm_test_peer::send_frame;

std::string read_word(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  char buf[64];
  const ssize_t n = ::read(fd, buf, sizeof buf);
  ::close(fd);
  std::string word(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
  while (!word.empty() && (word.back() == '\n' || word.back() == ' ')) word.pop_back();
  return word;
}

[[noreturn]] void wait_forever() {
  for (;;) ::pause();
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv, argv + argc);
  const bool worker = argc > 1 && args[1] == "worker";
  const std::string id = option(args, worker ? "--task-id" : "--agent-instance-id");
  const char* root = std::getenv("PELM_TEST_ROOT");
  std::string mode = "hello";
  if (root != nullptr && !id.empty()) {
    const std::string base = std::string(root) + "/test-agents/" + id;
    if (const std::string m = read_word(base + ".mode"); !m.empty()) mode = m;
    g_report = ::open((base + ".report").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  }
  // Started by a test directly: nothing to connect to.
  for (const std::string& a : args) {
    if (a == "--pause") mode = "idle";
  }
  if (mode == "ignore_term" || mode == "hello_stay") ::signal(SIGTERM, on_sigterm);

  report("pid=" + std::to_string(::getpid()));
  report("uid=" + std::to_string(::getuid()));
  report("euid=" + std::to_string(::geteuid()));
  char cwd[4096];
  report(std::string("cwd=") + (::getcwd(cwd, sizeof cwd) != nullptr ? cwd : "?"));
  for (const char* key : {"HOME", "LOGNAME", "PATH", "USER", "__CF_USER_TEXT_ENCODING"}) {
    if (const char* v = std::getenv(key)) report(std::string("env:") + key + "=" + v);
  }
  for (std::size_t i = 1; i < args.size(); ++i) report("arg=" + args[i]);
  report("ready");

  if (mode == "idle" || mode == "ignore_term") wait_forever();

  // Like the real agent, it tries again while the service refuses it (its
  // PID may not be committed yet), until its bootstrap time is up.
  const std::string endpoint = option(args, "--service-endpoint");
  const std::string timeout = option(args, "--service-bootstrap-timeout-ms");
  const long long limit_ms = timeout.empty() ? 10000 : std::atoll(timeout.c_str());
  const std::string hello =
      worker ? R"({"type":"worker_hello","protocol_version":1,"task_id":")" + id + "\"}"
             : std::string(R"({"type":"agent_hello","protocol_version":3,"capabilities":[]})");
  int fd = -1;
  std::string body;
  bool answered = false;
  for (long long waited = 0; !answered && waited <= limit_ms; waited += 20) {
    if (fd >= 0) {
      ::close(fd);
      ::usleep(20000);
    }
    fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, endpoint.c_str(), sizeof(addr.sun_path) - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) continue;
    answered = send_frame(fd, hello) && recv_frame(fd, body);
  }
  if (!answered) {
    report("refused");
    if (mode == "hello_stay") wait_forever();
    return 2;
  }
  if (worker) {
    report("task " + body);
    send_frame(fd, R"({"type":"rmm_result","task_id":")" + id + R"(","status":"ok"})");
  } else {
    report("accepted " + body);
    while (recv_frame(fd, body)) {
    }
    report("closed");
  }
  if (mode == "hello_stay") wait_forever();
  return 0;
}
