// Labels, accounts, launch rules and job files of launchd jobs.
#include "pelm-service/src/platform/macos_launchd.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <vector>

#include "pelm-base/src/fs/fd.hpp"
#include "pelm-base/src/text/utf8.hpp"

namespace pelm_service::platform::macos_launchd {

namespace {

using pelm_base::text::to_utf8_lossy;

constexpr std::string_view kBundleIdentifier = "com.zedeviv.ZedeVIV";
constexpr std::string_view kJobPath = "/usr/bin:/bin:/usr/sbin:/sbin";
constexpr std::size_t kMaxIdentifier = 64;

int errno_of(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::invalid_input:
      return EINVAL;
    case ErrorKind::invalid_data:
      return EBADMSG;
    case ErrorKind::permission_denied:
      return EACCES;
    case ErrorKind::not_found:
      return ENOENT;
    case ErrorKind::timed_out:
      return ETIMEDOUT;
    case ErrorKind::unsupported:
      return ENOTSUP;
    case ErrorKind::other:
      return 0;
  }
  return 0;
}

bool identifier_valid(std::string_view id) {
  if (id.empty() || id.size() > kMaxIdentifier) return false;
  for (const char c : id) {
    const bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::string without_dashes(std::string_view id) {
  std::string out;
  out.reserve(id.size());
  for (const char c : id) {
    if (c != '-') out.push_back(c);
  }
  return out;
}

std::string build_label(std::string_view prefix, std::uint32_t uid, std::string_view separator,
                        std::string_view id) {
  std::string label(prefix);
  label += std::to_string(uid);
  label += separator;
  label += without_dashes(id);
  return label;
}

std::string upper_hex(std::uint32_t value) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%X", value);
  return buf;
}

// One "<key>K</key><string>V</string>" line.
void string_line(std::string& out, std::string_view key, std::string_view value) {
  out += "<key>";
  out += key;
  out += "</key><string>";
  out += value;
  out += "</string>\n";
}

// The text both job files share, around their program arguments and
// session type.
std::string render_plist(std::string_view label, const std::vector<std::string>& arguments,
                         std::string_view session_type, const Account& account,
                         std::uint32_t encoding_uid) {
  const std::string home = xml_escape(account.home);
  const std::string name = xml_escape(account.name);
  std::string out;
  out.reserve(2048);
  out += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  out +=
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
      "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n";
  out += "<plist version=\"1.0\">\n";
  out += "<dict>\n";
  string_line(out, "Label", xml_escape(label));
  out += "<key>AssociatedBundleIdentifiers</key>\n";
  out += "<array><string>";
  out += kBundleIdentifier;
  out += "</string></array>\n";
  out += "<key>ProgramArguments</key>\n";
  out += "  <array>\n";
  for (const std::string& a : arguments) {
    out += "    <string>";
    out += xml_escape(a);
    out += "</string>\n";
  }
  out += "  </array>\n";
  string_line(out, "LimitLoadToSessionType", session_type);
  out += "<key>RunAtLoad</key><true/>\n";
  string_line(out, "ProcessType", "Interactive");
  out += "<key>ThrottleInterval</key><integer>1</integer>\n";
  string_line(out, "WorkingDirectory", home);
  out += "<key>EnvironmentVariables</key>\n";
  out += "  <dict>\n";
  string_line(out, "HOME", home);
  string_line(out, "LOGNAME", name);
  string_line(out, "PATH", kJobPath);
  string_line(out, "USER", name);
  string_line(out, "__CF_USER_TEXT_ENCODING", "0x" + upper_hex(encoding_uid) + ":0:0");
  out += "</dict>\n";
  out += "</dict>\n";
  out += "</plist>\n";
  return out;
}

bool home_absolute(const Account& account) {
  return !account.home.empty() && account.home.front() == '/';
}

bool any_nul(const std::vector<std::string>& args) {
  for (const std::string& a : args) {
    if (a.find('\0') != std::string::npos) return true;
  }
  return false;
}

OsError nul_in_path() {
  return make_error(ErrorKind::invalid_input, "file name contained an unexpected NUL byte");
}

bool has_nul(const std::filesystem::path& p) { return p.native().find('\0') != std::string::npos; }

// Renames without ever replacing `to`. File systems without the no-replace
// rename get a link and an unlink, which cannot replace either.
int rename_exclusive(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return -1;
  if (::link(from.c_str(), to.c_str()) != 0) return -1;
  ::unlink(from.c_str());
  return 0;
}

}  // namespace

OsError make_error(ErrorKind kind, std::string text) {
  return OsError::custom(errno_of(kind), std::move(text));
}

ErrorKind kind_of(const OsError& error) {
  switch (error.code()) {
    case EINVAL:
      return ErrorKind::invalid_input;
    case EBADMSG:
      return ErrorKind::invalid_data;
    case EACCES:
    case EPERM:
      return ErrorKind::permission_denied;
    case ENOENT:
      return ErrorKind::not_found;
    case ETIMEDOUT:
      return ErrorKind::timed_out;
    case ENOTSUP:
      return ErrorKind::unsupported;
    default:
      return ErrorKind::other;
  }
}

OsError integer_conversion_error() {
  return make_error(ErrorKind::invalid_input, "out of range integral type conversion attempted");
}

std::expected<std::string, OsError> launch_agent_label(std::uint32_t uid,
                                                       std::string_view agent_instance_id) {
  if (!identifier_valid(agent_instance_id)) {
    return std::unexpected(make_error(ErrorKind::invalid_input, "invalid macOS Agent instance id"));
  }
  return build_label(kAgentLabelPrefix, uid, ".i", agent_instance_id);
}

std::expected<std::string, OsError> worker_label(std::uint32_t uid, std::string_view task_id) {
  if (!identifier_valid(task_id)) {
    return std::unexpected(make_error(ErrorKind::invalid_input, "invalid RMM worker task id"));
  }
  return build_label(kWorkerLabelPrefix, uid, ".t", task_id);
}

std::filesystem::path job_file_path(const std::filesystem::path& runtime_dir,
                                    std::string_view label) {
  return runtime_dir / (std::string(label) + ".plist");
}

std::expected<Account, OsError> account_for_uid(std::uint32_t uid) {
  std::vector<char> buf(16384, '\0');
  passwd pw{};
  passwd* found = nullptr;
  const int rc = ::getpwuid_r(static_cast<uid_t>(uid), &pw, buf.data(), buf.size(), &found);
  if (rc != 0) return std::unexpected(OsError::from_errno(rc));
  if (found == nullptr || pw.pw_name == nullptr || pw.pw_dir == nullptr) {
    return std::unexpected(make_error(ErrorKind::not_found,
                                      "macOS account " + std::to_string(uid) + " does not exist"));
  }
  return Account{to_utf8_lossy(pw.pw_name), to_utf8_lossy(pw.pw_dir)};
}

std::expected<std::uint32_t, OsError> launch_uid(const state::AgentReservation& request) {
  if (request.login_window) {
    if (request.target_uid != std::optional<std::uint32_t>(0)) {
      return std::unexpected(make_error(ErrorKind::permission_denied,
                                        "macOS LoginWindow Agent reservation must use root uid"));
    }
    return 0u;
  }
  if (!request.target_uid) {
    return std::unexpected(make_error(ErrorKind::invalid_input, "macOS target has no user uid"));
  }
  if (*request.target_uid == 0) {
    return std::unexpected(make_error(ErrorKind::permission_denied,
                                      "macOS Aqua Agent reservation cannot use root uid"));
  }
  return *request.target_uid;
}

std::expected<void, OsError> validate_launch_role(const state::AgentReservation& request) {
  const std::string_view role = request.role.as_str();
  if (role == "rc") return {};
  if (role == "launcher" || role == "permissions") {
    if (!request.login_window && request.target_uid && *request.target_uid >= 500) return {};
    return std::unexpected(make_error(ErrorKind::permission_denied,
                                      "permissions and launcher UI require a regular macOS Aqua "
                                      "user"));
  }
  if (role == "registration") {
    if (!request.login_window) return {};
    return std::unexpected(make_error(ErrorKind::permission_denied,
                                      "registration UI cannot run in the macOS LoginWindow "
                                      "session"));
  }
  return std::unexpected(make_error(ErrorKind::unsupported, "unsupported macOS Agent role"));
}

std::expected<void, OsError> LaunchPolicy::check_launch_target(std::uint32_t target_uid,
                                                               bool login_window) const {
  if (uid == 0) return {};
  if (login_window) {
    return std::unexpected(
        make_error(ErrorKind::permission_denied, "user mode cannot load LoginWindow agents"));
  }
  if (target_uid != uid) {
    return std::unexpected(make_error(ErrorKind::permission_denied,
                                      "user mode only bootstraps into its own GUI domain"));
  }
  return {};
}

std::expected<void, OsError> LaunchPolicy::check_launcher_identity(std::string_view kind) const {
  return check_launcher_identity(kind, static_cast<std::uint32_t>(::geteuid()));
}

std::expected<void, OsError> LaunchPolicy::check_launcher_identity(
    std::string_view kind, std::uint32_t effective_uid) const {
  if (effective_uid == uid) return {};
  return std::unexpected(
      make_error(ErrorKind::permission_denied, std::string(kind) + " must be launched by the " +
                                                   (uid == 0 ? "root" : "user-mode") + " service"));
}

std::string xml_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

std::expected<std::string, OsError> launch_agent_plist(std::string_view label,
                                                       const std::filesystem::path& executable,
                                                       std::string_view endpoint,
                                                       const state::AgentReservation& request,
                                                       const Account& account) {
  return launch_agent_plist(label, executable, endpoint, request, account, Clock::now());
}

std::expected<std::string, OsError> launch_agent_plist(
    std::string_view label, const std::filesystem::path& executable, std::string_view endpoint,
    const state::AgentReservation& request, const Account& account, Clock::time_point now) {
  if (!home_absolute(account)) {
    return std::unexpected(
        make_error(ErrorKind::invalid_input, "macOS Agent home directory must be absolute"));
  }
  long long bootstrap_ms = 1;
  if (request.deadline > now) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(request.deadline - now);
    bootstrap_ms = std::max<long long>(left.count(), 1);
  }
  const std::vector<std::string> args{
      to_utf8_lossy(executable.native()),
      "agent",
      "--service-endpoint=" + std::string(endpoint),
      "--agent-instance-id=" + request.agent_instance_id,
      "--os-session-id=" + request.os_session_id,
      "--os-session-generation=" + request.os_session_generation,
      "--role=" + std::string(request.role.as_str()),
      "--service-bootstrap-timeout-ms=" + std::to_string(bootstrap_ms),
  };
  if (any_nul(args)) {
    return std::unexpected(
        make_error(ErrorKind::invalid_input, "macOS Agent launch argument contains NUL"));
  }
  return render_plist(label, args, request.login_window ? "LoginWindow" : "Aqua", account,
                      request.target_uid.value_or(0));
}

