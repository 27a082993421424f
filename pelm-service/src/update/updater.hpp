// The self-updater of the machine service.
//
// The backend offers a version with a package URL and a SHA-256 digest;
// offer() takes it when it is newer than this build and downloads and
// checks it in the background, retrying with growing pauses; the runtime
// applies a package recorded as ready once the device is idle (apply(),
// with the state locked), and the next start reads what was attempted
// (startup_outcome()). The `update` command uses download() and apply()
// directly.
//
// Files in the updates directory (beside the configuration file): the
// verified package ("<name>.dmg"), the download in progress (the same name
// with the extension "partial"), the mount point "mount" while a package is
// applied, and "intent.json".
//
// The intent is written before the running bundle is swapped, and removed
// again when the swap fails, so that an update that is in place is always
// reported by the next start, and one that is not never is.
//
// An apply holds a lock on the updates directory from before the mount to
// after the detach; the kernel lets it go when the process ends, however it
// ends. What an apply that no longer runs left (the image still attached at
// "mount", the staging copy ".<bundle>.new.<pid>" of a process that is gone)
// is cleared by the next apply and the next start (clear_interrupted), so
// that a killed update never blocks the ones after it.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "pelm-base/src/async/executor.hpp"
#include "pelm-base/src/async/semaphore.hpp"
#include "pelm-base/src/async/task.hpp"
#include "pelm-base/src/expected.hpp"
#include "pelm-service/src/update/fetch.hpp"
#include "pelm-service/src/update/intent.hpp"
#include "pelm-service/src/update/version.hpp"

namespace pelm_service::update {

namespace fs = std::filesystem;

class UpdateError {
 public:
  explicit UpdateError(std::string text) : text_(std::move(text)) {}
  const std::string& to_string() const { return text_; }
  bool operator==(const UpdateError&) const = default;

 private:
  std::string text_;
};

template <class T>
using UpdateResult = std::expected<T, UpdateError>;

// The backend's offer of one package.
struct UpdateOffer {
  std::string version;
  std::string url;
  std::string sha256;  // hexadecimal
};

// What the previous run attempted, and whether it came up.
struct StartupOutcome {
  UpdateIntent intent;
  bool applied = false;  // the intent's `to` is this build's version
};

// The update state, behind the updater's lock.
struct UpdateState {
  enum class Phase { idle, downloading, ready, applying, in_place };
  Phase phase = Phase::idle;
  std::string version;  // offered (downloading), held (ready), applied (applying, in_place)
  fs::path package;     // ready, applying
  // An update was applied before this start: the previous copy of the bundle
  // is still to be removed (remove_previous).
  bool previous_pending = false;
};

// The bundle that is running: the enclosing ".app" of the running
// executable's canonical path; "ZedeVIV is not running from its application
// bundle" otherwise.
UpdateResult<fs::path> running_target();
// "<bundle>.old" beside the bundle.
fs::path previous_of(const fs::path& bundle);

class Updater : public std::enable_shared_from_this<Updater> {
 public:
  struct Options {
    // A read of the download that brings no data for this long fails the
    // attempt (which is then retried).
    std::chrono::milliseconds idle_timeout{60000};
    // Tests: the bundle to update in place of the running one.
    std::function<UpdateResult<fs::path>()> running_target;
    // Tests: the pause between download attempts.
    std::function<Task<void>(std::chrono::seconds)> pause;
  };

  // The updates directory is "updates" beside the configuration file (in
  // "." when the path has no directory). Fails only when the HTTP client
  // cannot be built.
  static UpdateResult<std::shared_ptr<Updater>> create(const fs::path& config_path,
                                                       std::chrono::milliseconds connect_timeout);
  static UpdateResult<std::shared_ptr<Updater>> create(const fs::path& config_path,
                                                       std::chrono::milliseconds connect_timeout,
                                                       Options options);

  const fs::path& updates_dir() const { return updates_dir_; }

  // Decides whether to take the offer and, if so, starts download_until_ready
  // for it as a task of its own (cancelling an older download).
  Task<void> offer(UpdateOffer offer);
  // Downloads and checks one offer. Result: the path of the verified package.
  Task<UpdateResult<fs::path>> download(UpdateOffer offer);
  // Repeats download until it succeeds (pauses of 60 s doubling up to an
  // hour), then records the package as ready if this offer still holds.
  Task<void> download_until_ready(UpdateOffer offer);
  // Puts the bundle of the package in place of the running bundle and writes
  // the intent. The caller holds the state lock when the state matters.
  // Refused with "another update is being put in place" while another
  // process applies one; what an interrupted apply left is cleared first.
  Task<UpdateResult<void>> apply(fs::path package, std::string version);
  // Clears what an apply that is no longer running left: detaches an image
  // still attached at the mount point and removes the staging copies of
  // processes that are gone. Leaves everything alone while another process
  // is applying an update. Each clearing is logged; failures are logged and
  // otherwise ignored (the apply that follows reports what still blocks it).
  Task<void> clear_interrupted();
  // Reads and removes "intent.json": nothing when there is none or it is
  // malformed (logged and removed), else the intent and whether it applied.
  Task<std::optional<StartupOutcome>> startup_outcome();
  // Removes every "*.dmg" and "*.partial" entry of the updates directory
  // (leftover packages and partial downloads); stops at an entry it cannot
  // read, ignores failures.
  Task<void> remove_leftover_packages();
  // Removes the previous copy of the running bundle; a copy that does not
  // exist is no error. A failure is logged at debug level ("the previous
  // version is still held") and returned.
  Task<UpdateResult<void>> remove_previous();

  pelm_base::async::Mutex<UpdateState>& state() { return state_; }

  // The pause after `failed` failed attempts (1-based): 60 s doubling, at
  // most 3600 s.
  static std::chrono::seconds retry_pause(unsigned failed);

 private:
  Updater(fs::path updates_dir, Fetcher fetcher, Options options);
  UpdateResult<fs::path> bundle_to_update() const;
  // clear_interrupted's work, for a caller that holds the apply lock.
  Task<void> clear_abandoned();

  fs::path updates_dir_;
  Fetcher fetcher_;
  Options options_;
  pelm_base::async::Mutex<UpdateState> state_;
  pelm_base::async::Mutex<std::optional<pelm_base::async::JoinHandle<void>>> download_task_;
};

}  // namespace pelm_service::update
