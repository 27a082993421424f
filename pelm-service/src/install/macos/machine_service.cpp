#include "pelm-service/src/install/macos/machine_service.hpp"

#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "pelm-base/src/async/task.hpp"
#include "pelm-base/src/async/time.hpp"
#include "pelm-base/src/error/os_error.hpp"
#include "pelm-base/src/paths/paths.hpp"
#include "pelm-base/src/process/process.hpp"
#include "pelm-base/src/text/utf8.hpp"

namespace pelm_service::install::macos {

namespace async = pelm_base::async;
namespace paths = pelm_base::paths;
namespace process = pelm_base::process;
namespace text = pelm_base::text;
using namespace std::chrono_literals;

namespace {

constexpr auto kStopLimit = 5s;
constexpr auto kPollPause = 100ms;

std::string failure(std::string_view op, const process::Output& out) {
  const std::string err = text::to_utf8_lossy(out.err);
  std::string_view shown = text::trim_unicode_whitespace(err);
  const std::string stdout_text = text::to_utf8_lossy(out.out);
  if (shown.empty()) shown = text::trim_unicode_whitespace(stdout_text);
  return "launchctl " + std::string(op) + " failed: " + std::string(shown);
}

async::Task<std::expected<process::Output, std::string>> launchctl(std::string op,
                                                                   process::Clock::time_point end) {
  process::Command cmd(paths::tool(paths::kLaunchctl).string());
  cmd.arg(op).arg(std::string(kServiceTarget)).deadline(end);
  auto out = co_await process::run_async(std::move(cmd));
  if (!out) co_return std::unexpected(out.error().to_string());
  if (out->timed_out) co_return std::unexpected("launchctl " + op + " timed out");
  co_return std::move(*out);
}

}  // namespace

bool launchctl_job_absent(std::string_view out, std::string_view err) {
  for (std::string_view stream : {out, err}) {
    const std::string lower = text::ascii_lowercase(stream);
    for (std::string_view phrase : {"no such process", "could not find specified service",
                                    "could not find service", "service is not loaded"}) {
      if (lower.find(phrase) != std::string::npos) return true;
    }
  }
  return false;
}

async::Task<std::expected<void, std::string>> bootout_machine_service() {
  {
    auto out = co_await launchctl("bootout", process::Clock::now() + kStopLimit);
    if (!out) co_return std::unexpected(out.error());
    if (!out->status.success() && !launchctl_job_absent(out->out, out->err)) {
      co_return std::unexpected(failure("bootout", *out));
    }
  }
  const auto end = process::Clock::now() + kStopLimit;
  for (;;) {
    auto out = co_await launchctl("print", end);
    if (!out) co_return std::unexpected(out.error());
    if (launchctl_job_absent(out->out, out->err)) break;
    if (process::Clock::now() + kPollPause >= end) {
      co_return std::unexpected(
          std::string("launchctl still reports com.zedeviv.service as loaded"));
    }
    co_await async::sleep(kPollPause);
  }
  auto remove = [] {
    const auto plist = paths::system(paths::kLaunchDaemonPlist);
    if (::unlink(plist.c_str()) != 0 && errno != ENOENT)
      return pelm_base::error::os_error_text(errno);
    return std::string();
  };
  auto removed = co_await async::run_blocking(remove);
  if (!removed) co_return std::unexpected(std::string("background task failed"));
  if (!removed->empty()) co_return std::unexpected(std::move(*removed));
  co_return std::expected<void, std::string>{};
}

}  // namespace pelm_service::install::macos
