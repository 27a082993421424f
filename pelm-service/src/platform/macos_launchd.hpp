// What is fixed about a launchd job of a session agent or a session worker
// before launchctl runs (labels, the account, the launch rules, the two job
// file texts and their atomic write), every launchctl run with its time limit
// and the reading of its answers, and the facts that prove a process ID to be
// the service's own agent or worker before it is signalled or accepted.
//
// Errors are OsError values. Failures of these layers that have no errno of
// their own carry the errno that names their kind (see ErrorKind).
//
// The job manager, the agent launch and removal, session workers and the
// stale-job clean-up stand on this: macos_launchd_agent.hpp,
// macos_launchd_worker.hpp, macos_launchd_stale.hpp.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "linux-host/facilities/proc_sys/peer_facts.hpp"
#include "pelm-base/src/async/executor.hpp"
#include "pelm-base/src/error/os_error.hpp"
#include "pelm-base/src/expected.hpp"
#include "pelm-base/src/process/process.hpp"
#include "pelm-service/src/state/agent_registry.hpp"

namespace pelm_service::platform::macos_launchd {

using pelm_base::async::Task;
using pelm_base::error::OsError;
using Clock = std::chrono::steady_clock;

inline constexpr std::string_view kLogTarget = "pelm_service::platform::macos_launchd";

inline constexpr std::string_view kAgentLabelPrefix = "com.zedeviv.remote-agent.u";
inline constexpr std::string_view kWorkerLabelPrefix = "com.zedeviv.rmm-worker.u";

// The kinds of failure of these layers, each carried as an errno.
enum class ErrorKind {
  invalid_input,      // EINVAL
  invalid_data,       // EBADMSG
  permission_denied,  // EACCES
  not_found,          // ENOENT
  timed_out,          // ETIMEDOUT
  unsupported,        // ENOTSUP
  other,              // 0
};

OsError make_error(ErrorKind kind, std::string text);
// The kind of an error of these layers (an errno without a kind of its own
// is `other`).
ErrorKind kind_of(const OsError& error);

// "out of range integral type conversion attempted": a PID above the signed
// 32-bit range names no process.
OsError integer_conversion_error();

// ---- labels, accounts, launch rules ---------------------------------------

// "com.zedeviv.remote-agent.u<uid>.i<id without dashes>"; the id must be 1
// to 64 ASCII letters, digits or dashes ("invalid macOS Agent instance id").
std::expected<std::string, OsError> launch_agent_label(std::uint32_t uid,
                                                       std::string_view agent_instance_id);
// "com.zedeviv.rmm-worker.u<uid>.t<id without dashes>" ("invalid RMM worker
// task id").
std::expected<std::string, OsError> worker_label(std::uint32_t uid, std::string_view task_id);

// The job file of a label in the launch directory: <dir>/<label>.plist.
std::filesystem::path job_file_path(const std::filesystem::path& runtime_dir,
                                    std::string_view label);

// The account a job runs as; bytes that are not UTF-8 become U+FFFD.
struct Account {
  std::string name;
  std::string home;
};

// The password database's entry of `uid`. Blocking.
std::expected<Account, OsError> account_for_uid(std::uint32_t uid);

// The uid an agent job runs as: 0 for the login window, the reservation's
// non-zero uid for a user's GUI session.
std::expected<std::uint32_t, OsError> launch_uid(const state::AgentReservation& request);

// Whether the service launches the reservation's role at all, and in that
// session.
std::expected<void, OsError> validate_launch_role(const state::AgentReservation& request);

// The launch rules of the running service: the uid it runs as, 0 in machine
// mode (which may launch anything).
struct LaunchPolicy {
  std::uint32_t uid = 0;

