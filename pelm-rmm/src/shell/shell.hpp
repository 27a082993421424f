// The "shell.exec" task: one command run in the worker's security context,
// as an argument vector (no shell) or as one line for "/bin/sh -c", never
// both; the child leads a process group of its own, each output stream keeps
// at most 256 KiB while its pipe is drained to the end, a time-out of 1 to
// 60 s (default 30) kills the group, and after the child's exit its pipes
// get at most 500 ms more. Whatever the command left in its group is killed
// when the run ends.
//
//   auto params = shell::read_exec_params(task_params);        // "struct ExecParams"
//   auto inv = shell::invocation(*params);                     // checks
//   auto out = co_await shell::execute(*inv);                  // the output record
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "pelm-base/src/async/task.hpp"
#include "pelm-base/src/expected.hpp"
#include "pelm-base/src/json/error.hpp"
#include "pelm-base/src/json/value.hpp"
#include "pelm-base/src/process/process.hpp"

namespace pelm_rmm::shell {

namespace json = pelm_base::json;
using pelm_base::async::Task;

inline constexpr std::size_t kCaptureLimit = 262144;
inline constexpr std::uint64_t kMaxTimeout = 60;
inline constexpr std::uint64_t kDefaultTimeout = 30;

struct ExecParams {
  std::optional<std::vector<std::string>> argv;
  std::optional<std::string> command;
  std::optional<std::uint64_t> timeout;
};

// Null gives every member absent; a member not in the record is refused;
// the array form [argv, command, timeout] is accepted.
std::expected<ExecParams, json::Error> read_exec_params(const json::Value& params);

struct Invocation {
  std::string program;
  std::vector<std::string> args;
  std::chrono::seconds timeout{kDefaultTimeout};
};

class ShellError {
 public:
  enum class Kind : std::uint8_t { InvalidRequest, Spawn, Wait };

  static ShellError invalid(std::string message) {
    return ShellError(Kind::InvalidRequest, std::move(message), {}, 0);
  }
  static ShellError spawn(std::string program, const pelm_base::process::Error& e) {
    return ShellError(Kind::Spawn, e.to_string(), std::move(program), e.code);
  }
  static ShellError wait(const pelm_base::process::Error& e) {
    return ShellError(Kind::Wait, e.to_string(), {}, e.code);
  }

  Kind kind() const { return kind_; }
  // The request's message, or the system error's text.
  const std::string& text() const { return text_; }
  const std::string& program() const { return program_; }
  int code() const { return code_; }
  bool is_permission_denied() const { return code_ == EACCES || code_ == EPERM; }
  // "<message>", "spawn <program>: <error>", "wait: <error>".
  std::string to_string() const;

 private:
  ShellError(Kind k, std::string text, std::string program, int code)
      : kind_(k), text_(std::move(text)), program_(std::move(program)), code_(code) {}
  Kind kind_;
  std::string text_;
  std::string program_;
  int code_;
};

// Checks in this order: the time-out (1 to 60), exactly one of argv and
// command, a program in argv, a command that is not blank.
std::expected<Invocation, ShellError> invocation(const ExecParams& params);

// The working directory and environment of the child: the user's home
// (also HOME), USER and LOGNAME, LANG "en_US.UTF-8" unless the worker has
// one; everything else inherited.
void prepare(pelm_base::process::Command& cmd);

// Runs the command and builds its output record.
Task<std::expected<json::Value, ShellError>> execute(Invocation invocation);

}  // namespace pelm_rmm::shell
