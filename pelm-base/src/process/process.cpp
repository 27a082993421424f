#include "pelm-base/src/process/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>

#include "pelm-base/src/async/task.hpp"
#include "pelm-base/src/error/os_error.hpp"
#include "pelm-base/src/process/process_async.hpp"

extern char** environ;

namespace pelm_base::process {

namespace asio = boost::asio;

std::string Error::to_string() const { return error::os_error_text(code); }

std::optional<int> ExitStatus::code() const {
  if (WIFEXITED(raw_)) return WEXITSTATUS(raw_);
  return std::nullopt;
}

std::optional<int> ExitStatus::signal() const {
  if (WIFSIGNALED(raw_)) return WTERMSIG(raw_);
  return std::nullopt;
}

std::string ExitStatus::to_string() const {
  if (auto c = code()) return "exit status: " + std::to_string(*c);
  if (auto s = signal()) return "signal: " + std::to_string(*s);
  return "wait status: " + std::to_string(raw_);
}

namespace {

// Debian 12's <sys/pidfd.h> lacks extern "C", so C++ cannot link against it;
// the system calls are made directly.
int pidfd_open(pid_t pid, unsigned flags) {
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, flags));
}
int pidfd_send_signal(int pidfd, int sig, siginfo_t* info, unsigned flags) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, info, flags));
}

void ignore_sigpipe_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction old {};
    if (::sigaction(SIGPIPE, nullptr, &old) == 0 && old.sa_handler == SIG_DFL) {
      ::signal(SIGPIPE, SIG_IGN);
    }
  });
}

// Children that were dropped before they were reaped: a thread waits for
// their exits so that none stays a zombie. It stops when the process exits;
// a child dropped after that is reaped if it has ended, else init reaps it
// once this process is gone.
class Reaper {
 public:
  static Reaper& instance() {
    // Lives for the process, so that a child dropped during the exit still
    // finds it.
    static Reaper* r = [] {
      auto* reaper = new Reaper();
      std::atexit([] { instance().stop(); });
      return reaper;
    }();
    return *r;
  }
  void adopt(pid_t pid, Fd pidfd) {
    std::lock_guard lock(mu_);
    if (stopped_) {
      int status = 0;
      (void)::waitpid(pid, &status, WNOHANG);
      return;
    }
    if (!thread_.joinable()) {
      wake_ = Fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
      thread_ = std::thread([this] { loop(); });
    }
    children_.emplace(pid, std::move(pidfd));
    wake();
  }

 private:
  Reaper() : owner_(::getpid()) {}

  // At exit, in the process that started the thread (a forked child has a
  // copy of the handle but no such thread).
  void stop() {
    std::unique_lock lock(mu_);
    stopped_ = true;
    if (!thread_.joinable() || ::getpid() != owner_) return;
    wake();
    lock.unlock();
    thread_.join();
  }
  void wake() {
    std::uint64_t one = 1;
    (void)!::write(wake_.get(), &one, sizeof one);
  }
  void loop() {
    pthread_setname_np(pthread_self(), "pelm-reaper");
    for (;;) {
      std::vector<pollfd> fds;
      std::vector<pid_t> pids;
      {
        std::lock_guard lock(mu_);
        if (stopped_) return;
        fds.push_back({wake_.get(), POLLIN, 0});
        for (auto& [pid, fd] : children_) {
          fds.push_back({fd.get(), POLLIN, 0});
          pids.push_back(pid);
        }
      }
      if (::poll(fds.data(), fds.size(), -1) < 0) continue;
      if (fds[0].revents != 0) {
        std::uint64_t n;
        (void)!::read(wake_.get(), &n, sizeof n);
      }
      for (std::size_t i = 1; i < fds.size(); ++i) {
        if (fds[i].revents == 0) continue;
        int status = 0;
        const pid_t r = ::waitpid(pids[i - 1], &status, WNOHANG);
        if (r == pids[i - 1] || (r < 0 && errno == ECHILD)) {
          std::lock_guard lock(mu_);
          children_.erase(pids[i - 1]);
        }
      }
    }
  }
  const pid_t owner_;
  std::mutex mu_;
  bool stopped_ = false;
  std::thread thread_;
  Fd wake_;
  std::map<pid_t, Fd> children_;
};