  std::expected<void, OsError> check_launch_target(std::uint32_t target_uid,
                                                   bool login_window) const;
  // The process's effective uid must be the policy uid; `kind` names what
  // is launched ("macOS session Agents", "macOS session workers").
  std::expected<void, OsError> check_launcher_identity(std::string_view kind) const;
  std::expected<void, OsError> check_launcher_identity(std::string_view kind,
                                                       std::uint32_t effective_uid) const;
};

inline constexpr std::string_view kAgentLaunchKind = "macOS session Agents";
inline constexpr std::string_view kWorkerLaunchKind = "macOS session workers";

// ---- job files --------------------------------------------------------------

// What a session worker's job is made from.
struct WorkerLaunchRequest {
  std::filesystem::path executable;
  std::string endpoint;  // the service's socket path
  std::string task_id;
  Clock::time_point deadline{};
};

// "&", "<", ">", '"' and "'" as XML entities, in that order; nothing else
// changes.
std::string xml_escape(std::string_view text);

// The agent job's property list. `now` gives the bootstrap time left to the
// reservation's deadline (at least 1 ms).
std::expected<std::string, OsError> launch_agent_plist(std::string_view label,
                                                       const std::filesystem::path& executable,
                                                       std::string_view endpoint,
                                                       const state::AgentReservation& request,
                                                       const Account& account);
std::expected<std::string, OsError> launch_agent_plist(
    std::string_view label, const std::filesystem::path& executable, std::string_view endpoint,
    const state::AgentReservation& request, const Account& account, Clock::time_point now);

// The worker job's property list, for a job in gui/<uid>.
std::expected<std::string, OsError> worker_plist(std::string_view label,
                                                 const WorkerLaunchRequest& request,
                                                 const Account& account, std::uint32_t uid);

// Writes a job file atomically: "<label>.plist.tmp" created exclusively with
// mode 0600, written, synced, renamed onto the job file without ever
// replacing one, then the directory synced. A failure leaves neither a
// partial job file nor the temporary file (unless the temporary file was
// already there: then it is left as it was). Blocking.
std::expected<void, OsError> write_private_file(const std::filesystem::path& path,
                                                std::string_view contents);

// Syncs a directory's entries to stable storage. Blocking.
std::expected<void, OsError> sync_directory(const std::filesystem::path& path);

// ---- launchctl ---------------------------------------------------------------

using LaunchctlOutput = pelm_base::process::Output;

inline constexpr std::chrono::seconds kLaunchctlLimit{5};

// The launchctl program with these arguments, as every run of this
// subsystem starts it (standard input empty, output captured).
pelm_base::process::Command launchctl_command(std::vector<std::string> args);

// Runs launchctl; past `limit` (or at once for a zero limit) the run is
// abandoned, its child killed, and the result is "launchctl command timed
// out". The output comes back whatever the exit status.
Task<std::expected<LaunchctlOutput, OsError>> launchctl_with_timeout(std::vector<std::string> args,
                                                                     Clock::duration limit);
// The same, limited to the time left to `deadline` and at most 5 s; a
// deadline already reached is "macOS Agent reservation expired before
// launchctl".
Task<std::expected<LaunchctlOutput, OsError>> launchctl_before_deadline(
    Clock::time_point deadline, std::vector<std::string> args);

// Runs launchctl to its end, without a time limit, on a thread of the thread
// keeper named `thread_name`, its output going where the service's goes; deletes
// `delete_on_success` once launchctl exited with 0. For removals that must
// not wait. Throws std::system_error when the thread cannot be started.
void start_background_launchctl(std::string_view thread_name, std::vector<std::string> args,
                                std::optional<std::filesystem::path> delete_on_success);

// "launchctl <command> failed: <detail>", the detail being the trimmed
// standard error, or the trimmed standard output when that is empty.
OsError launchctl_error(std::string_view command, const LaunchctlOutput& output);
// "<step> failed: <cause>".
OsError launch_step_error(std::string_view step, std::string_view cause);
OsError launch_step_error(std::string_view step, const OsError& cause);

// The first "pid = N" line of a print answer.
std::optional<std::uint32_t> parse_launchctl_pid(std::string_view stdout_bytes);
// Whether the answer says the job is not there (any exit status).
bool launchctl_job_absent(const LaunchctlOutput& output);
// Whether launchctl exited with 125 saying the domain does not support the
// action (the user's session is gone).
bool launchctl_domain_unavailable(const LaunchctlOutput& output);

// ---- process facts ------------------------------------------------------------
//
// A value, or none when the process is gone (or may not be inspected), or an
// error.

std::expected<std::optional<std::uint32_t>, OsError> process_effective_uid(std::uint32_t pid);
// The canonical executable of a live process.
std::expected<std::optional<std::string>, OsError> process_image_if_alive(std::uint32_t pid);
// The value of `option` ("--name value" or "--name=value") in the process's
// argument vector; none when the process is gone or has no such option.
std::expected<std::optional<std::string>, OsError> process_arguments(std::uint32_t pid,
                                                                     std::string_view option);

// The process `pid`, proven right now to run `executable` (the same file:
// device and inode) as `uid` with
// `option` set to `value`: a pidfd of that very process, so that a signal
// sent through it can never reach a process that got the same ID later.
// None when the process is gone or is something else.
std::expected<std::optional<linux_host::peer::Pidfd>, OsError> prove_process(
    std::uint32_t pid, std::uint32_t uid, const std::filesystem::path& executable,
    std::string_view option, std::string_view value);

// Sends `signo` to a proven process; a process that has gone counts as
// signalled.
std::expected<void, OsError> signal_proven(const linux_host::peer::Pidfd& process, int signo);

inline constexpr std::string_view kAgentInstanceOption = "--agent-instance-id";
inline constexpr std::string_view kTaskIdOption = "--task-id";

// Whether `pid` is the worker of `task_id` for `uid` running `executable`.
std::expected<bool, OsError> worker_process_matches(std::uint32_t pid, std::uint32_t uid,
                                                    const std::filesystem::path& executable,
                                                    std::string_view task_id);

// The first process (in the process table's order) that runs `executable`
// (the same file: device and inode) as `uid` with --agent-instance-id
// `agent_instance_id`. A process that cannot be looked at is passed over.
// Blocking.
std::expected<std::optional<std::uint32_t>, OsError> find_agent_process(
    const std::filesystem::path& executable, std::string_view agent_instance_id, std::uint32_t uid);

// Scans the process table every 10 ms until the login-window agent shows up
// or `deadline` passes ("launchd did not start the configured macOS
// LoginWindow Agent"). Blocking.
std::expected<std::uint32_t, OsError> wait_for_loginwindow_agent(
    std::uint32_t uid, const std::filesystem::path& executable, std::string_view agent_instance_id,
    Clock::time_point deadline);

}  // namespace pelm_service::platform::macos_launchd
