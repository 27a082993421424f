// The machine service as launchd's daemon "com.zedeviv.service": its job
// file, and the launchctl runs that load it and take it away again.
//
// All launchd work goes through the launchctl tool (on Linux our stand-in,
// pelm_base::paths::tool(kLaunchctl)); its answers are an exit status and
// free text, which the functions here judge.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "linux-host/facilities/systemd/system_units.hpp"
#include "pelm-base/src/async/task.hpp"
#include "pelm-base/src/expected.hpp"
#include "pelm-base/src/process/process.hpp"

namespace pelm_service::cli {

inline constexpr std::string_view kServiceLabel = "com.zedeviv.service";
inline constexpr std::string_view kLaunchctlDomain = "system";
inline constexpr std::string_view kServiceTarget = "system/com.zedeviv.service";
inline constexpr mode_t kServicePlistMode = 0644;
// Removal: how long the unload may take, and how long launchd then has to
// forget the job, polled every 100 ms.
inline constexpr std::chrono::seconds kBootoutLimit{5};
inline constexpr std::chrono::seconds kForgetLimit{5};
inline constexpr std::chrono::milliseconds kForgetPollInterval{100};

// An error of the launchd operations. to_string() is the display text.
class LaunchdError {
 public:
  enum class Kind {
    TimedOut,  // a time limit passed
    Os,        // a system call failed (starting launchctl, files)
    Other,     // launchctl refused, an unsafe executable, ...
  };
  static LaunchdError timed_out(std::string text) { return {Kind::TimedOut, std::move(text)}; }
  static LaunchdError os(std::string text) { return {Kind::Os, std::move(text)}; }
  static LaunchdError other(std::string text) { return {Kind::Other, std::move(text)}; }

  Kind kind() const { return kind_; }
  const std::string& to_string() const { return text_; }

 private:
  LaunchdError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
};

template <class T>
using LaunchdResult = std::expected<T, LaunchdError>;

// "&" by "&amp;", then "<", ">", the double quote and the apostrophe by
// their entities; nothing else changes. The ampersand goes first, so no
// entity made later is escaped again.
std::string xml_escape(std::string_view text);

// The daemon's job file: the executable started with "--config", the
// configuration path and "service", at load, again whenever it exits, as an
// interactive process. Both paths are written as text (bytes that are not
// UTF-8 become U+FFFD) and escaped.
std::string service_plist_text(const std::filesystem::path& executable,
                               const std::filesystem::path& config_path);

// True when either stream, decoded lossily and with ASCII letters lowered,
// contains "no such process", "could not find specified service", "could
// not find service" or "service is not loaded".
bool launchctl_job_absent(std::string_view out, std::string_view err);

// The error of a launchctl run that failed: "launchctl {operation} failed:
// {detail}", the detail being the trimmed standard error or, when that is
// blank, the trimmed standard output.
LaunchdError launchctl_failure(std::string_view operation,
                               const pelm_base::process::Output& output);

// A launchctl run with these arguments: the tool (the stand-in on Linux),
// standard input empty, both output streams captured.
pelm_base::process::Command launchctl_command(std::vector<std::string> args);

// Runs a prepared launchctl command with its output captured and waits at
// most `limit` for it to end: its output whatever its exit status, or
// "launchctl {operation} timed out" (TimedOut; the child is killed and
// reaped), or the error of starting it. A limit whose deadline cannot be
// represented means no limit.
pelm_base::async::Task<LaunchdResult<pelm_base::process::Output>> launchctl_output_with_timeout(
    pelm_base::process::Command command, std::chrono::nanoseconds limit, std::string operation);

// Takes the daemon away: bootout (5 s limit; success, or launchctl saying
// the job is not there), then print until launchd no longer knows the job
// (5 s after the bootout returned: "launchctl still reports
// com.zedeviv.service as loaded"), then deletes the job file (a missing file
// counts as deleted). On every failure before the deletion the job file
// stays, so that a later attempt can try again.
pelm_base::async::Task<LaunchdResult<void>> bootout_machine_service();

// The running process's own executable, links resolved.
LaunchdResult<std::filesystem::path> current_executable();

// Whether launchd may run `executable` (canonical) as root: a regular file,
// owned by root, not writable by group or others, executable; and every
// directory above it owned by root and not writable by group or others, so
// that nobody but root can replace what the daemon runs. Refusals: "unsafe
// service executable: {path}", "unsafe service directory: {path}".
LaunchdResult<void> check_service_executable(const std::filesystem::path& executable);

// Writes the job file: a new file beside it (created exclusively, not
// following links, mode 0644 whatever the umask, owner root when the caller
// is root), synced and renamed over the job file, so that the file launchd
// reads is never partly written and never open to others' writes.
LaunchdResult<void> write_service_plist(const std::filesystem::path& path, std::string_view text);

// -- Boot on a Linux host ----------------------------------------------------
// launchd is not what starts a Linux host: where the init is systemd, a unit
// of ours brings the daemon up at boot through the launchctl stand-in.

inline constexpr std::string_view kSystemdUnitName = "zedeviv.service";
inline constexpr mode_t kSystemdUnitMode = 0644;
// What install says on a host without systemd.
inline constexpr std::string_view kNoBootLine =
    "this host's init is not systemd: the service will not start at boot";

// Whether this host's init is systemd (under the test root in test builds),
// and the quoting of the unit's command line.
using linux_host::systemd::host_init_is_systemd;
using linux_host::systemd::kSystemctl;
using linux_host::systemd::unit_argument;

// The unit: a one-shot start that loads the daemon's job file with the
// launchctl stand-in (after unloading whatever remained loaded), kept as
// started, unloading it again when stopped; wanted by the multi-user target.
std::string systemd_unit_text(const std::filesystem::path& launchctl,
                              const std::filesystem::path& plist);

// Writes the unit (as the job file is written) and enables it.
pelm_base::async::Task<LaunchdResult<void>> install_systemd_unit();

// Disables the unit and deletes it; nothing to do without a unit file.
pelm_base::async::Task<LaunchdResult<void>> remove_systemd_unit();

}  // namespace pelm_service::cli
