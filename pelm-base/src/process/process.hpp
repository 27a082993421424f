// Child processes: start one, feed and capture it, bound it in time, and
// always reap it.
//
//   process::Command cmd("/bin/launchctl");
//   cmd.arg("print").arg("system/com.zedeviv.service").timeout(5s);
//   auto out = co_await process::run_async(cmd);     // or process::run(cmd) on a plain thread
//   if (!out) log(out.error().to_string());          // "<strerror> (os error N)"
//   else if (out->timed_out) ...
//   else if (out->status.success()) use(out->out);
//
// A run starts the program with posix_spawn: standard input from /dev/null
// (or given bytes, or inherited), standard output and error captured through
// pipes (bounded; what is cut is marked), every other descriptor closed, the
// signal mask cleared and SIGPIPE and the usual signals at their defaults.
// At the deadline the child is killed (SIGKILL, or SIGTERM first with a grace
// period), with its whole process group when it got one of its own. The
// child is reaped on every path, also when the awaiting task is cancelled
// (the child is then killed). Once the child has exited, output still in the
// pipes is collected until they close or `drain_grace` has passed (a
// grandchild may hold them open).
//
// Child is the lower-level handle for children that talk over pipes for a
// while (a worker that reads frames on its standard input).
//
// The process ignores SIGPIPE from its first spawn on (a child that closes
// its standard input must not kill the parent); children get the default.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <csignal>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "pelm-base/src/expected.hpp"
#include "pelm-base/src/fs/fd.hpp"

namespace pelm_base::process {

using Clock = std::chrono::steady_clock;

// A failed spawn, wait or pipe operation.
struct Error {
  enum class Kind { Spawn, Wait, Io };
  Kind kind;
  int code;  // errno
  // "<strerror> (os error N)"
  std::string to_string() const;
  bool is_permission_denied() const { return code == EACCES || code == EPERM; }
  bool is_not_found() const { return code == ENOENT; }
};

class ExitStatus {
 public:
  explicit ExitStatus(int wait_status) : raw_(wait_status) {}
  int raw() const { return raw_; }
  // The exit code of a normal exit.
  std::optional<int> code() const;
  // The signal that ended the child.
  std::optional<int> signal() const;
  bool success() const { return code() == 0; }
  // "exit status: 3", "signal: 9"
  std::string to_string() const;

 private:
  int raw_;
};

// An owned file descriptor (-1 when empty).
using Fd = fs::Fd;

enum class Stdio {
  Null,     // /dev/null
  Inherit,  // the parent's descriptor
  Pipe,     // a pipe: captured by run(), handed out by Child
};

class Command {
 public:
  explicit Command(std::string program) : program_(std::move(program)) {}

  Command& arg(std::string a) {
    args_.push_back(std::move(a));
    return *this;
  }
  Command& args(std::vector<std::string> a) {
    for (auto& x : a) args_.push_back(std::move(x));
    return *this;
  }
  // Environment: inherited unless cleared; then these changes, in order.
  Command& env(std::string key, std::string value) {
    env_changes_.emplace_back(std::move(key), std::move(value));
    return *this;
  }
  Command& env_remove(std::string key) {
    env_changes_.emplace_back(std::move(key), std::nullopt);
    return *this;
  }
  Command& env_clear() {
    env_clear_ = true;
    env_changes_.clear();
    return *this;
  }
  Command& current_dir(std::filesystem::path dir) {
    cwd_ = std::move(dir);
    return *this;
  }
  // A program name without a slash is looked up along PATH.
  Command& search_path(bool on = true) {
    search_path_ = on;
    return *this;
  }
  Command& stdin_mode(Stdio s) {
    stdin_ = s;
    stdin_bytes_.reset();
    return *this;
  }
  // Writes these bytes to the child's standard input, then closes it.
  Command& stdin_bytes(std::string bytes) {
    stdin_ = Stdio::Pipe;
    stdin_bytes_ = std::move(bytes);
    return *this;
  }
  Command& stdout_mode(Stdio s) {
    stdout_ = s;
    return *this;
  }
  Command& stderr_mode(Stdio s) {
    stderr_ = s;
    return *this;
  }
  // Bytes kept per captured stream (default 1 MiB); the rest is read and
  // dropped so that the child never blocks on a full pipe.
  Command& capture_limit(std::size_t bytes) {
    capture_limit_ = bytes;
    return *this;
  }
  // Counted from the start of the run.
  Command& timeout(Clock::duration limit) {
    timeout_ = limit;
    return *this;
  }
  Command& deadline(Clock::time_point at) {
    deadline_ = at;
    return *this;
  }
  // At the deadline send SIGTERM first and SIGKILL only after `grace`.
  Command& term_grace(Clock::duration grace) {
    term_grace_ = grace;
    return *this;
  }
  // The child leads a new process group (its id is the child's pid); kills
  // go to the whole group, and the group is killed when the run ends.
  Command& new_process_group(bool on = true) {
    new_group_ = on;
    return *this;
  }
  // After the exit, how long output is still awaited (default 500 ms).
  Command& drain_grace(Clock::duration d) {
    drain_grace_ = d;
    return *this;
  }