void set_nonblocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

struct Pipe {
  Fd read, write;
};

std::expected<Pipe, Error> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(Error{Error::Kind::Io, errno});
  return Pipe{Fd(fds[0]), Fd(fds[1])};
}

std::vector<std::string> build_env(
    bool clear, const std::vector<std::pair<std::string, std::optional<std::string>>>& changes) {
  std::vector<std::string> env;
  if (!clear) {
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  }
  for (const auto& [key, value] : changes) {
    const std::string prefix = key + "=";
    std::erase_if(env, [&](const std::string& kv) { return kv.starts_with(prefix); });
    if (value) env.push_back(prefix + *value);
  }
  return env;
}

}  // namespace

// Builds and starts one child from a Command.
struct Spawner {
  static std::expected<Child, Error> spawn(const Command& cmd) {
    ignore_sigpipe_once();
    Child child;
    Fd child_in, child_out, child_err;  // the child's ends, closed here after the spawn
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    struct Cleanup {
      posix_spawn_file_actions_t* fa;
      posix_spawnattr_t* attr;
      ~Cleanup() {
        posix_spawn_file_actions_destroy(fa);
        posix_spawnattr_destroy(attr);
      }
    } cleanup{&fa, &attr};

    auto wire = [&](Stdio mode, int target, bool input, Fd& ours,
                    Fd& theirs) -> std::expected<void, Error> {
      switch (mode) {
        case Stdio::Inherit:
          return {};
        case Stdio::Null:
          posix_spawn_file_actions_addopen(&fa, target, "/dev/null", input ? O_RDONLY : O_WRONLY,
                                           0);
          return {};
        case Stdio::Pipe: {
          auto p = make_pipe();
          if (!p) return std::unexpected(p.error());
          ours = input ? std::move(p->write) : std::move(p->read);
          theirs = input ? std::move(p->read) : std::move(p->write);
          posix_spawn_file_actions_adddup2(&fa, theirs.get(), target);
          return {};
        }
      }
      return {};
    };
    if (auto r = wire(cmd.stdin_, 0, true, child.stdin_, child_in); !r) {
      return std::unexpected(r.error());
    }
    if (auto r = wire(cmd.stdout_, 1, false, child.stdout_, child_out); !r) {
      return std::unexpected(r.error());
    }
    if (auto r = wire(cmd.stderr_, 2, false, child.stderr_, child_err); !r) {
      return std::unexpected(r.error());
    }
    // Nothing else of ours reaches the child, whatever its close-on-exec flag.
    posix_spawn_file_actions_addclosefrom_np(&fa, 3);
    if (cmd.cwd_) posix_spawn_file_actions_addchdir_np(&fa, cmd.cwd_->c_str());

    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int s : {SIGPIPE, SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2, SIGALRM, SIGCHLD,
                  SIGTSTP, SIGTTIN, SIGTTOU}) {
      sigaddset(&defaults, s);
    }
    posix_spawnattr_setsigdefault(&attr, &defaults);
    if (cmd.new_group_) {
      flags |= POSIX_SPAWN_SETPGROUP;
      posix_spawnattr_setpgroup(&attr, 0);
    }
    posix_spawnattr_setflags(&attr, flags);

    std::vector<std::string> argv_s;
    argv_s.push_back(cmd.program_);
    argv_s.insert(argv_s.end(), cmd.args_.begin(), cmd.args_.end());
    std::vector<char*> argv;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    auto env_s = build_env(cmd.env_clear_, cmd.env_changes_);
    std::vector<char*> envp;
    for (auto& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);

