#include "linux-host/programs/launchctl/supervisor.hpp"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <optional>

#include "linux-host/programs/launchd/process.hpp"
#include "linux-host/programs/launchd/state.hpp"
#include "pelm-base/src/error/os_error.hpp"

namespace linux_host::launchctl {

namespace {

using Clock = std::chrono::steady_clock;
using launchd::JobRecord;
using launchd::ProcessRef;

// launchd's exit code for a job whose program could not be started.
constexpr int kSpawnFailedExitCode = 78;  // EX_CONFIG
constexpr auto kRecordCheckPeriod = std::chrono::seconds(1);

struct Report {
  pid_t supervisor = 0;
  std::uint64_t supervisor_start = 0;
  pid_t job = 0;
  std::uint64_t job_start = 0;
  int spawn_error = 0;
};

// Everything the program's process needs, built before it is forked.
struct Prepared {
  std::string program;
  std::vector<std::string> argv_storage;
  std::vector<std::string> env_storage;
  std::vector<char*> argv;
  std::vector<char*> envp;
  std::string working_directory;
  std::string stdout_path;
  std::string stderr_path;
  Account account;
  bool change_user = false;
};

Prepared prepare(const LaunchPlan& plan) {
  Prepared p;
  p.program = plan.spec.program;
  p.argv_storage = plan.spec.arguments;
  p.env_storage = plan.environment;
  for (std::string& a : p.argv_storage) p.argv.push_back(a.data());
  p.argv.push_back(nullptr);
  for (std::string& e : p.env_storage) p.envp.push_back(e.data());
  p.envp.push_back(nullptr);
  p.working_directory = plan.spec.working_directory.value_or("/");
  p.stdout_path = plan.spec.stdout_path.value_or("/dev/null");
  p.stderr_path = plan.spec.stderr_path.value_or("/dev/null");
  p.account = plan.account;
  p.change_user = ::geteuid() == 0;
  return p;
}

void close_from(unsigned first) { ::syscall(SYS_close_range, first, ~0U, 0U); }

// Closes every descriptor from 3 on but `keep`.
void close_all_but(int keep) {
  if (keep < 3) {
    close_from(3);
    return;
  }
  if (keep > 3) ::syscall(SYS_close_range, 3U, static_cast<unsigned>(keep - 1), 0U);
  close_from(static_cast<unsigned>(keep) + 1);
}

bool write_all(int fd, const void* data, std::size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::write(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Reads exactly `size` bytes; false on end of file first.
bool read_all(int fd, void* data, std::size_t size) {
  char* p = static_cast<char*>(data);
  while (size > 0) {
    const ssize_t n = ::read(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool redirect(int target, const std::string& path, int flags) {
  const int fd = ::open(path.c_str(), flags | O_NOCTTY, 0644);
  if (fd < 0) return false;
  if (fd != target) {
    if (::dup2(fd, target) < 0) return false;
    ::close(fd);
  }
  return true;
}

// The program's process: its own session, the job's user, standard streams,
// working directory, then the program itself. A failure before the program
// runs is reported as its errno on `error_fd`.
[[noreturn]] void exec_program(const Prepared& p, int error_fd) {
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  for (int s = 1; s < NSIG; ++s) ::signal(s, SIG_DFL);
  ::setsid();
  int err = 0;
  if (p.change_user) {
    if (::setgid(p.account.gid) != 0 || ::initgroups(p.account.name.c_str(), p.account.gid) != 0 ||
        ::setuid(p.account.uid) != 0) {
      err = errno;
    }
  }
  if (err == 0 && (!redirect(0, "/dev/null", O_RDONLY) ||
                   !redirect(1, p.stdout_path, O_WRONLY | O_CREAT | O_APPEND) ||
                   !redirect(2, p.stderr_path, O_WRONLY | O_CREAT | O_APPEND))) {
    err = errno;
  }
  if (err == 0 && ::chdir(p.working_directory.c_str()) != 0) err = errno;
  if (err == 0) {
    close_all_but(error_fd);
    ::execve(p.program.c_str(), p.argv.data(), p.envp.data());
    err = errno;
  }
  write_all(error_fd, &err, sizeof err);
  ::_exit(127);
}

struct SpawnResult {
  pid_t pid = 0;
  std::uint64_t start = 0;
  int error = 0;
};

// Starts the program and waits until it runs (or could not be started; the
// failed process is reaped then).
SpawnResult spawn_program(const Prepared& p) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return {0, 0, errno};
  const pid_t pid = ::fork();
  if (pid < 0) {
    const int err = errno;
    ::close(fds[0]);
    ::close(fds[1]);
    return {0, 0, err};
  }
  if (pid == 0) {
    ::close(fds[0]);
    exec_program(p, fds[1]);
  }
  ::close(fds[1]);
  int child_error = 0;
  const bool failed = read_all(fds[0], &child_error, sizeof child_error);
  ::close(fds[0]);
  if (failed) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return {0, 0, child_error != 0 ? child_error : EIO};
  }
  const auto st = launchd::read_proc_stat(pid);
  return {pid, st ? st->start : 0, 0};
}

sigset_t supervisor_signals() {
  sigset_t set;
  sigemptyset(&set);
  for (int s : {SIGCHLD, SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2}) sigaddset(&set, s);
  return set;
}

class Supervisor {
 public:
  Supervisor(const LaunchPlan& plan, Prepared prepared)
      : state_root_(plan.state_root),
        domain_(plan.domain),
        label_(plan.spec.label),
        keep_alive_(plan.spec.keep_alive),
        throttle_(plan.spec.throttle_interval),
        exit_timeout_(plan.spec.exit_timeout),
        prepared_(std::move(prepared)) {}

  // The first start, before the caller has written the record.
  Report first_start(bool start_now) {
    self_ = launchd::process_ref(::getpid()).value_or(ProcessRef{::getpid(), 0});
    Report r;
    r.supervisor = self_.pid;
    r.supervisor_start = self_.start;
    if (start_now) {
      const SpawnResult s = spawn_program(prepared_);
      last_start_ = Clock::now();
      if (s.error == 0) {
        child_ = s.pid;
        r.job = s.pid;
        r.job_start = s.start;
      } else {
        r.spawn_error = s.error;
        if (keep_alive_) restart_at_ = last_start_ + throttle_;
      }
    }
    return r;
  }

  [[noreturn]] void run() {
    // The caller writes the record under the lock; wait for it to finish.
    if (auto dir = launchd::StateDir::open(state_root_, false, ::geteuid()); dir && dir->exists()) {
      if (auto lock = launchd::StateLock::acquire(*dir)) lock->release();
    }
    if (!record_is_mine()) begin_stop();
    auto next_check = Clock::now() + kRecordCheckPeriod;
    const sigset_t set = supervisor_signals();
    for (;;) {
      if (stopping_ && child_ == 0) break;
      const auto now = Clock::now();
      auto wake = next_check;
      if (kill_at_) wake = std::min(wake, *kill_at_);
      if (restart_at_) wake = std::min(wake, *restart_at_);
      const auto wait = std::max(Clock::duration::zero(), wake - now);
      const auto secs = std::chrono::duration_cast<std::chrono::seconds>(wait);
      timespec ts{static_cast<time_t>(secs.count()),
                  static_cast<long>(
                      std::chrono::duration_cast<std::chrono::nanoseconds>(wait - secs).count())};
      const int sig = ::sigtimedwait(&set, nullptr, &ts);
      switch (sig) {
        case SIGTERM:
        case SIGINT:
        case SIGHUP:
        case SIGQUIT:
          begin_stop();
          break;
        case SIGUSR1:
          restart();
          break;
        case SIGUSR2:
          if (child_ == 0 && !stopping_) start();
          break;
        default:
          break;
      }
      reap();
      const auto after = Clock::now();
      if (kill_at_ && after >= *kill_at_) {
        kill_at_.reset();
        if (child_ != 0) ::kill(-child_, SIGKILL);
      }
      if (restart_at_ && after >= *restart_at_ && child_ == 0 && !stopping_) {
        restart_at_.reset();
        start();
      }
      if (after >= next_check) {
        next_check = after + kRecordCheckPeriod;
        if (!stopping_ && !record_is_mine()) begin_stop();
      }
    }
    update([](JobRecord&) { return false; }, /*remove=*/true);
    ::_exit(0);
  }

 private:
  void begin_stop() {
    stopping_ = true;
    restart_at_.reset();
    restart_after_exit_ = false;
    if (child_ != 0 && !kill_at_) {
      ::kill(child_, SIGTERM);
      kill_at_ = Clock::now() + exit_timeout_;
    }
  }

  void restart() {
    if (stopping_) return;
    if (child_ == 0) {
      restart_at_.reset();
      start();
      return;
    }
    restart_after_exit_ = true;
    if (!kill_at_) {
      ::kill(child_, SIGTERM);
      kill_at_ = Clock::now() + exit_timeout_;
    }
  }

  void start() {
    const SpawnResult s = spawn_program(prepared_);
    last_start_ = Clock::now();
    if (s.error == 0) child_ = s.pid;
    const bool ok = update(
        [&](JobRecord& r) {
          r.runs += 1;
          if (s.error == 0) {
            r.job = ProcessRef{s.pid, s.start};
            r.state = "running";
          } else {
            r.job = ProcessRef{};
            r.last_exit_status = kSpawnFailedExitCode << 8;
            r.state = "not running";
          }
          return true;
        },
        false);
    if (!ok) {
      begin_stop();
      return;
    }
    if (s.error != 0 && keep_alive_) restart_at_ = last_start_ + throttle_;
  }

  void reap() {
    for (;;) {
      // Look before reaping: while the program is a zombie its pid still
      // names its process group, so the group can be killed without any
      // risk of hitting a process that got the pid since.
      siginfo_t info{};
      if (::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == 0) return;
      const pid_t pid = info.si_pid;
      // Whatever the program left in its process group goes with it.
      if (pid == child_) ::kill(-child_, SIGKILL);
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      if (pid == child_) on_exit(status);
    }
  }

  void on_exit(int status) {
    child_ = 0;
    kill_at_.reset();
    const bool ok = update(
        [&](JobRecord& r) {
          r.job = ProcessRef{};
          r.last_exit_status = status;
          r.state = stopping_ ? "stopping" : "not running";
          return true;
        },
        false);
    if (!ok) stopping_ = true;
    if (stopping_) return;
    if (restart_after_exit_) {
      restart_after_exit_ = false;
      start();
    } else if (keep_alive_) {
      restart_at_ = std::max(Clock::now(), last_start_ + throttle_);
    }
  }

  bool record_is_mine() {
    auto dir = launchd::StateDir::open(state_root_, false, ::geteuid());
    if (!dir || !dir->exists()) return false;
    auto record = dir->read_record(domain_, label_);
    return record && *record && (*record)->supervisor == self_;
  }

  // Changes this job's record under the lock (or removes it). False when the
  // record is gone or belongs to another supervisor.
  template <class F>
  bool update(F change, bool remove) {
    auto dir = launchd::StateDir::open(state_root_, false, ::geteuid());
    if (!dir || !dir->exists()) return false;
    auto lock = launchd::StateLock::acquire(*dir);
    if (!lock) return false;
    auto record = dir->read_record(domain_, label_);
    if (!record || !*record || (*record)->supervisor != self_) return false;
    if (remove) return dir->remove_record(domain_, label_).has_value();
    JobRecord r = std::move(**record);
    if (!change(r)) return true;
    return dir->write_record(domain_, r).has_value();
  }

  std::filesystem::path state_root_;
  launchd::Domain domain_;
  std::string label_;
  bool keep_alive_;
  std::chrono::seconds throttle_;
  std::chrono::milliseconds exit_timeout_;
  Prepared prepared_;
  ProcessRef self_;
  pid_t child_ = 0;
  Clock::time_point last_start_{};
  std::optional<Clock::time_point> restart_at_;
  std::optional<Clock::time_point> kill_at_;
  bool stopping_ = false;
  bool restart_after_exit_ = false;
};

// The supervisor's process, after the double fork.
[[noreturn]] void become_supervisor(const LaunchPlan& plan, int report_fd) {
  close_all_but(report_fd);
  redirect(0, "/dev/null", O_RDONLY);
  redirect(1, "/dev/null", O_WRONLY);
  redirect(2, "/dev/null", O_WRONLY);
  ::chdir("/");
  ::umask(022);
  ::signal(SIGCHLD, SIG_DFL);
  ::signal(SIGPIPE, SIG_IGN);
  ::prctl(PR_SET_NAME, "launchd-job", 0, 0, 0);
  ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
  Supervisor supervisor(plan, prepare(plan));
  const Report report = supervisor.first_start(plan.start_now);
  write_all(report_fd, &report, sizeof report);
  ::close(report_fd);
  supervisor.run();
}

}  // namespace

std::expected<Launched, std::string> launch(const LaunchPlan& plan) {
  const sigset_t set = supervisor_signals();
  sigset_t old;
  ::sigprocmask(SIG_BLOCK, &set, &old);
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    const int err = errno;
    ::sigprocmask(SIG_SETMASK, &old, nullptr);
    return std::unexpected(pelm_base::error::os_error_text(err));
  }
  const pid_t middle = ::fork();
  if (middle == 0) {
    ::close(fds[0]);
    ::setsid();
    const pid_t supervisor = ::fork();
    if (supervisor != 0) ::_exit(supervisor < 0 ? 1 : 0);
    become_supervisor(plan, fds[1]);
  }
  const int fork_error = errno;
  ::sigprocmask(SIG_SETMASK, &old, nullptr);
  ::close(fds[1]);
  if (middle < 0) {
    ::close(fds[0]);
    return std::unexpected(pelm_base::error::os_error_text(fork_error));
  }
  int status = 0;
  while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
  }
  Report report;
  const bool got = read_all(fds[0], &report, sizeof report);
  ::close(fds[0]);
  if (!got) return std::unexpected("the job's supervising process did not start");
  Launched out;
  out.supervisor = ProcessRef{report.supervisor, report.supervisor_start};
  out.job = ProcessRef{report.job, report.job_start};
  out.spawn_error = report.spawn_error;
  return out;
}

}  // namespace linux_host::launchctl