std::expected<std::string, OsError> worker_plist(std::string_view label,
                                                 const WorkerLaunchRequest& request,
                                                 const Account& account, std::uint32_t uid) {
  if (!home_absolute(account)) {
    return std::unexpected(
        make_error(ErrorKind::invalid_input, "macOS worker home directory must be absolute"));
  }
  const std::vector<std::string> args{
      to_utf8_lossy(request.executable.native()),
      "worker",
      "--service-endpoint=" + request.endpoint,
      "--task-id=" + request.task_id,
  };
  if (any_nul(args)) {
    return std::unexpected(
        make_error(ErrorKind::invalid_input, "macOS worker launch argument contains NUL"));
  }
  return render_plist(label, args, "Aqua", account, uid);
}

std::expected<void, OsError> write_private_file(const std::filesystem::path& path,
                                                std::string_view contents) {
  if (!path.has_parent_path()) {
    return std::unexpected(make_error(ErrorKind::other, "launchd job file has no parent"));
  }
  const std::string name = path.filename().native();
  if (!pelm_base::text::is_valid_utf8(name)) {
    return std::unexpected(make_error(ErrorKind::other, "launchd job file has no UTF-8 name"));
  }
  constexpr std::string_view kSuffix = ".plist";
  if (!name.ends_with(kSuffix)) {
    return std::unexpected(make_error(ErrorKind::other, "launchd job file has an invalid suffix"));
  }
  if (has_nul(path)) return std::unexpected(nul_in_path());
  const std::filesystem::path parent = path.parent_path();
  const std::filesystem::path tmp =
      parent / (name.substr(0, name.size() - kSuffix.size()) + ".plist.tmp");

  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(OsError::last());

  std::optional<OsError> failure;
  bool closed = false;
  if (::fchmod(fd, 0600) != 0) failure = OsError::last();
  if (!failure) {
    if (auto wrote = pelm_base::fs::write_all(fd, contents); !wrote) failure = wrote.error();
  }
  if (!failure) {
    if (auto synced = pelm_base::fs::sync_fd(fd); !synced) failure = synced.error();
  }
  if (!failure) {
    closed = true;
    if (::close(fd) != 0) failure = OsError::last();
  }
  if (!failure && rename_exclusive(tmp, path) != 0) failure = OsError::last();
  if (failure) {
    if (!closed) ::close(fd);
    ::unlink(tmp.c_str());
    return std::unexpected(*failure);
  }
  return sync_directory(parent);
}

std::expected<void, OsError> sync_directory(const std::filesystem::path& path) {
  if (has_nul(path)) return std::unexpected(nul_in_path());
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(OsError::last());
  if (auto synced = pelm_base::fs::sync_fd(fd); !synced) {
    ::close(fd);
    return std::unexpected(synced.error());
  }
  ::close(fd);
  return {};
}

}  // namespace pelm_service::platform::macos_launchd