    pid_t pid = -1;
    const int rc =
        cmd.search_path_
            ? ::posix_spawnp(&pid, cmd.program_.c_str(), &fa, &attr, argv.data(), envp.data())
            : ::posix_spawn(&pid, cmd.program_.c_str(), &fa, &attr, argv.data(), envp.data());
    if (rc != 0) return std::unexpected(Error{Error::Kind::Spawn, rc});
    child.pid_ = pid;
    child.group_ = cmd.new_group_;
    const int pidfd = pidfd_open(pid, 0);
    if (pidfd < 0) {
      const int e = errno;
      ::kill(pid, SIGKILL);
      int status;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      child.pid_ = -1;
      return std::unexpected(Error{Error::Kind::Spawn, e});
    }
    ::fcntl(pidfd, F_SETFD, FD_CLOEXEC);
    child.pidfd_ = Fd(pidfd);
    return child;
  }
};

std::expected<Child, Error> Child::spawn(const Command& cmd) { return Spawner::spawn(cmd); }

Child::Child(Child&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)),
      pidfd_(std::move(o.pidfd_)),
      stdin_(std::move(o.stdin_)),
      stdout_(std::move(o.stdout_)),
      stderr_(std::move(o.stderr_)),
      status_(std::move(o.status_)),
      kill_on_drop_(o.kill_on_drop_),
      group_(o.group_) {}

Child& Child::operator=(Child&& o) noexcept {
  if (this != &o) {
    release();
    pid_ = std::exchange(o.pid_, -1);
    pidfd_ = std::move(o.pidfd_);
    stdin_ = std::move(o.stdin_);
    stdout_ = std::move(o.stdout_);
    stderr_ = std::move(o.stderr_);
    status_ = std::move(o.status_);
    kill_on_drop_ = o.kill_on_drop_;
    group_ = o.group_;
  }
  return *this;
}

Child::~Child() { release(); }

void Child::release() {
  stdin_.reset();
  stdout_.reset();
  stderr_.reset();
  if (pid_ < 0 || status_) {
    pid_ = -1;
    pidfd_.reset();
    return;
  }
  if (kill_on_drop_) pidfd_send_signal(pidfd_.get(), SIGKILL, nullptr, 0);
  // Reap now if it is already gone, else leave it to the reaper.
  int status;
  if (::waitpid(pid_, &status, WNOHANG) == 0) {
    Reaper::instance().adopt(pid_, std::move(pidfd_));
  }
  pid_ = -1;
  pidfd_.reset();
}

std::expected<std::optional<ExitStatus>, Error> Child::try_wait() {
  // Built in place: GCC 12 warns falsely on nested optionals made from
  // temporaries.
  std::expected<std::optional<ExitStatus>, Error> r(std::in_place);
  if (status_) {
    r->emplace(*status_);
    return r;
  }
  int status = 0;
  for (;;) {
    const pid_t w = ::waitpid(pid_, &status, WNOHANG);
    if (w == pid_) {
      status_.emplace(status);
      r->emplace(status);
      return r;
    }
    if (w == 0) return r;
    if (errno != EINTR) return std::unexpected(Error{Error::Kind::Wait, errno});
  }
}

