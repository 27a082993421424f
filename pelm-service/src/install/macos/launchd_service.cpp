#include "pelm-service/src/install/macos/launchd_service.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "pelm-base/src/async/time.hpp"
#include "pelm-base/src/error/os_error.hpp"
#include "pelm-base/src/fs/fs.hpp"
#include "pelm-base/src/paths/paths.hpp"
#include "pelm-base/src/process/executable.hpp"
#include "pelm-base/src/process/process_async.hpp"
#include "pelm-base/src/text/utf8.hpp"
#include "pelm-service/src/platform/secure_directory.hpp"

namespace pelm_service::install::macos {

namespace {

namespace async = pelm_base::async;
namespace process = pelm_base::process;
namespace paths = pelm_base::paths;
namespace text = pelm_base::text;
using Clock = std::chrono::steady_clock;

void replace_all(std::string& s, std::string_view from, std::string_view to) {
  std::size_t pos = 0;
  while ((pos = s.find(from, pos)) != std::string::npos) {
    s.replace(pos, from.size(), to);
    pos += to.size();
  }
}

bool contains_absent_phrase(std::string_view bytes) {
  const std::string lowered = text::ascii_lowercase(text::to_utf8_lossy(bytes));
  for (std::string_view phrase : {"no such process", "could not find specified service",
                                  "could not find service", "service is not loaded"}) {
    if (lowered.find(phrase) != std::string::npos) return true;
  }
  return false;
}

LaunchdError os_error(int err) { return LaunchdError::os(pelm_base::error::os_error_text(err)); }

}  // namespace

std::string xml_escape(std::string_view input) {
  std::string s(input);
  replace_all(s, "&", "&amp;");
  replace_all(s, "<", "&lt;");
  replace_all(s, ">", "&gt;");
  replace_all(s, "\"", "&quot;");
  replace_all(s, "'", "&apos;");
  return s;
}

std::string service_plist_text(const std::filesystem::path& executable,
                               const std::filesystem::path& config_path) {
  const std::string exe = xml_escape(text::to_utf8_lossy(executable.native()));
  const std::string config = xml_escape(text::to_utf8_lossy(config_path.native()));
  std::string out;
  out += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  out +=
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
      "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n";
  out += "<plist version=\"1.0\"><dict>\n";
  out += "<key>Label</key><string>com.zedeviv.service</string>\n";
  out += "<key>ProgramArguments</key><array>\n";
  out += "<string>" + exe + "</string><string>--config</string><string>" + config +
         "</string><string>service</string>\n";
  out += "</array>\n";
  out += "<key>RunAtLoad</key><true/><key>KeepAlive</key><true/>\n";
  out += "<key>ProcessType</key><string>Interactive</string>\n";
  out += "</dict></plist>\n";
  return out;
}

bool launchctl_job_absent(std::string_view out, std::string_view err) {
  return contains_absent_phrase(out) || contains_absent_phrase(err);
}

LaunchdError launchctl_failure(std::string_view operation, const process::Output& output) {
  const std::string err = text::to_utf8_lossy(output.err);
  std::string_view detail = text::trim_unicode_whitespace(err);
  const std::string out = text::to_utf8_lossy(output.out);
  if (detail.empty()) detail = text::trim_unicode_whitespace(out);
  std::string message = "launchctl ";
  message.append(operation);
  message.append(" failed: ");
  message.append(detail);
  return LaunchdError::other(std::move(message));
}

process::Command launchctl_command(std::vector<std::string> args) {
  process::Command cmd(paths::tool(paths::kLaunchctl).string());
  cmd.args(std::move(args));
  cmd.stdin_mode(process::Stdio::Null);
  cmd.stdout_mode(process::Stdio::Pipe);
  cmd.stderr_mode(process::Stdio::Pipe);
  return cmd;
}

async::Task<LaunchdResult<process::Output>> launchctl_output_with_timeout(
    process::Command command, std::chrono::nanoseconds limit, std::string operation) {
  // The runner kills and reaps the child at the deadline, and also when this
  // task is abandoned.
  const auto now = Clock::now();
  const auto room = Clock::time_point::max() - now;
  if (limit < std::chrono::nanoseconds::zero()) limit = std::chrono::nanoseconds::zero();
  if (limit < room) command.deadline(now + std::chrono::duration_cast<Clock::duration>(limit));
  command.stdout_mode(process::Stdio::Pipe);
  command.stderr_mode(process::Stdio::Pipe);
  auto out = co_await process::run_async(std::move(command));
  if (!out) co_return std::unexpected(LaunchdError::os(out.error().to_string()));
  if (out->timed_out) {
    co_return std::unexpected(LaunchdError::timed_out("launchctl " + operation + " timed out"));
  }
  co_return std::move(*out);
}

async::Task<LaunchdResult<void>> bootout_machine_service() {
  const std::string target(kServiceTarget);
  process::Command bootout = launchctl_command({"bootout", target});
  std::string bootout_name = "bootout";
  auto unload = co_await launchctl_output_with_timeout(std::move(bootout), kBootoutLimit,
                                                       std::move(bootout_name));
  if (!unload) co_return std::unexpected(std::move(unload.error()));
  if (!unload->status.success() && !launchctl_job_absent(unload->out, unload->err)) {
    co_return std::unexpected(launchctl_failure("bootout", *unload));
  }

  const auto deadline = Clock::now() + kForgetLimit;
  for (;;) {
    const auto now = Clock::now();
    if (now >= deadline) {
      co_return std::unexpected(
          LaunchdError::timed_out("launchctl still reports com.zedeviv.service as loaded"));
    }
    const auto remaining = deadline - now;
    process::Command print_command = launchctl_command({"print", target});
    std::string print_name = "print";
    auto print = co_await launchctl_output_with_timeout(std::move(print_command), remaining,
                                                        std::move(print_name));
    if (!print) co_return std::unexpected(std::move(print.error()));
    if (print->status.success()) {
      // Still known to launchd: ask again shortly, never past the deadline.
      const auto left = deadline - Clock::now();
      const Clock::duration pause =
          std::max(Clock::duration::zero(), std::min<Clock::duration>(kForgetPollInterval, left));
      co_await async::sleep(pause);
      continue;
    }
    if (launchctl_job_absent(print->out, print->err)) break;
    co_return std::unexpected(launchctl_failure("print", *print));
  }

  const std::filesystem::path plist = paths::system(paths::kLaunchDaemonPlist);
  auto remove = [plist]() -> LaunchdResult<void> {
    if (::unlink(plist.c_str()) != 0 && errno != ENOENT) return std::unexpected(os_error(errno));
    return {};
  };
  auto removed = co_await async::run_blocking(remove);
  if (!removed) co_return std::unexpected(LaunchdError::other(removed.error().to_string()));
  co_return std::move(*removed);
}

LaunchdResult<std::filesystem::path> current_executable() {
  auto exe = pelm_base::process::running_executable_resolved();
  if (!exe) return std::unexpected(os_error(exe.error().code()));
  return std::move(*exe);
}

LaunchdResult<void> check_service_executable(const std::filesystem::path& executable) {
  struct stat st {};
  if (::lstat(executable.c_str(), &st) != 0) return std::unexpected(os_error(errno));
  const bool safe_file = S_ISREG(st.st_mode) && st.st_uid == 0 &&
                         (st.st_mode & (S_IWGRP | S_IWOTH)) == 0 &&
                         (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0;
  if (!safe_file) {
    return std::unexpected(
        LaunchdError::other("unsafe service executable: " + executable.string()));
  }
  std::filesystem::path dir = executable.parent_path();
  while (!dir.empty()) {
    if (::lstat(dir.c_str(), &st) != 0) return std::unexpected(os_error(errno));
    const bool safe_dir =
        S_ISDIR(st.st_mode) && st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
    if (!safe_dir) {
      platform::macos_launchd::explain_unsafe_executable_directory(dir);
      return std::unexpected(LaunchdError::other("unsafe service directory: " + dir.string()));
    }
    if (dir == dir.root_path()) break;
    dir = dir.parent_path();
  }
  return {};
}

LaunchdResult<void> write_service_plist(const std::filesystem::path& path, std::string_view data) {
  // A Linux host has no launchd directory of its own until the first job is
  // installed; create it as the platform ships it (root-owned, 0755).
  if (::geteuid() == 0 && !path.parent_path().empty()) {
    if (auto made = pelm_base::fs::create_directories(path.parent_path(), 0755); !made) {
      return std::unexpected(LaunchdError::os(made.error().to_string()));
    }
  }
  pelm_base::fs::AtomicWriteOptions options;
  options.mode = kServicePlistMode;
  if (::geteuid() == 0) {
    options.owner = 0;
    options.group = 0;
  }
  if (auto ok = pelm_base::fs::write_atomic(path, data, options); !ok) {
    return std::unexpected(LaunchdError::os(ok.error().to_string()));
  }
  return {};
}

std::string systemd_unit_text(const std::filesystem::path& launchctl,
                              const std::filesystem::path& plist) {
  const std::string tool = unit_argument(text::to_utf8_lossy(launchctl.native()));
  const std::string job = unit_argument(text::to_utf8_lossy(plist.native()));
  const std::string target(kServiceTarget);
  std::string out;
  out += "[Unit]\n";
  out += "Description=ZedeVIV machine service (launchd job com.zedeviv.service)\n";
  out += "Wants=network-online.target\n";
  out += "After=network-online.target systemd-logind.service\n";
  out += "\n[Service]\n";
  out += "Type=oneshot\n";
  out += "RemainAfterExit=yes\n";
  out += "ExecStartPre=-" + tool + " bootout " + target + "\n";
  out += "ExecStart=" + tool + " bootstrap " + std::string(kLaunchctlDomain) + " " + job + "\n";
  out += "ExecStop=-" + tool + " bootout " + target + "\n";
  out += "\n[Install]\n";
  out += "WantedBy=multi-user.target\n";
  return out;
}

namespace {

namespace systemd = linux_host::systemd;

async::Task<LaunchdResult<void>> run_systemctl(std::vector<std::string> args,
                                               std::string operation) {
  process::Command command = systemd::systemctl_command(std::move(args));
  auto out = co_await process::run_async(std::move(command));
  if (!out) co_return std::unexpected(LaunchdError::os(out.error().to_string()));
  if (!out->status.success()) {
    const std::string err = text::to_utf8_lossy(out->err);
    co_return std::unexpected(LaunchdError::other(
        "systemctl " + operation + " failed: " + std::string(text::trim_unicode_whitespace(err))));
  }
  co_return LaunchdResult<void>{};
}

}  // namespace

namespace {

bool regular_file(const std::filesystem::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Whether the file holds exactly `text` (an unreadable file does not).
bool holds(const std::filesystem::path& path, std::string_view text) {
  auto read = pelm_base::fs::read_file(path, text.size() + 1);
  return read && std::string_view(*read) == text;
}

std::string our_unit_text() {
  return systemd_unit_text(paths::tool(paths::kLaunchctl),
                           paths::system(paths::kLaunchDaemonPlist));
}

}  // namespace

async::Task<LaunchdResult<void>> install_systemd_unit() {
  const std::string body = our_unit_text();
  auto write = [body]() -> LaunchdResult<void> {
    // The package (or `cmake --install`) ships the unit: that one is
    // enabled, and a copy that an earlier install wrote into the
    // administrator's folder, which would hide it, goes. Without a shipped
    // unit (a bundle put in place by hand) the unit is written there.
    const std::filesystem::path ours = systemd::unit_file(kSystemdUnitName);
    if (regular_file(systemd::vendor_unit_file(kSystemdUnitName))) {
      if (holds(ours, body) && ::unlink(ours.c_str()) != 0 && errno != ENOENT) {
        return std::unexpected(os_error(errno));
      }
      return {};
    }
    if (auto ok = systemd::write_unit_file(kSystemdUnitName, body, kSystemdUnitMode); !ok) {
      return std::unexpected(LaunchdError::os(ok.error().to_string()));
    }
    return {};
  };
  auto written = co_await async::run_blocking(write);
  if (!written) co_return std::unexpected(LaunchdError::other(written.error().to_string()));
  if (!*written) co_return std::move(*written);
  std::vector<std::string> args{"enable", std::string(kSystemdUnitName)};
  std::string operation = "enable";
  auto enabled = co_await run_systemctl(std::move(args), std::move(operation));
  co_return enabled;
}

async::Task<LaunchdResult<void>> remove_systemd_unit() {
  const std::filesystem::path unit = systemd::unit_file(kSystemdUnitName);
  const bool shipped = regular_file(systemd::vendor_unit_file(kSystemdUnitName));
  struct stat st {};
  const bool written = ::lstat(unit.c_str(), &st) == 0;
  if (!shipped && !written) co_return LaunchdResult<void>{};
  std::vector<std::string> args{"disable", std::string(kSystemdUnitName)};
  std::string operation = "disable";
  auto disabled = co_await run_systemctl(std::move(args), std::move(operation));
  if (!disabled) co_return disabled;
  // The shipped unit is the package's to remove; beside it only a copy of
  // ours is taken away (the administrator may have put one of their own).
  if (written && (!shipped || holds(unit, our_unit_text())) && ::unlink(unit.c_str()) != 0 &&
      errno != ENOENT) {
    co_return std::unexpected(os_error(errno));
  }
  co_return LaunchdResult<void>{};
}

}  // namespace pelm_service::install::macos
