// The stale-job clean-up of the launch directory.
#include "pelm-service/src/platform/macos_launchd_stale.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <system_error>

#include "pelm-base/src/async/task.hpp"
#include "pelm-base/src/log/log.hpp"
#include "pelm-base/src/text/utf8.hpp"
#include "pelm-service/src/platform/macos_launchd_agent.hpp"

namespace pelm_service::platform::macos_launchd {

namespace {

namespace async = pelm_base::async;
namespace log = pelm_base::log;

constexpr std::string_view kPlistSuffix = ".plist";
constexpr std::string_view kTmpSuffix = ".tmp";

OsError join_error(const async::JoinError& e) {
  return make_error(ErrorKind::other, e.to_string());
}

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

std::optional<std::uint32_t> parse_uid(std::string_view s) {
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

// (uid, label, id part) of "<prefix><uid><separator><hex>.plist".
struct ParsedName {
  std::uint32_t uid;
  std::string label;
  std::string id;
};

std::optional<ParsedName> parse_job_name(std::string_view name, std::string_view prefix,
                                         std::string_view separator) {
  if (!name.ends_with(kPlistSuffix)) return std::nullopt;
  const std::string_view stem = name.substr(0, name.size() - kPlistSuffix.size());
  if (!stem.starts_with(prefix)) return std::nullopt;
  const std::string_view rest = stem.substr(prefix.size());
  const std::size_t at = rest.find(separator);
  if (at == std::string_view::npos) return std::nullopt;
  const std::string_view id = rest.substr(at + separator.size());
  if (id.empty()) return std::nullopt;
  for (const char c : id) {
    if (!is_hex(c)) return std::nullopt;
  }
  const auto uid = parse_uid(rest.substr(0, at));
  if (!uid) return std::nullopt;
  return ParsedName{*uid, std::string(stem), std::string(id)};
}

// A job file or temporary file the clean-up may trust: a regular file (not
// a link) of mode 0600 owned by root or the policy uid.
bool safe_file(const struct stat& st, std::uint32_t policy_uid) {
  return S_ISREG(st.st_mode) && (st.st_mode & 07777) == 0600 &&
         (st.st_uid == 0 || st.st_uid == policy_uid);
}

std::expected<struct stat, OsError> lstat_blocking(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::unexpected(OsError::last());
  return st;
}

std::expected<void, OsError> unlink_blocking(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return std::unexpected(OsError::last());
  return {};
}

// The directory's entry names, in the order the directory gives them.
std::expected<std::vector<std::string>, OsError> list_directory(const std::filesystem::path& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return std::unexpected(OsError::last());
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(d);
    if (e == nullptr) {
      if (errno != 0) {
        const OsError err = OsError::last();
        ::closedir(d);
        return std::unexpected(err);
      }
      break;
    }
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    names.emplace_back(name);
  }
  ::closedir(d);
  return names;
}

std::expected<void, OsError> prepare_directory(const std::filesystem::path& dir,
                                               std::uint32_t policy_uid) {
  if (!dir.has_parent_path() || dir.parent_path() == dir) {
    return std::unexpected(make_error(ErrorKind::other, "launchd runtime directory has no parent"));
  }
  const std::filesystem::path parent = dir.parent_path();
  std::error_code ec;
  std::filesystem::create_directories(parent, ec);
  if (ec) return std::unexpected(OsError::from_error_code(ec));
  if (auto ok = validate_secure_directory(parent, policy_uid); !ok) return ok;
  std::filesystem::create_directories(dir, ec);
  if (ec) return std::unexpected(OsError::from_error_code(ec));
  // Closed to everyone else. The mode is set through the directory itself,
  // never through a link in its place (which the check below refuses).
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) {
    const int rc = ::fchmod(fd, 0700);
    const int err = errno;
    ::close(fd);
    if (rc != 0) return std::unexpected(OsError::from_errno(err));
  } else if (errno != ELOOP && errno != ENOTDIR) {
    return std::unexpected(OsError::last());
  }
  return validate_secure_directory(dir, policy_uid);
}

// Whether launchd's answer to a stale job's removal means the job is no
// longer loaded: removed, reported absent, or its user's domain gone (a
// gui domain confirmed gone by a print of the job).
Task<std::expected<bool, OsError>> removal_accepted(std::uint32_t uid, const std::string& label,
                                                    const LaunchctlOutput& removal,
                                                    bool domain_unavailable) {
  if (removal.status.success() || (!removal.status.success() && launchctl_job_absent(removal))) {
    co_return true;
  }
  if (!domain_unavailable) co_return false;
  if (uid == 0) co_return true;
  std::vector<std::string> args{"print", "gui/" + std::to_string(uid) + "/" + label};
  auto check = co_await launchctl_with_timeout(std::move(args), kLaunchctlLimit);
  if (!check) co_return std::unexpected(check.error());
  if (check->status.success()) co_return false;
  if (launchctl_job_absent(*check) || launchctl_domain_unavailable(*check)) co_return true;
  co_return std::unexpected(launchctl_error("print", *check));
}

// A worker's marker goes only once launchd no longer has the job; otherwise
// it stays for the next run.
Task<std::expected<void, OsError>> clean_stale_worker(const std::filesystem::path& path,
                                                      std::uint32_t uid, std::string label) {
  std::vector<std::string> args{"bootout", "gui/" + std::to_string(uid) + "/" + label};
  auto run = co_await launchctl_with_timeout(std::move(args), kLaunchctlLimit);
  if (!run) {
    PELM_WARN(kLogTarget, "launchctl bootout of a stale RMM worker failed", {"label", label},
              {"error", log::display(run.error())});
    co_return std::expected<void, OsError>{};
  }
  const bool domain_gone = launchctl_domain_unavailable(*run);
  auto accepted = co_await removal_accepted(uid, label, *run, domain_gone);
  if (!accepted || !*accepted) {
    const OsError e = accepted ? launchctl_error("bootout", *run) : accepted.error();
    PELM_WARN(kLogTarget, "stale RMM worker job could not be booted out; keeping its marker",
              {"label", label}, {"error", log::display(e)});
    co_return std::expected<void, OsError>{};
  }
  auto remove = [path] { return unlink_blocking(path); };
  auto removed = co_await async::run_blocking(remove);
  if (!removed) co_return std::unexpected(join_error(removed.error()));
  co_return *removed;
}

Task<std::expected<void, OsError>> clean_stale_agent(const LaunchdAgentManager& manager,
                                                     const std::filesystem::path& path,
                                                     std::uint32_t uid, std::string label) {
  auto stat_job = [path] { return lstat_blocking(path); };
  auto st = co_await async::run_blocking(stat_job);
  if (!st) co_return std::unexpected(join_error(st.error()));
  if (!*st) co_return std::unexpected(st->error());
  if (!safe_file(**st, manager.policy.uid)) {
    PELM_WARN(kLogTarget, "ignored unsafe stale launchd job file", {"path", path});
    co_return std::expected<void, OsError>{};
  }

  std::vector<std::string> args;
  std::string_view command;
  if (uid != 0) {
    args = {"bootout", "gui/" + std::to_string(uid) + "/" + label};
    command = "bootout";
  } else {
    args = {"unload", "-S", "LoginWindow", path.string()};
    command = "unload -S LoginWindow";
  }
  auto run = co_await launchctl_with_timeout(std::move(args), kLaunchctlLimit);
  if (!run) co_return std::unexpected(run.error());
  if (!run->status.success() && launchctl_job_absent(*run)) {
    PELM_WARN(kLogTarget, "stale launchd job was already absent; verifying exact Agent process",
              {"path", path}, {"error", log::display(launchctl_error(command, *run))});
  }
  const bool domain_gone = launchctl_domain_unavailable(*run);
  auto accepted = co_await removal_accepted(uid, label, *run, domain_gone);
  if (!accepted) co_return std::unexpected(accepted.error());
  if (!*accepted) co_return std::unexpected(launchctl_error(command, *run));

  const auto id = stale_agent_instance_id(uid, label);
  if (!id) {
    co_return std::unexpected(make_error(ErrorKind::invalid_data,
                                         "stale launchd label has no canonical Agent instance id"));
  }
  auto scan = [exe = manager.executable, id = *id, uid] {
    return find_agent_process(exe, id, uid);
  };
  auto found = co_await async::run_blocking(scan);
  if (!found) co_return std::unexpected(join_error(found.error()));
  if (!*found) co_return std::unexpected(found->error());
  if (**found) {
    co_return std::unexpected(make_error(ErrorKind::other,
                                         "stale launchd job still has exact Agent "
                                         "process " +
                                             std::to_string(***found) +
                                             "; recovery marker preserved"));
  }
  if (domain_gone) {
    PELM_WARN(kLogTarget,
              "stale launchd domain and exact Agent process are absent; removing recovery marker",
              {"path", path});
  }
  auto remove = [path] { return unlink_blocking(path); };
  auto removed = co_await async::run_blocking(remove);
  if (!removed) co_return std::unexpected(join_error(removed.error()));
  co_return *removed;
}

}  // namespace

