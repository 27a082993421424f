#include "linux-host/test_doubles/xvfb.hpp"

#include <X11/Xlib.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <random>
#include <thread>
#include <utility>

extern char** environ;

namespace linux_host::display::testing {

namespace {

void reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

std::vector<char*> argv_of(const std::vector<std::string>& args) {
  std::vector<char*> out;
  out.reserve(args.size() + 1);
  for (const auto& a : args) out.push_back(const_cast<char*>(a.c_str()));
  out.push_back(nullptr);
  return out;
}

// How long the server is given to listen: long enough for a loaded machine.
constexpr int kStartSeconds = 30;

// What the server wrote to its log, for a failure's text.
std::string said(int log) {
  if (log < 0) return {};
  std::string text;
  char buf[4096];
  for (off_t at = 0; text.size() < 8000;) {
    const ssize_t n = ::pread(log, buf, sizeof buf, at);
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    at += n;
  }
  return text.empty() ? std::string() : "; Xvfb's log:\n" + text;
}

}  // namespace

std::optional<XvfbServer> XvfbServer::start(int width, int height, std::string* why) {
  return launch(width, height, -1, why);
}

std::optional<XvfbServer> XvfbServer::start_with(int width, int height,
                                                 const std::vector<std::string>& extra,
                                                 std::string* why) {
  return launch(width, height, -1, why, extra);
}

std::optional<XvfbServer> XvfbServer::start_apart(int width, int height, std::string* why) {
  std::random_device seed;
  std::mt19937 pick(seed());
  std::uniform_int_distribution<int> number(20000, 60000);
  std::string last;
  for (int attempt = 0; attempt < 10; ++attempt) {
    if (auto server = launch(width, height, number(pick), &last)) return server;
  }
  if (why) *why = last;
  return std::nullopt;
}

std::optional<XvfbServer> XvfbServer::launch(int width, int height, int display, std::string* why,
                                             const std::vector<std::string>& extra) {
  int log = -1;
  auto fail = [&](std::string text) {
    if (why) *why = std::move(text) + said(log);
    if (log >= 0) ::close(log);
    return std::optional<XvfbServer>();
  };
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail("pipe failed");
  // What the server says goes to a file in memory, shown when it fails.
  log = ::memfd_create("pelm-xvfb-log", MFD_CLOEXEC);
  // The child's end, moved to descriptor 3 without close-on-exec.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  if (log >= 0) {
    posix_spawn_file_actions_adddup2(&actions, log, 2);
  } else {
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  }
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  const std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
  std::vector<std::string> args = {"Xvfb", "-displayfd", "3",   "-screen", "0",
                                   screen, "-nolisten",  "tcp", "-noreset"};
  if (display >= 0) args.insert(args.begin() + 1, ":" + std::to_string(display));
  args.insert(args.end(), extra.begin(), extra.end());
  auto argv = argv_of(args);
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, "Xvfb", &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    return fail(std::string("Xvfb cannot be started: ") + std::strerror(rc));
  }
  // Xvfb writes the display number and a line end once it listens.
  std::string number;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kStartSeconds);
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fds[0], POLLIN, 0};
    const int n = ::poll(&p, 1, 100);
    if (n <= 0) continue;
    char buf[16];
    const ssize_t got = ::read(fds[0], buf, sizeof buf);
    if (got <= 0) break;
    number.append(buf, static_cast<std::size_t>(got));
    if (number.find('\n') != std::string::npos) break;
  }
  ::close(fds[0]);
  while (!number.empty() && (number.back() == '\n' || number.back() == ' ')) number.pop_back();
  if (number.empty()) {
    ::kill(pid, SIGKILL);
    reap(pid);
    return fail("Xvfb did not come up within " + std::to_string(kStartSeconds) + " s");
  }
  XvfbServer server(pid, ":" + number);
  // Wait until a client can connect.
  while (std::chrono::steady_clock::now() < deadline) {
    if (Display* d = XOpenDisplay(server.name_.c_str())) {
      XCloseDisplay(d);
      if (log >= 0) ::close(log);
      return server;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return fail("Xvfb does not accept clients within " + std::to_string(kStartSeconds) + " s");
}

XvfbServer::XvfbServer(XvfbServer&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), name_(std::move(other.name_)) {}

XvfbServer& XvfbServer::operator=(XvfbServer&& other) noexcept {
  if (this != &other) {
    stop();
    pid_ = std::exchange(other.pid_, -1);
    name_ = std::move(other.name_);
  }
  return *this;
}

XvfbServer::~XvfbServer() { stop(); }

void XvfbServer::stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_ || (r < 0 && errno != EINTR)) {
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid_, SIGKILL);
  reap(pid_);
  pid_ = -1;
}

bool XvfbServer::run(const std::vector<std::string>& args) const {
  if (args.empty()) return false;
  std::vector<std::string> env_strings;
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::strncmp(*e, "DISPLAY=", 8) != 0) env_strings.emplace_back(*e);
  }
  env_strings.push_back("DISPLAY=" + name_);
  auto envp = argv_of(env_strings);
  auto argv = argv_of(args);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, args[0].c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

DisplayEnv::DisplayEnv(const std::string& name) {
  if (const char* old = std::getenv("DISPLAY")) previous_ = old;
  ::setenv("DISPLAY", name.c_str(), 1);
}

DisplayEnv::~DisplayEnv() {
  if (previous_) {
    ::setenv("DISPLAY", previous_->c_str(), 1);
  } else {
    ::unsetenv("DISPLAY");
  }
}

}  // namespace linux_host::display::testing
