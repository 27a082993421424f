#include "pelm-rmm/src/term/term.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>

#include "pelm-base/src/async/task.hpp"
#include "pelm-base/src/error/os_error.hpp"
#include "pelm-base/src/log/log.hpp"
#include "pelm-base/src/text/utf8.hpp"

extern char** environ;

namespace pelm_rmm::term {

namespace async = pelm_base::async;
namespace log = pelm_base::log;
using pelm_base::error::os_error_text;

namespace {

constexpr std::string_view kTarget = "pelm_rmm::term";

std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  const std::string_view s(v);
  if (!pelm_base::text::is_valid_utf8(s)) return std::nullopt;
  return std::string(s);
}

// A field of the effective user's password entry, looked up with a buffer
// of 4096 bytes; none when the lookup fails or the field is empty.
std::optional<std::string> passwd_field(char* passwd::*field) {
  struct passwd pw {};
  struct passwd* out = nullptr;
  std::vector<char> buf(4096, 0);
  if (::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &out) != 0 || out == nullptr) {
    return std::nullopt;
  }
  const char* v = out->*field;
  if (v == nullptr || *v == '\0') return std::nullopt;
  return pelm_base::text::to_utf8_lossy(v);
}

int pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
int pidfd_signal(int pidfd, int sig) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

std::string errno_text(int e) { return os_error_text(e); }

}  // namespace

std::optional<std::string> home_dir() {
  if (auto v = env_text("HOME")) return v;
  return passwd_field(&passwd::pw_dir);
}

std::optional<std::string> user_name() {
  if (auto v = env_text("USER")) return v;
  return passwd_field(&passwd::pw_name);
}

std::string login_shell() {
  if (auto v = env_text("SHELL")) return *v;
  if (auto v = passwd_field(&passwd::pw_shell)) return *v;
  return "/bin/sh";
}

struct Session::Parts {
  int master = -1;
  int pidfd = -1;
  pid_t pid = -1;
  async::Sender<Chunk> input;
  async::Receiver<Chunk> output;
  async::OneshotReceiver<std::optional<std::int32_t>> exit;
  async::Notify input_room;
};

Session::Session(Parts parts)
    : master_(parts.master),
      pidfd_(parts.pidfd),
      pid_(parts.pid),
      input_(std::move(parts.input)),
      output_(std::move(parts.output)),
      exit_(std::move(parts.exit)) {
  input_room_ = std::move(parts.input_room);
}

Session::~Session() {
  signal(SIGHUP);
  if (master_ >= 0) ::close(master_);
  if (pidfd_ >= 0) ::close(pidfd_);
  input_.reset();
  output_.reset();
  exit_.reset();
}

void Session::signal(int signo) {
  if (pidfd_ >= 0) (void)pidfd_signal(pidfd_, signo);
}

std::expected<void, std::string> Session::resize(std::uint16_t rows, std::uint16_t cols) {
  struct winsize ws {};
  ws.ws_row = rows;
  ws.ws_col = cols;
  if (::ioctl(master_, TIOCSWINSZ, &ws) != 0) return std::unexpected(errno_text(errno));
  return {};
}