std::expected<std::optional<ExitStatus>, Error> Child::wait_until(Clock::time_point deadline) {
  for (;;) {
    auto r = try_wait();
    if (!r || *r) return r;
    const auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) return r;
    pollfd p{pidfd_.get(), POLLIN, 0};
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    ::poll(&p, 1, static_cast<int>(std::min<long long>(ms, 60'000)));
  }
}

std::expected<ExitStatus, Error> Child::wait() {
  for (;;) {
    auto r = wait_until(Clock::now() + std::chrono::hours(1));
    if (!r) return std::unexpected(r.error());
    if (*r) return **r;
  }
}

struct AsyncWait {
  static int pidfd(const Child& child) { return child.pidfd_.get(); }
};

async::Task<std::expected<ExitStatus, Error>> wait_async(Child& child) {
  auto first = child.try_wait();
  if (!first) co_return std::unexpected(first.error());
  if (*first) co_return **first;
  const async::Executor ex = co_await async::current_executor;
  const int dup = ::fcntl(AsyncWait::pidfd(child), F_DUPFD_CLOEXEC, 0);
  if (dup < 0) co_return std::unexpected(Error{Error::Kind::Wait, errno});
  asio::posix::stream_descriptor desc(ex, dup);
  for (;;) {
    co_await desc.async_wait(asio::posix::descriptor_base::wait_read,
                             asio::use_awaitable_t<async::Executor>{});
    auto r = child.try_wait();
    if (!r) co_return std::unexpected(r.error());
    if (*r) co_return **r;
  }
}

std::expected<void, Error> Child::kill(int sig) {
  if (status_ || pid_ < 0) return {};
  if (pidfd_send_signal(pidfd_.get(), sig, nullptr, 0) != 0 && errno != ESRCH) {
    return std::unexpected(Error{Error::Kind::Io, errno});
  }
  return {};
}

// The collection loop of run(): feeds stdin, captures the streams, enforces
// the deadline, reaps the child.
struct Runner {
  static std::expected<Output, Error> run(const Command& cmd, int cancel_fd) {
    const auto start = Clock::now();
    auto spawned = Spawner::spawn(cmd);
    if (!spawned) return std::unexpected(spawned.error());
    Child& child = *spawned;
    Fd in = child.take_stdin(), out_fd = child.take_stdout(), err_fd = child.take_stderr();
    for (Fd* f : {&in, &out_fd, &err_fd}) {
      if (*f) set_nonblocking(f->get());
    }
    if (in && (!cmd.stdin_bytes_ || cmd.stdin_bytes_->empty())) in.reset();

    std::optional<Clock::time_point> deadline = cmd.deadline_;
    if (cmd.timeout_) {
      const auto t = start + *cmd.timeout_;
      deadline = deadline ? std::min(*deadline, t) : t;
    }
    Output result;
    std::optional<Clock::time_point> kill_at, exited_at;
    bool killed = false, cancelled = false;
    std::size_t in_off = 0;
    std::vector<char> buf(16384);

    auto signal_tree = [&](int sig) {
      if (cmd.new_group_) ::killpg(child.pid(), sig);
      (void)child.kill(sig);
    };
    auto take = [&](Fd& fd, std::string& into, bool& truncated) {
      for (;;) {
        const ssize_t n = ::read(fd.get(), buf.data(), buf.size());
        if (n > 0) {
          const std::size_t room =
              into.size() >= cmd.capture_limit_ ? 0 : cmd.capture_limit_ - into.size();
          const std::size_t keep = std::min(room, static_cast<std::size_t>(n));
          into.append(buf.data(), keep);
          if (keep < static_cast<std::size_t>(n)) truncated = true;
          continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) return;
        fd.reset();  // end of stream, or an error: the capture ends
        return;
      }
    };

    for (;;) {
      const auto now = Clock::now();
      const bool reaped = child.reaped();
      if (reaped && !out_fd && !err_fd) break;
      if (reaped && (cancelled || now >= *exited_at + cmd.drain_grace_)) break;
      if (!reaped && !result.timed_out && deadline && now >= *deadline) {
        result.timed_out = true;
        if (cmd.term_grace_ && *cmd.term_grace_ > Clock::duration::zero()) {
          signal_tree(SIGTERM);
          kill_at = now + *cmd.term_grace_;
        } else {
          signal_tree(SIGKILL);
          killed = true;
        }
      }
      if (!reaped && kill_at && !killed && now >= *kill_at) {
        signal_tree(SIGKILL);
        killed = true;
      }
      std::optional<Clock::time_point> wake;
      auto earliest = [&](Clock::time_point t) { wake = wake ? std::min(*wake, t) : t; };
      if (!reaped && deadline && !result.timed_out) earliest(*deadline);
      if (!reaped && kill_at && !killed) earliest(*kill_at);
      if (reaped) earliest(*exited_at + cmd.drain_grace_);
      int timeout_ms = -1;
      if (wake) {
        timeout_ms = static_cast<int>(std::clamp<long long>(
            std::chrono::ceil<std::chrono::milliseconds>(*wake - now).count(), 0, 60'000));
      }

      pollfd fds[5];
      int n = 0;
      int i_in = -1, i_out = -1, i_err = -1, i_pid = -1, i_cancel = -1;
      if (in) fds[i_in = n++] = {in.get(), POLLOUT, 0};
      if (out_fd) fds[i_out = n++] = {out_fd.get(), POLLIN, 0};
      if (err_fd) fds[i_err = n++] = {err_fd.get(), POLLIN, 0};
      if (!reaped) fds[i_pid = n++] = {child.pidfd_.get(), POLLIN, 0};
      if (cancel_fd >= 0 && !cancelled) fds[i_cancel = n++] = {cancel_fd, POLLIN, 0};
      const int pr = ::poll(fds, n, timeout_ms);
      if (pr < 0) {
        if (errno == EINTR) continue;
        const int e = errno;
        signal_tree(SIGKILL);
        (void)child.wait();
        return std::unexpected(Error{Error::Kind::Io, e});
      }
      if (i_cancel >= 0 && fds[i_cancel].revents != 0) {
        cancelled = true;
        signal_tree(SIGKILL);
        killed = true;
      }
      if (i_in >= 0 && fds[i_in].revents != 0) {
        const auto& data = *cmd.stdin_bytes_;
        const ssize_t w = ::write(in.get(), data.data() + in_off, data.size() - in_off);
        if (w > 0) {
          in_off += static_cast<std::size_t>(w);
          if (in_off >= data.size()) in.reset();
        } else if (w < 0 && errno != EAGAIN && errno != EINTR) {
          in.reset();  // EPIPE: the child closed its standard input
        }
      }
      if (i_out >= 0 && fds[i_out].revents != 0) take(out_fd, result.out, result.out_truncated);
      if (i_err >= 0 && fds[i_err].revents != 0) take(err_fd, result.err, result.err_truncated);
      if (i_pid >= 0 && fds[i_pid].revents != 0) {
        auto st = child.try_wait();
        if (!st) {
          signal_tree(SIGKILL);
          return std::unexpected(st.error());
        }
        if (*st) {
          exited_at = Clock::now();
          in.reset();
        }
      }
    }
    // Whatever the command left running in its group goes with it.
    if (cmd.new_group_) ::killpg(child.pid(), SIGKILL);
    result.status = *child.try_wait().value();
    result.elapsed = Clock::now() - start;
    if (cancelled) return std::unexpected(Error{Error::Kind::Wait, ECANCELED});
    return result;
  }
};

std::expected<Output, Error> run(const Command& cmd) { return Runner::run(cmd, -1); }

async::Task<std::expected<Output, Error>> run_async(Command cmd) {
  auto cancel = std::make_shared<Fd>(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!*cancel) co_return std::unexpected(Error{Error::Kind::Io, errno});
  const async::Executor ex = co_await async::current_executor;
  auto job = [cmd = std::move(cmd), cancel] { return Runner::run(cmd, cancel->get()); };
  auto h = async::spawn_blocking(ex, std::move(job));
  // If this task is cancelled while waiting, tell the job: it kills the
  // child and reaps it.
  struct Trigger {
    std::shared_ptr<Fd> fd;
    bool armed = true;
    ~Trigger() {
      if (!armed) return;
      std::uint64_t one = 1;
      (void)!::write(fd->get(), &one, sizeof one);
    }
  } trigger{cancel};
  auto r = co_await h.join();
  trigger.armed = false;
  if (!r) {
    if (r.error().is_panic()) std::rethrow_exception(r.error().panic_payload());
    // The runtime is shutting down and dropped the job before it ran.
    co_return std::unexpected(Error{Error::Kind::Spawn, ECANCELED});
  }
  co_return std::move(*r);
}

}  // namespace pelm_base::process