std::optional<std::pair<std::uint32_t, std::string>> stale_job_identity(std::string_view name) {
  auto parsed = parse_job_name(name, kAgentLabelPrefix, ".i");
  if (!parsed) return std::nullopt;
  return std::make_pair(parsed->uid, std::move(parsed->label));
}

std::optional<std::pair<std::uint32_t, std::string>> stale_worker_identity(std::string_view name) {
  auto parsed = parse_job_name(name, kWorkerLabelPrefix, ".t");
  if (!parsed) return std::nullopt;
  return std::make_pair(parsed->uid, std::move(parsed->label));
}

std::optional<std::string> stale_agent_instance_id(std::uint32_t uid, std::string_view label) {
  if (!label.starts_with(kAgentLabelPrefix)) return std::nullopt;
  const std::string_view rest = label.substr(kAgentLabelPrefix.size());
  const std::size_t at = rest.find(".i");
  if (at == std::string_view::npos) return std::nullopt;
  const std::string_view hex = rest.substr(at + 2);
  if (hex.size() != 32) return std::nullopt;
  for (const char c : hex) {
    if (!is_hex(c)) return std::nullopt;
  }
  std::string id;
  id.reserve(36);
  id += hex.substr(0, 8);
  id += '-';
  id += hex.substr(8, 4);
  id += '-';
  id += hex.substr(12, 4);
  id += '-';
  id += hex.substr(16, 4);
  id += '-';
  id += hex.substr(20, 12);
  auto rebuilt = launch_agent_label(uid, id);
  if (!rebuilt || *rebuilt != label) return std::nullopt;
  return id;
}

