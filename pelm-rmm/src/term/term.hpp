// The pseudo-terminal of the terminal stream, and the facts of the worker's
// user that shell commands and terminals start with.
//
//   auto session = term::Session::spawn(ex, "/bin/bash", 24, 80);   // a login shell ("-l")
//   co_await session->input().send(bytes);           // to the terminal
//   auto chunk = co_await session->output().recv();  // from it, at most 8192 bytes
//   auto code = co_await session->exit().recv();     // the shell's exit code
//
// The shell leads a new session whose controlling terminal is the
// pseudo-terminal's slave side. Three blocking-pool jobs read the master
// side, write to it and wait for the shell; they meet the caller only
// through two bounded queues (64 chunks each way) and a one-shot. Releasing
// the session hangs the shell up (SIGHUP), closes the master side and drops
// both queue ends.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pelm-base/src/async/channel.hpp"
#include "pelm-base/src/async/notify.hpp"
#include "pelm-base/src/async/oneshot.hpp"
#include "pelm-base/src/async/task.hpp"
#include "pelm-base/src/expected.hpp"

namespace pelm_rmm::term {

// HOME (set, UTF-8, not empty), else the password entry's home directory.
std::optional<std::string> home_dir();
// USER, else the password entry's user name.
std::optional<std::string> user_name();
// SHELL, else the password entry's login shell, else "/bin/sh".
std::string login_shell();

// A failure with a short context ("openpty failed", "spawn shell") and its
// cause; rendered "context: cause".
struct SpawnError {
  std::string context;
  std::string cause;
  std::string to_string() const { return context + ": " + cause; }
};

inline constexpr std::size_t kQueueChunks = 64;
inline constexpr std::size_t kReadChunk = 8192;

using Chunk = std::vector<std::uint8_t>;

class Session {
 public:
  // The jobs run on `ex`'s blocking pool.
  static std::expected<std::unique_ptr<Session>, SpawnError> spawn(
      const pelm_base::async::Executor& ex, const std::string& shell, std::uint16_t rows,
      std::uint16_t cols);
  // Hangs the shell up and closes the master side.
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  pelm_base::async::Sender<Chunk>& input() { return *input_; }
  // Notified each time the writer job takes a chunk off the input queue, so
  // that a caller holding input back for a full queue knows when to retry
  // without waiting on the queue itself.
  const pelm_base::async::Notify& input_room() const { return input_room_; }
  pelm_base::async::Receiver<Chunk>& output() { return *output_; }
  // The exit code (a signal as 128 + its number; none when the wait failed).
  pelm_base::async::OneshotReceiver<std::optional<std::int32_t>>& exit() { return *exit_; }

  // Resizes the terminal; the error text on failure.
  std::expected<void, std::string> resize(std::uint16_t rows, std::uint16_t cols);
  // Sends a signal to the shell unless it has been reaped.
  void signal(int signo);
  pid_t pid() const { return pid_; }

  struct Parts;
  explicit Session(Parts parts);

 private:
  int master_ = -1;
  int pidfd_ = -1;
  pid_t pid_ = -1;
  std::optional<pelm_base::async::Sender<Chunk>> input_;
  pelm_base::async::Notify input_room_;
  std::optional<pelm_base::async::Receiver<Chunk>> output_;
  std::optional<pelm_base::async::OneshotReceiver<std::optional<std::int32_t>>> exit_;
};

}  // namespace pelm_rmm::term
