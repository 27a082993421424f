#include "pelm-rmm/src/shell/shell.hpp"

#include <cstdlib>

#include "pelm-base/src/json/record.hpp"
#include "pelm-base/src/process/process_async.hpp"
#include "pelm-base/src/text/utf8.hpp"
#include "pelm-rmm/src/term/term.hpp"

namespace pelm_rmm::shell {

namespace process = pelm_base::process;

std::expected<ExecParams, json::Error> read_exec_params(const json::Value& params) {
  ExecParams out;
  if (params.is_null()) return out;
  json::RecordShape shape{.expecting = "struct ExecParams", .unknown = json::UnknownKeys::refuse};
  auto r = json::read_record(params, shape, [&](json::RecordReader& rr) {
    rr.optional("argv", out.argv);
    rr.optional("command", out.command);
    rr.optional("timeout", out.timeout);
  });
  if (!r) return std::unexpected(std::move(r.error()));
  return out;
}

std::string ShellError::to_string() const {
  switch (kind_) {
    case Kind::InvalidRequest:
      return text_;
    case Kind::Spawn:
      return "spawn " + program_ + ": " + text_;
    case Kind::Wait:
      return "wait: " + text_;
  }
  return text_;
}

std::expected<Invocation, ShellError> invocation(const ExecParams& params) {
  const std::uint64_t timeout = params.timeout.value_or(kDefaultTimeout);
  if (timeout < 1 || timeout > kMaxTimeout) {
    return std::unexpected(
        ShellError::invalid("timeout must be 1 to " + std::to_string(kMaxTimeout) + " seconds"));
  }
  if (params.argv.has_value() == params.command.has_value()) {
    return std::unexpected(ShellError::invalid("shell.exec takes exactly one of argv or command"));
  }
  Invocation inv;
  inv.timeout = std::chrono::seconds(timeout);
  if (params.argv) {
    if (params.argv->empty() || params.argv->front().empty()) {
      return std::unexpected(ShellError::invalid("argv needs a program"));
    }
    inv.program = params.argv->front();
    inv.args.assign(params.argv->begin() + 1, params.argv->end());
    return inv;
  }
  if (pelm_base::text::trim_unicode_whitespace(*params.command).empty()) {
    return std::unexpected(ShellError::invalid("command is empty"));
  }
  inv.program = "/bin/sh";
  inv.args = {"-c", *params.command};
  return inv;
}

void prepare(process::Command& cmd) {
  if (auto home = term::home_dir()) {
    cmd.current_dir(*home);
    cmd.env("HOME", *home);
  }
  if (auto user = term::user_name()) {
    cmd.env("USER", *user);
    cmd.env("LOGNAME", *user);
  }
  if (std::getenv("LANG") == nullptr) cmd.env("LANG", "en_US.UTF-8");
}

Task<std::expected<json::Value, ShellError>> execute(Invocation inv) {
  process::Command cmd(inv.program);
  cmd.args(inv.args);
  // The program is never looked up in a shell: a name without a slash is
  // searched along PATH, anything else is taken as the path it is.
  if (inv.program.find('/') == std::string::npos) cmd.search_path();
  cmd.stdin_mode(process::Stdio::Null)
      .stdout_mode(process::Stdio::Pipe)
      .stderr_mode(process::Stdio::Pipe)
      .capture_limit(kCaptureLimit)
      .timeout(inv.timeout)
      .new_process_group()
      .drain_grace(std::chrono::milliseconds(500));
  prepare(cmd);
  const auto start = std::chrono::steady_clock::now();
  auto out = co_await process::run_async(std::move(cmd));
  if (!out) {
    if (out.error().kind == process::Error::Kind::Spawn) {
      co_return std::unexpected(ShellError::spawn(inv.program, out.error()));
    }
    co_return std::unexpected(ShellError::wait(out.error()));
  }
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start);
  json::Object o;
  o.push_back("duration_ms",
              static_cast<std::uint64_t>(std::max<std::int64_t>(elapsed.count(), 0)));
  if (auto code = out->status.code()) {
    o.push_back("exit_code", *code);
  } else {
    o.push_back("exit_code", nullptr);
    o.push_back("signal", out->status.signal().value_or(0));
  }
  o.push_back("stderr", json::Value(pelm_base::text::to_utf8_lossy(out->err)));
  o.push_back("stderr_truncated", out->err_truncated);
  o.push_back("stdout", json::Value(pelm_base::text::to_utf8_lossy(out->out)));
  o.push_back("stdout_truncated", out->out_truncated);
  o.push_back("timed_out", out->timed_out);
  co_return json::Value(std::move(o));
}

}  // namespace pelm_rmm::shell
