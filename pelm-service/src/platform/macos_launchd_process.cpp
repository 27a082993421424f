// launchctl runs and the facts that prove a process to be an agent or a
// worker of this service.
//
// The platform's process table has no direct Linux counterpart; its facts
// come from /proc through linux-host/facilities/proc_sys. A PID alone can name a newer
// process once the old one is gone, so a proof holds a pidfd taken before
// the facts are read and checked alive after: the facts then belong to the
// process the pidfd names, and a signal through it reaches only that one.

#include <algorithm>
#include <cerrno>
#include <climits>
#include <thread>

#include <unistd.h>

#include "linux-host/facilities/proc_sys/processes.hpp"
#include "pelm-base/src/async/runtime.hpp"
#include "pelm-base/src/async/thread_keeper.hpp"
#include "pelm-base/src/paths/paths.hpp"
#include "pelm-base/src/process/process_async.hpp"
#include "pelm-base/src/text/utf8.hpp"
#include "pelm-service/src/platform/launch_argument.hpp"
#include "pelm-service/src/platform/macos_launchd.hpp"

namespace pelm_service::platform::macos_launchd {

namespace {

namespace process = pelm_base::process;
using linux_host::peer::Pidfd;
using pelm_base::text::to_utf8_lossy;

// Errors of /proc that mean the process is gone, or is not ours to look at.
bool gone(const OsError& e) {
  return e.code() == ENOENT || e.code() == ESRCH || e.code() == EPERM || e.code() == EACCES;
}

std::string combined_lower(const LaunchctlOutput& output) {
  std::string text = to_utf8_lossy(output.err);
  text += to_utf8_lossy(output.out);
  pelm_base::text::make_ascii_lowercase(text);
  return text;
}

std::optional<std::uint32_t> parse_u32(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (const char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
    if (v > UINT32_MAX) return std::nullopt;
  }
  return static_cast<std::uint32_t>(v);
}

}  // namespace

// ---- launchctl ---------------------------------------------------------------

process::Command launchctl_command(std::vector<std::string> args) {
  process::Command cmd(pelm_base::paths::tool(pelm_base::paths::kLaunchctl).string());
  cmd.args(std::move(args));
#ifdef PELM_TEST_HOOKS
  // The stand-in keeps its jobs under the same test root as this process.
  if (const auto root = pelm_base::paths::test_root(); !root.empty()) {
    cmd.env(std::string(pelm_base::paths::kTestRootVariable), root.string());
  }
#endif
  return cmd;
}

Task<std::expected<LaunchctlOutput, OsError>> launchctl_with_timeout(std::vector<std::string> args,
                                                                     Clock::duration limit) {
  if (limit <= Clock::duration::zero()) {
    co_return std::unexpected(make_error(ErrorKind::timed_out, "launchctl command timed out"));
  }
  process::Command cmd = launchctl_command(std::move(args));
  cmd.timeout(limit);
  auto out = co_await process::run_async(std::move(cmd));
  if (!out) co_return std::unexpected(OsError::from_errno(out.error().code));
  if (out->timed_out) {
    co_return std::unexpected(make_error(ErrorKind::timed_out, "launchctl command timed out"));
  }
  co_return std::move(*out);
}

Task<std::expected<LaunchctlOutput, OsError>> launchctl_before_deadline(
    Clock::time_point deadline, std::vector<std::string> args) {
  const auto now = Clock::now();
  if (deadline <= now) {
    co_return std::unexpected(
        make_error(ErrorKind::timed_out, "macOS Agent reservation expired before launchctl"));
  }
  const Clock::duration limit = std::min<Clock::duration>(deadline - now, kLaunchctlLimit);
  co_return co_await launchctl_with_timeout(std::move(args), limit);
}

void start_background_launchctl(std::string_view thread_name, std::vector<std::string> args,
                                std::optional<std::filesystem::path> delete_on_success) {
  process::Command cmd = launchctl_command(std::move(args));
  cmd.stdout_mode(process::Stdio::Inherit).stderr_mode(process::Stdio::Inherit);
  pelm_base::async::ThreadKeeper::instance().spawn(
      thread_name, [cmd = std::move(cmd), file = std::move(delete_on_success)] {
        auto out = process::run(cmd);
        // Only a removal that launchd confirmed may take the recovery marker
        // with it: otherwise the job may still be loaded and the marker is what
        // finds it again.
        if (file && out && out->status.success()) ::unlink(file->c_str());
      });
}

OsError launchctl_error(std::string_view command, const LaunchctlOutput& output) {
  const std::string err = to_utf8_lossy(output.err);
  std::string_view detail = pelm_base::text::trim_unicode_whitespace(err);
  const std::string out = to_utf8_lossy(output.out);
  if (detail.empty()) detail = pelm_base::text::trim_unicode_whitespace(out);
  return make_error(ErrorKind::other,
                    "launchctl " + std::string(command) + " failed: " + std::string(detail));
}

OsError launch_step_error(std::string_view step, std::string_view cause) {
  return make_error(ErrorKind::other, std::string(step) + " failed: " + std::string(cause));
}

OsError launch_step_error(std::string_view step, const OsError& cause) {
  return launch_step_error(step, cause.to_string());
}

std::optional<std::uint32_t> parse_launchctl_pid(std::string_view stdout_bytes) {
  if (!pelm_base::text::is_valid_utf8(stdout_bytes)) return std::nullopt;
  constexpr std::string_view kPrefix = "pid = ";
  std::size_t start = 0;
  while (start <= stdout_bytes.size()) {
    std::size_t end = stdout_bytes.find('\n', start);
    const bool last = end == std::string_view::npos;
    if (last) end = stdout_bytes.size();
    std::string_view line = stdout_bytes.substr(start, end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = pelm_base::text::trim_unicode_whitespace(line);
    if (line.starts_with(kPrefix)) {
      if (auto pid = parse_u32(line.substr(kPrefix.size()))) return pid;
    }
    if (last) break;
    start = end + 1;
  }
  return std::nullopt;
}

bool launchctl_job_absent(const LaunchctlOutput& output) {
  const std::string text = combined_lower(output);
  for (const std::string_view phrase : {"no such process", "could not find specified service",
                                        "could not find service", "service is not loaded"}) {
    if (text.find(phrase) != std::string::npos) return true;
  }
  return false;
}

bool launchctl_domain_unavailable(const LaunchctlOutput& output) {
  if (output.status.code() != 125) return false;
  return combined_lower(output).find("domain does not support specified action") !=
         std::string::npos;
}

// ---- process facts ------------------------------------------------------------

std::expected<std::optional<std::uint32_t>, OsError> process_effective_uid(std::uint32_t pid) {
  if (pid > INT_MAX) return std::unexpected(integer_conversion_error());
  auto uid = linux_host::peer::process_effective_uid(static_cast<pid_t>(pid));
  if (!uid) {
    if (gone(uid.error())) return std::optional<std::uint32_t>();
    return std::unexpected(uid.error());
  }
  return std::optional<std::uint32_t>(*uid);
}

std::expected<std::optional<std::string>, OsError> process_image_if_alive(std::uint32_t pid) {
  if (pid > INT_MAX) return std::unexpected(integer_conversion_error());
  auto image = linux_host::peer::process_executable(static_cast<pid_t>(pid));
  if (!image) {
    if (gone(image.error())) return std::optional<std::string>();
    return std::unexpected(image.error());
  }
  return std::optional<std::string>(std::move(*image));
}

std::expected<std::optional<std::string>, OsError> process_arguments(std::uint32_t pid,
                                                                     std::string_view option) {
  if (pid > INT_MAX) return std::unexpected(integer_conversion_error());
  auto args = linux_host::peer::process_arguments(static_cast<pid_t>(pid));
  if (!args) {
    if (gone(args.error()) || args.error().code() == EINVAL) return std::optional<std::string>();
    return std::unexpected(args.error());
  }
  for (const std::string& a : *args) {
    if (!pelm_base::text::is_valid_utf8(a)) {
      return std::unexpected(
          make_error(ErrorKind::invalid_data, "process argument is not valid UTF-8"));
    }
  }
  return launch_argument(*args, option);
}

// Whether the process runs the very file `executable` names: compared by
// device and inode, so that nothing of the process's own path has to be
// resolved (a process whose directory was replaced by a file, or whose path
// is too long, is simply some other program). A process that cannot be
// looked at is not a match.
bool runs_executable(std::uint32_t pid, const linux_host::peer::FileIdentity& executable) {
  if (pid > INT_MAX) return false;
  auto running = linux_host::peer::process_executable_identity(static_cast<pid_t>(pid));
  return running && *running == executable;
}

std::expected<std::optional<Pidfd>, OsError> prove_process(std::uint32_t pid, std::uint32_t uid,
                                                           const std::filesystem::path& executable,
                                                           std::string_view option,
                                                           std::string_view value) {
  if (pid > INT_MAX) return std::unexpected(integer_conversion_error());
  auto pidfd = Pidfd::open(static_cast<pid_t>(pid));
  if (!pidfd) {
    if (pidfd.error().code() == ESRCH) return std::optional<Pidfd>();
    return std::unexpected(pidfd.error());
  }
  auto euid = process_effective_uid(pid);
  if (!euid) return std::unexpected(euid.error());
  if (!*euid || **euid != uid) return std::optional<Pidfd>();
  auto wanted = linux_host::peer::file_identity(executable.string());
  if (!wanted || !runs_executable(pid, *wanted)) return std::optional<Pidfd>();
  auto found = process_arguments(pid, option);
  if (!found) return std::unexpected(found.error());
  if (!*found || **found != value) return std::optional<Pidfd>();
  // Alive after the facts were read: they were this process's.
  if (!pidfd->is_alive()) return std::optional<Pidfd>();
  return std::optional<Pidfd>(std::move(*pidfd));
}

std::expected<void, OsError> signal_proven(const Pidfd& process, int signo) {
  return process.send_signal(signo);
}

std::expected<bool, OsError> worker_process_matches(std::uint32_t pid, std::uint32_t uid,
                                                    const std::filesystem::path& executable,
                                                    std::string_view task_id) {
  auto proven = prove_process(pid, uid, executable, kTaskIdOption, task_id);
  if (!proven) return std::unexpected(proven.error());
  return proven->has_value();
}

std::expected<std::optional<std::uint32_t>, OsError> find_agent_process(
    const std::filesystem::path& executable, std::string_view agent_instance_id,
    std::uint32_t uid) {
  auto listed = linux_host::processes::pids();
  if (!listed) return std::unexpected(OsError::from_errno(listed.error()));
  const std::vector<std::uint32_t>& pids = *listed;
  // The file to look for, once. Each process is then compared with it; one
  // that cannot be read (gone, another's, arguments that are not text) is
  // not a match and never ends the scan.
  auto wanted = linux_host::peer::file_identity(executable.string());
  if (!wanted) return std::optional<std::uint32_t>();
  for (const std::uint32_t pid : pids) {
    if (!runs_executable(pid, *wanted)) continue;
    auto euid = process_effective_uid(pid);
    if (!euid || !*euid || **euid != uid) continue;
    auto id = process_arguments(pid, kAgentInstanceOption);
    if (id && *id && **id == agent_instance_id) return std::optional<std::uint32_t>(pid);
  }
  return std::optional<std::uint32_t>();
}

std::expected<std::uint32_t, OsError> wait_for_loginwindow_agent(
    std::uint32_t uid, const std::filesystem::path& executable, std::string_view agent_instance_id,
    Clock::time_point deadline) {
  for (;;) {
    const auto now = Clock::now();
    if (deadline <= now) {
      return std::unexpected(make_error(
          ErrorKind::timed_out, "launchd did not start the configured macOS LoginWindow Agent"));
    }
    const auto left = deadline - now;
    auto found = find_agent_process(executable, agent_instance_id, uid);
    if (!found) return std::unexpected(found.error());
    if (*found) return **found;
    std::this_thread::sleep_for(std::min<Clock::duration>(left, std::chrono::milliseconds(10)));
  }
}

}  // namespace pelm_service::platform::macos_launchd
