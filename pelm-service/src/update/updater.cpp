#include "pelm-service/src/update/updater.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <system_error>
#include <utility>
#include <vector>

#include "pelm-base/src/async/time.hpp"
#include "pelm-base/src/error/os_error.hpp"
#include "pelm-base/src/fs/fd.hpp"
#include "pelm-base/src/fs/fs.hpp"
#include "pelm-base/src/log/log.hpp"
#include "pelm-base/src/paths/paths.hpp"
#include "pelm-base/src/process/executable.hpp"
#include "pelm-base/src/version.hpp"
#include "pelm-service/src/install/macos/bundle.hpp"
#include "pelm-service/src/install/macos/tools.hpp"

namespace pelm_service::update {

namespace async = pelm_base::async;
namespace log = pelm_base::log;
namespace paths = pelm_base::paths;
namespace tools = pelm_service::install::macos;
using pelm_base::error::OsError;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kTarget = "pelm_service::update";
constexpr std::size_t kIntentMaxBytes = 64 * 1024;
constexpr std::chrono::seconds kFirstPause{60};
constexpr std::chrono::seconds kLongestPause{3600};

UpdateError os_error(int errnum) { return UpdateError(OsError::from_errno(errnum).to_string()); }

using pelm_base::fs::Fd;

constexpr std::string_view kMountFolder = "mount";

// The apply lock of the updates directory (see the header): the descriptor
// that holds it, an empty one when another process holds it, or the error.
std::expected<Fd, UpdateError> take_apply_lock(const fs::path& dir) {
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return std::unexpected(os_error(errno));
  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return Fd();
    return std::unexpected(os_error(errno));
  }
  return fd;
}

// The staging copy of the bundle `name` that process `pid` makes beside it.
std::string staging_name(std::string_view name, pid_t pid) {
  return "." + std::string(name) + ".new." + std::to_string(pid);
}

// The process whose staging copy of `name` the entry `entry` is, if it is one.
std::optional<pid_t> staging_owner(std::string_view entry, std::string_view name) {
  const std::string prefix = "." + std::string(name) + ".new.";
  if (!entry.starts_with(prefix)) return std::nullopt;
  const std::string_view digits = entry.substr(prefix.size());
  pid_t pid = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || pid <= 0) {
    return std::nullopt;
  }
  return pid;
}

// Whether process `pid` still runs (one of another user counts).
bool process_runs(pid_t pid) { return ::kill(pid, 0) == 0 || errno == EPERM; }

// The staging copies beside `bundle` whose processes are gone.
std::vector<fs::path> abandoned_staging_copies(const fs::path& bundle) {
  std::vector<fs::path> out;
  const std::string name = bundle.filename().string();
  std::error_code ec;
  for (fs::directory_iterator it(bundle.parent_path(), ec), end; !ec && it != end;
       it.increment(ec)) {
    const auto owner = staging_owner(it->path().filename().string(), name);
    if (owner && *owner != ::getpid() && !process_runs(*owner)) out.push_back(it->path());
  }
  return out;
}

// Whether the mount point holds anything (an image still attached).
bool holds_an_image(const fs::path& mount) {
  std::error_code ec;
  const auto st = fs::symlink_status(mount, ec);
  if (ec || !fs::is_directory(st)) return false;
  return !fs::is_empty(mount, ec) && !ec;
}

std::string hex(const unsigned char* data, unsigned len) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned i = 0; i < len; ++i) {
    out.push_back(kDigits[data[i] >> 4]);
    out.push_back(kDigits[data[i] & 0xf]);
  }
  return out;
}