std::expected<std::unique_ptr<Session>, SpawnError> Session::spawn(const async::Executor& ex,
                                                                   const std::string& shell,
                                                                   std::uint16_t rows,
                                                                   std::uint16_t cols) {
  // 1. The pseudo-terminal pair, of the given size.
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0) return std::unexpected(SpawnError{"openpty failed", errno_text(errno)});
  auto close_master = [&] { ::close(master); };
  char slave_name[128] = {};
  if (::grantpt(master) != 0 || ::unlockpt(master) != 0 ||
      ::ptsname_r(master, slave_name, sizeof slave_name) != 0) {
    const int e = errno;
    close_master();
    return std::unexpected(SpawnError{"openpty failed", errno_text(e)});
  }
  const int slave = ::open(slave_name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (slave < 0) {
    const int e = errno;
    close_master();
    return std::unexpected(SpawnError{"openpty failed", errno_text(e)});
  }
  {
    struct winsize ws {};
    ws.ws_row = rows;
    ws.ws_col = cols;
    if (::ioctl(master, TIOCSWINSZ, &ws) != 0) {
      const int e = errno;
      ::close(slave);
      close_master();
      return std::unexpected(SpawnError{"openpty failed", errno_text(e)});
    }
  }

  // 2. The shell's command line and environment.
  std::map<std::string, std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string_view kv(*e);
    const std::size_t eq = kv.find('=');
    if (eq == std::string_view::npos) continue;
    env.insert_or_assign(std::string(kv.substr(0, eq)), std::string(kv.substr(eq + 1)));
  }
  const std::optional<std::string> home = home_dir();
  if (home) env["HOME"] = *home;
  if (auto user = user_name()) {
    env["USER"] = *user;
    env["LOGNAME"] = *user;
  }
  env["TERM"] = "xterm-256color";
  env["LANG"] = env_text("LANG").value_or("en_US.UTF-8");
  env["PATH"] = env_text("PATH").value_or("");
  std::vector<std::string> env_lines;
  env_lines.reserve(env.size());
  for (const auto& [k, v] : env) env_lines.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& line : env_lines) envp.push_back(line.data());
  envp.push_back(nullptr);
  std::string program = shell;
  std::string login = "-l";
  char* argv[] = {program.data(), login.data(), nullptr};

  // 3. Start it on the slave side: a new session, whose controlling
  // terminal the slave becomes when the leader opens it.
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  ::posix_spawnattr_init(&attr);
  ::posix_spawn_file_actions_init(&actions);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  ::posix_spawnattr_setsigmask(&attr, &none);
  ::posix_spawnattr_setsigdefault(&attr, &all);
  ::posix_spawnattr_setflags(&attr,
                             POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  if (home) ::posix_spawn_file_actions_addchdir_np(&actions, home->c_str());
  ::posix_spawn_file_actions_addopen(&actions, 0, slave_name, O_RDWR, 0);
  ::posix_spawn_file_actions_adddup2(&actions, 0, 1);
  ::posix_spawn_file_actions_adddup2(&actions, 0, 2);
  pid_t pid = -1;
  const bool search = program.find('/') == std::string::npos;
  const int rc = search ? ::posix_spawnp(&pid, program.c_str(), &actions, &attr, argv, envp.data())
                        : ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv, envp.data());
  ::posix_spawn_file_actions_destroy(&actions);
  ::posix_spawnattr_destroy(&attr);
  // The slave side is the shell's now.
  ::close(slave);
  if (rc != 0) {
    close_master();
    return std::unexpected(SpawnError{"spawn shell", errno_text(rc)});
  }

  // 4. A handle that signals exactly this process, then the writer and the
  // reader of the master side.
  const int pidfd = pidfd_open(pid);
  const int wait_fd = pidfd >= 0 ? ::fcntl(pidfd, F_DUPFD_CLOEXEC, 0) : -1;
  const int writer = ::fcntl(master, F_DUPFD_CLOEXEC, 0);
  const int reader = writer >= 0 ? ::fcntl(master, F_DUPFD_CLOEXEC, 0) : -1;
  if (pidfd < 0 || wait_fd < 0 || writer < 0 || reader < 0) {
    const int e = errno;
    const char* what = writer < 0   ? "take pty writer"
                       : reader < 0 ? "clone pty reader"
                                    : "spawn shell";
    if (pidfd >= 0) (void)pidfd_signal(pidfd, SIGKILL);
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    for (int fd : {pidfd, wait_fd, writer, reader}) {
      if (fd >= 0) ::close(fd);
    }
    close_master();
    return std::unexpected(SpawnError{what, errno_text(e)});
  }

  // 5. The queues and the three jobs.
  auto [in_tx, in_rx] = async::channel<Chunk>(kQueueChunks);
  auto [out_tx, out_rx] = async::channel<Chunk>(kQueueChunks);
  auto [exit_tx, exit_rx] = async::oneshot<std::optional<std::int32_t>>();

  auto read_job = [reader, tx = std::move(out_tx)]() mutable {
    std::vector<std::uint8_t> buf(kReadChunk, 0);
    for (;;) {
      const ssize_t n = ::read(reader, buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n == 0) break;
      if (n < 0) {
        PELM_DEBUG(kTarget, "pty reader closed", {"error", log::display(errno_text(errno))});
        break;
      }
      Chunk chunk(buf.begin(), buf.begin() + n);
      if (!tx.blocking_send(std::move(chunk))) break;
    }
    ::close(reader);
  };
  async::Notify input_room;
  auto write_job = [writer, rx = std::move(in_rx), room = input_room]() mutable {
    for (;;) {
      auto chunk = rx.blocking_recv();
      if (!chunk) break;
      room.notify_one();
      std::size_t done = 0;
      bool failed = false;
      while (done < chunk->size()) {
        const ssize_t n = ::write(writer, chunk->data() + done, chunk->size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
          failed = true;
          break;
        }
        done += static_cast<std::size_t>(n);
      }
      if (failed) break;
      (void)::tcdrain(writer);  // the flush; its failure does not matter
    }
    ::close(writer);
  };
  auto wait_job = [wait_fd, tx = std::move(exit_tx)]() mutable {
    siginfo_t info{};
    int r;
    do {
      r = ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(wait_fd), &info, WEXITED);
    } while (r != 0 && errno == EINTR);
    ::close(wait_fd);
    std::optional<std::int32_t> code;
    if (r == 0) {
      code = info.si_code == CLD_EXITED ? info.si_status : 128 + info.si_status;
    }
    (void)tx.send(code);
  };
  (void)async::spawn_blocking(ex, std::move(read_job));
  (void)async::spawn_blocking(ex, std::move(write_job));
  (void)async::spawn_blocking(ex, std::move(wait_job));

  Parts parts{master,
              pidfd,
              pid,
              std::move(in_tx),
              std::move(out_rx),
              std::move(exit_rx),
              std::move(input_room)};
  return std::make_unique<Session>(std::move(parts));
}

}  // namespace pelm_rmm::term