  const std::string& program() const { return program_; }
  const std::vector<std::string>& arguments() const { return args_; }

 private:
  friend struct Spawner;
  friend struct Runner;
  std::string program_;
  std::vector<std::string> args_;
  bool env_clear_ = false;
  std::vector<std::pair<std::string, std::optional<std::string>>> env_changes_;
  std::optional<std::filesystem::path> cwd_;
  bool search_path_ = false;
  Stdio stdin_ = Stdio::Null;
  std::optional<std::string> stdin_bytes_;
  Stdio stdout_ = Stdio::Pipe;
  Stdio stderr_ = Stdio::Pipe;
  std::size_t capture_limit_ = 1 << 20;
  std::optional<Clock::time_point> deadline_;
  std::optional<Clock::duration> timeout_;
  std::optional<Clock::duration> term_grace_;
  bool new_group_ = false;
  Clock::duration drain_grace_ = std::chrono::milliseconds(500);
};

struct Output {
  ExitStatus status{0};
  std::string out;  // captured standard output (bytes as they came)
  bool out_truncated = false;
  std::string err;  // captured standard error
  bool err_truncated = false;
  bool timed_out = false;     // the deadline passed and the child was killed
  Clock::duration elapsed{};  // from the start to the end of collection
};

// Runs the command to its end on the calling thread.
std::expected<Output, Error> run(const Command& cmd);

// run_async, the same as a job on a runtime's blocking pool, is in
// process_async.hpp.

// A running child. Destroying it kills the child (unless kill_on_drop was
// turned off) and leaves the reaping to a background reaper, so no zombie
// stays behind either way.
class Child {
 public:
  // Stdio::Pipe streams are handed out through take_stdin() etc. The
  // command's deadline settings are not used here.
  static std::expected<Child, Error> spawn(const Command& cmd);

  Child(Child&& o) noexcept;
  Child& operator=(Child&& o) noexcept;
  ~Child();

  pid_t pid() const { return pid_; }
  bool reaped() const { return status_.has_value(); }
  // Our ends of the pipes (write end for stdin, read ends for the others).
  Fd take_stdin() { return std::move(stdin_); }
  Fd take_stdout() { return std::move(stdout_); }
  Fd take_stderr() { return std::move(stderr_); }

  // The exit status if the child has exited (it is then reaped).
  std::expected<std::optional<ExitStatus>, Error> try_wait();
  // Waits on the calling thread; with a deadline, nullopt when it passes.
  std::expected<ExitStatus, Error> wait();
  std::expected<std::optional<ExitStatus>, Error> wait_until(Clock::time_point deadline);
  // (wait_async, which waits without blocking a runtime, is in
  // process_async.hpp.)
  // Sends a signal unless the child was reaped already.
  std::expected<void, Error> kill(int sig = SIGKILL);
  void set_kill_on_drop(bool on) { kill_on_drop_ = on; }

 private:
  Child() = default;
  friend struct Spawner;
  friend struct Runner;
  friend struct AsyncWait;
  void release();
  pid_t pid_ = -1;
  Fd pidfd_;
  Fd stdin_, stdout_, stderr_;
  std::optional<ExitStatus> status_;
  bool kill_on_drop_ = true;
  bool group_ = false;
};

}  // namespace pelm_base::process