// The partial file of one download attempt and the digest of what went in.
class PartialFile {
 public:
  explicit PartialFile(fs::path path) : path_(std::move(path)), ctx_(EVP_MD_CTX_new()) {
    if (ctx_ != nullptr) EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr);
  }
  ~PartialFile() {
    if (fd_ >= 0) ::close(fd_);
    EVP_MD_CTX_free(ctx_);
  }
  PartialFile(const PartialFile&) = delete;
  PartialFile& operator=(const PartialFile&) = delete;

  std::expected<void, std::string> write(std::string_view chunk) {
    if (auto opened = open(); !opened) return opened;
    if (EVP_DigestUpdate(ctx_, chunk.data(), chunk.size()) != 1)
      return std::unexpected("SHA-256 failed");
    while (!chunk.empty()) {
      const ssize_t n = ::write(fd_, chunk.data(), chunk.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(OsError::last().to_string());
      }
      chunk.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
  }

  // Flushes and closes the file; gives the digest in lower-case hex.
  std::expected<std::string, std::string> finish() {
    if (auto opened = open(); !opened) return std::unexpected(opened.error());
    if (auto synced = pelm_base::fs::sync_fd(fd_); !synced) {
      return std::unexpected(synced.error().to_string());
    }
    const int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0) return std::unexpected(OsError::last().to_string());
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    if (EVP_DigestFinal_ex(ctx_, md, &len) != 1) return std::unexpected("SHA-256 failed");
    return hex(md, len);
  }

  void discard() {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
    ::unlink(path_.c_str());
  }

 private:
  std::expected<void, std::string> open() {
    if (ctx_ == nullptr) return std::unexpected("SHA-256 is not available");
    if (fd_ >= 0) return {};
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd_ < 0) return std::unexpected(OsError::last().to_string());
    return {};
  }

  fs::path path_;
  EVP_MD_CTX* ctx_;
  int fd_ = -1;
};