Task<std::expected<void, OsError>> cleanup_stale_launch_agents(const LaunchdAgentManager& manager) {
  const std::filesystem::path dir = manager.runtime_dir;
  const std::uint32_t policy_uid = manager.policy.uid;
  auto prepare = [dir, policy_uid] { return prepare_directory(dir, policy_uid); };
  auto prepared = co_await async::run_blocking(prepare);
  if (!prepared) co_return std::unexpected(join_error(prepared.error()));
  if (!*prepared) co_return std::unexpected(prepared->error());

  auto list = [dir] { return list_directory(dir); };
  auto names = co_await async::run_blocking(list);
  if (!names) co_return std::unexpected(join_error(names.error()));
  if (!*names) co_return std::unexpected(names->error());

  for (const std::string& name : **names) {
    if (!pelm_base::text::is_valid_utf8(name)) continue;
    const std::filesystem::path path = dir / name;
    if (name.ends_with(kTmpSuffix) &&
        stale_job_identity(std::string_view(name).substr(0, name.size() - kTmpSuffix.size()))) {
      auto stat_tmp = [path] { return lstat_blocking(path); };
      auto st = co_await async::run_blocking(stat_tmp);
      if (!st) co_return std::unexpected(join_error(st.error()));
      if (!*st) co_return std::unexpected(st->error());
      if (!safe_file(**st, policy_uid)) {
        PELM_WARN(kLogTarget, "ignored unsafe stale launchd temp file", {"path", path});
        continue;
      }
      auto remove = [path] { return unlink_blocking(path); };
      auto removed = co_await async::run_blocking(remove);
      if (!removed) co_return std::unexpected(join_error(removed.error()));
      if (!*removed) co_return std::unexpected(removed->error());
      continue;
    }
    if (auto worker = stale_worker_identity(name)) {
      auto r = co_await clean_stale_worker(path, worker->first, std::move(worker->second));
      if (!r) co_return std::unexpected(r.error());
      continue;
    }
    if (auto agent = stale_job_identity(name)) {
      auto r = co_await clean_stale_agent(manager, path, agent->first, std::move(agent->second));
      if (!r) co_return std::unexpected(r.error());
      continue;
    }
  }

  auto sync = [dir] { return sync_directory(dir); };
  auto synced = co_await async::run_blocking(sync);
  if (!synced) co_return std::unexpected(join_error(synced.error()));
  co_return *synced;
}

}  // namespace pelm_service::platform::macos_launchd