// Whether `bundle` is a real directory holding a real regular executable.
bool holds_bundle(const fs::path& bundle) {
  struct stat st {};
  if (::lstat(bundle.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  const fs::path exe = bundle / tools::kBundleExecutable;
  return ::lstat(exe.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::uint64_t unix_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

template <class F>
Task<UpdateResult<void>> blocking(F& job) {
  auto r = co_await async::run_blocking(job);
  if (!r) co_return std::unexpected(UpdateError("background task failed"));
  co_return std::move(*r);
}

UpdateResult<void> from_install(const std::expected<void, install::InstallError>& r) {
  if (!r) return std::unexpected(UpdateError(r.error().to_string()));
  return {};
}

Task<void> run_download(std::shared_ptr<Updater> self, UpdateOffer offer) {
  co_await self->download_until_ready(std::move(offer));
}

}  // namespace

UpdateResult<fs::path> running_target() {
  auto exe = pelm_base::process::running_executable_resolved();
  if (!exe) return std::unexpected(UpdateError(exe.error().to_string()));
  const fs::path canonical = std::move(*exe);
  auto bundle = tools::bundle_of(canonical);
  if (!bundle) {
    return std::unexpected(UpdateError("ZedeVIV is not running from its application bundle"));
  }
  return *bundle;
}

fs::path previous_of(const fs::path& bundle) {
  return bundle.parent_path() / (bundle.filename().string() + ".old");
}

std::chrono::seconds Updater::retry_pause(unsigned failed) {
  std::chrono::seconds pause = kFirstPause;
  for (unsigned i = 1; i < failed && pause < kLongestPause; ++i) pause *= 2;
  return std::min(pause, kLongestPause);
}

Updater::Updater(fs::path updates_dir, Fetcher fetcher, Options options)
    : updates_dir_(std::move(updates_dir)),
      fetcher_(std::move(fetcher)),
      options_(std::move(options)) {}

UpdateResult<std::shared_ptr<Updater>> Updater::create(const fs::path& config_path,
                                                       std::chrono::milliseconds connect_timeout) {
  return create(config_path, connect_timeout, Options{});
}

UpdateResult<std::shared_ptr<Updater>> Updater::create(const fs::path& config_path,
                                                       std::chrono::milliseconds connect_timeout,
                                                       Options options) {
  fs::path dir = config_path.parent_path();
  if (dir.empty()) dir = ".";
  FetchOptions fetch;
  fetch.connect_timeout = connect_timeout;
  fetch.idle_timeout = options.idle_timeout;
  fetch.user_agent = std::string(pelm_base::kServiceUserAgent);
  auto fetcher = Fetcher::create(std::move(fetch));
  if (!fetcher) return std::unexpected(UpdateError(std::move(fetcher.error())));
  return std::shared_ptr<Updater>(
      new Updater(dir / kUpdatesFolder, std::move(*fetcher), std::move(options)));
}

UpdateResult<fs::path> Updater::bundle_to_update() const {
  if (options_.running_target) return options_.running_target();
  return running_target();
}

Task<void> Updater::offer(UpdateOffer offer) {
  if (!is_newer(offer.version, pelm_base::kVersion)) {
    PELM_INFO(kTarget, "ignoring update offer that is not newer", {"offered", offer.version},
              {"running", pelm_base::kVersion});
    co_return;
  }
  auto state = co_await state_.lock();
  switch (state->phase) {
    case UpdateState::Phase::applying:
    case UpdateState::Phase::in_place:
      PELM_INFO(kTarget, "update already applying", {"offered", offer.version},
                {"applying", state->version});
      co_return;
    case UpdateState::Phase::ready:
    case UpdateState::Phase::downloading:
      if (!is_newer(offer.version, state->version)) {
        PELM_INFO(kTarget, "update offer already held", {"offered", offer.version},
                  {"held", state->version});
        co_return;
      }
      break;
    case UpdateState::Phase::idle:
      break;
  }
  {
    auto task = co_await download_task_.lock();
    if (*task) task->value().abort();
    state->phase = UpdateState::Phase::downloading;
    state->version = offer.version;
    state->package.clear();
    const async::Executor ex = co_await async::current_executor;
    *task = async::spawn(ex, run_download(shared_from_this(), offer));
  }
  PELM_INFO(kTarget, "update offered; downloading", {"version", offer.version}, {"url", offer.url});
}

Task<UpdateResult<fs::path>> Updater::download(UpdateOffer offer) {
  auto mkdir = [dir = updates_dir_]() -> UpdateResult<void> {
    auto made = pelm_base::fs::create_directories(dir);
    if (!made) return std::unexpected(UpdateError(made.error().to_string()));
    return {};
  };
  auto made = co_await blocking(mkdir);
  if (!made) co_return std::unexpected(std::move(made.error()));

  const fs::path final_path = updates_dir_ / package_file_name(offer.url, offer.version);
  fs::path partial_path = final_path;
  partial_path.replace_extension("partial");

  auto partial = std::make_shared<PartialFile>(partial_path);
  ChunkSink sink = [partial](std::string_view chunk) { return partial->write(chunk); };
  auto fetched = co_await fetcher_.get(offer.url, std::move(sink));
  if (!fetched) {
    auto drop = [partial] { partial->discard(); };
    (void)co_await async::run_blocking(drop);
    co_return std::unexpected(UpdateError(std::move(fetched.error())));
  }
  const std::uint64_t bytes = *fetched;

  auto finish = [partial] { return partial->finish(); };
  auto digest = co_await async::run_blocking(finish);
  if (!digest || !*digest) {
    auto drop = [partial] { partial->discard(); };
    (void)co_await async::run_blocking(drop);
    co_return std::unexpected(
        UpdateError(digest ? digest->error() : std::string("background task failed")));
  }
  if (!digest_matches(offer.sha256, **digest)) {
    auto drop = [partial] { partial->discard(); };
    (void)co_await async::run_blocking(drop);
    co_return std::unexpected(UpdateError("checksum mismatch for " + offer.url + ": expected " +
                                          offer.sha256 + ", got " + **digest));
  }
  auto move = [partial_path, final_path]() -> UpdateResult<void> {
    if (::rename(partial_path.c_str(), final_path.c_str()) != 0)
      return std::unexpected(os_error(errno));
    return {};
  };
  auto moved = co_await blocking(move);
  if (!moved) co_return std::unexpected(std::move(moved.error()));
  PELM_INFO(kTarget, "update downloaded and verified", {"version", offer.version}, {"bytes", bytes},
            {"path", log::display(final_path)});
  co_return final_path;
}

Task<void> Updater::download_until_ready(UpdateOffer offer) {
  for (unsigned failed = 1;; ++failed) {
    auto got = co_await download(offer);
    if (got) {
      auto state = co_await state_.lock();
      // A newer offer that took over meanwhile keeps its own state.
      if (state->phase == UpdateState::Phase::downloading && state->version == offer.version) {
        state->phase = UpdateState::Phase::ready;
        state->package = *got;
        PELM_INFO(kTarget, "update ready; waiting for idle", {"version", offer.version});
      }
      co_return;
    }
    const std::chrono::seconds pause = retry_pause(failed);
    PELM_WARN(kTarget, "update download failed", {"version", offer.version},
              {"error", log::display(got.error().to_string())},
              {"retry_secs", static_cast<std::uint64_t>(pause.count())});
    if (options_.pause) {
      auto wait = options_.pause(pause);
      co_await std::move(wait);
    } else {
      co_await async::sleep(pause);
    }
  }
}

Task<UpdateResult<void>> Updater::apply(fs::path package, std::string version) {
  auto mkdir = [dir = updates_dir_]() -> UpdateResult<void> {
    auto made = pelm_base::fs::create_directories(dir);
    if (!made) return std::unexpected(UpdateError(made.error().to_string()));
    return {};
  };
  auto made = co_await blocking(mkdir);
  if (!made) co_return made;
  // Held to the end of the apply: what it leaves when it is killed is then
  // known to be abandoned by whoever gets the lock next.
  auto lock = [dir = updates_dir_] { return take_apply_lock(dir); };
  auto locked = co_await async::run_blocking(lock);
  if (!locked) co_return std::unexpected(UpdateError("background task failed"));
  if (!*locked) co_return std::unexpected(std::move(locked->error()));
  const Fd held = std::move(**locked);
  if (!held) co_return std::unexpected(UpdateError("another update is being put in place"));
  co_await clear_abandoned();

  auto target = bundle_to_update();
  if (!target) co_return std::unexpected(std::move(target.error()));
  const fs::path bundle = *target;
  const std::string name = bundle.filename().string();
  if (name.empty() || name == "." || name == "..") {
    co_return std::unexpected(UpdateError("the running bundle has no name"));
  }
  const fs::path staging = bundle.parent_path() / staging_name(name, ::getpid());
  const fs::path previous = previous_of(bundle);
  const fs::path mount = updates_dir_ / kMountFolder;
  const fs::path intent_path = updates_dir_ / kIntentFile;

  auto mkmount = [mount]() -> UpdateResult<void> {
    auto m = pelm_base::fs::create_directories(mount);
    if (!m) return std::unexpected(UpdateError(m.error().to_string()));
    return {};
  };
  auto mounted_dir = co_await blocking(mkmount);
  if (!mounted_dir) co_return mounted_dir;

  std::vector<std::string> attach_args{"attach",        "-nobrowse",   "-readonly",
                                       "-noautoopen",   "-mountpoint", mount.string(),
                                       package.string()};
  auto rmdir = [mount] { ::rmdir(mount.c_str()); };
  auto attached = co_await tools::run_platform_tool(paths::kHdiutil, std::move(attach_args));
  if (!attached) {
    (void)co_await async::run_blocking(rmdir);
    co_return from_install(attached);
  }

  // Steps between the mount and the detach; the first failure is kept.
  UpdateResult<void> outcome;
  bool intent_written = false;
  const fs::path image_bundle = mount / name;
  auto check = [image_bundle, package]() -> UpdateResult<void> {
    if (!holds_bundle(image_bundle)) {
      return std::unexpected(UpdateError(package.string() + " does not hold the ZedeVIV bundle"));
    }
    return {};
  };
  outcome = co_await blocking(check);
  if (outcome) {
    auto copied = co_await tools::copy_bundle(image_bundle, staging);
    outcome = from_install(copied);
  }
  if (outcome) {
    auto cleared = co_await tools::remove_tree(previous);
    outcome = from_install(cleared);
  }
  if (outcome) {
    // Before the swap: a swapped bundle must never go unreported.
    auto intent_text = write_intent(UpdateIntent{
        .from = std::string(pelm_base::kVersion), .to = version, .started_at = unix_now()});
    if (!intent_text) {
      outcome = std::unexpected(UpdateError(intent_text.error().to_string()));
    } else {
      auto write = [intent_path, text = std::move(*intent_text)]() -> UpdateResult<void> {
        auto w = pelm_base::fs::write_atomic(intent_path, text);
        if (!w) return std::unexpected(UpdateError(w.error().to_string()));
        return {};
      };
      outcome = co_await blocking(write);
      intent_written = outcome.has_value();
    }
  }
  if (outcome) {
    auto swap = [bundle, previous, staging]() -> UpdateResult<void> {
      // One step that no kill can split: the new bundle takes the running
      // bundle's name, and the running bundle the staging name, from which it
      // becomes the previous copy. (A kill in between leaves it as a staging
      // copy of a process that is gone, which the next start clears.)
      if (::renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, bundle.c_str(), RENAME_EXCHANGE) == 0) {
        if (::rename(staging.c_str(), previous.c_str()) != 0) {
          PELM_WARN(kTarget, "the previous version could not be set aside",
                    {"error", log::display(OsError::last().to_string())});
        }
        return {};
      }
      // A file system without the exchange: two renames.
      if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) {
        return std::unexpected(os_error(errno));
      }
      if (::rename(bundle.c_str(), previous.c_str()) != 0) return std::unexpected(os_error(errno));
      if (::rename(staging.c_str(), bundle.c_str()) != 0) {
        const int err = errno;
        (void)::rename(previous.c_str(), bundle.c_str());
        return std::unexpected(os_error(err));
      }
      return {};
    };
    outcome = co_await blocking(swap);
  }
  if (!outcome) {
    (void)co_await tools::remove_tree(staging);
    if (intent_written) {
      auto drop = [intent_path] { ::unlink(intent_path.c_str()); };
      (void)co_await async::run_blocking(drop);
    }
  }

  std::vector<std::string> detach_args{"detach", mount.string(), "-force"};
  auto detached = co_await tools::run_platform_tool(paths::kHdiutil, std::move(detach_args));
  if (!detached) {
    PELM_WARN(kTarget, "the update image could not be detached",
              {"error", log::display(detached.error().to_string())});
  }
  (void)co_await async::run_blocking(rmdir);

  if (!outcome) co_return outcome;
  PELM_INFO(kTarget, "update put in place of the running file", {"version", version},
            {"package", log::display(package)});
  co_return UpdateResult<void>{};
}

Task<void> Updater::clear_interrupted() {
  auto lock = [dir = updates_dir_] { return take_apply_lock(dir); };
  auto locked = co_await async::run_blocking(lock);
  // No updates directory: no update ever got far enough to leave anything.
  if (!locked || !*locked) co_return;
  const Fd held = std::move(**locked);
  if (!held) {
    PELM_DEBUG(kTarget, "an update is being put in place; nothing to clear");
    co_return;
  }
  co_await clear_abandoned();
}

Task<void> Updater::clear_abandoned() {
  const fs::path mount = updates_dir_ / kMountFolder;
  auto look = [mount] { return holds_an_image(mount); };
  auto attached = co_await async::run_blocking(look);
  if (attached && *attached) {
    PELM_INFO(kTarget, "detaching the update image that an interrupted update left",
              {"mount", log::display(mount)});
    std::vector<std::string> detach_args{"detach", mount.string(), "-force"};
    auto detached = co_await tools::run_platform_tool(paths::kHdiutil, std::move(detach_args));
    if (!detached) {
      PELM_WARN(kTarget, "the update image could not be detached",
                {"error", log::display(detached.error().to_string())});
    }
  }
  auto target = bundle_to_update();
  if (!target) co_return;  // no bundle beside which a copy could be left
  auto find = [bundle = *target] { return abandoned_staging_copies(bundle); };
  auto found = co_await async::run_blocking(find);
  if (!found) co_return;
  for (const fs::path& copy : *found) {
    auto removed = co_await tools::remove_tree(copy);
    if (removed) {
      PELM_INFO(kTarget, "removed the staging copy that an interrupted update left",
                {"path", log::display(copy)});
    } else {
      PELM_WARN(kTarget, "the staging copy that an interrupted update left could not be removed",
                {"path", log::display(copy)}, {"error", log::display(removed.error().to_string())});
    }
  }
}

Task<std::optional<StartupOutcome>> Updater::startup_outcome() {
  const fs::path path = updates_dir_ / kIntentFile;
  auto read = [path] { return pelm_base::fs::read_file(path, kIntentMaxBytes); };
  auto text = co_await async::run_blocking(read);
  if (!text || !*text) co_return std::nullopt;
  auto remove = [path] { ::unlink(path.c_str()); };
  auto intent = read_intent(**text);
  (void)co_await async::run_blocking(remove);
  if (!intent) {
    PELM_WARN(kTarget, "ignoring malformed update intent",
              {"error", log::display(intent.error().to_string())});
    co_return std::nullopt;
  }
  {
    auto state = co_await state_.lock();
    state->previous_pending = true;
  }
  const bool applied = intent->to == pelm_base::kVersion;
  co_return StartupOutcome{.intent = std::move(*intent), .applied = applied};
}

Task<void> Updater::remove_leftover_packages() {
  auto sweep = [dir = updates_dir_] {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
      const fs::path ext = it->path().extension();
      if (ext == ".dmg" || ext == ".partial") {
        std::error_code rm;
        fs::remove(it->path(), rm);
      }
    }
  };
  (void)co_await async::run_blocking(sweep);
}

Task<UpdateResult<void>> Updater::remove_previous() {
  auto target = bundle_to_update();
  if (!target) co_return UpdateResult<void>{};  // nothing that could be removed
  auto removed = co_await tools::remove_tree(previous_of(*target));
  if (!removed) {
    PELM_DEBUG(kTarget, "the previous version is still held",
               {"error", log::display(removed.error().to_string())});
    co_return std::unexpected(UpdateError(removed.error().to_string()));
  }
  co_return UpdateResult<void>{};
}

}  // namespace pelm_service::update
