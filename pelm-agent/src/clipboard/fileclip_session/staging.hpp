// Staging directories of the file clipboard: private directories under the
// staging root, one per offer, each held by a shared StagingLease whose last
// holder removes it.
//
//   <root>/incoming-<uuid>/payload/...    what the user sees, by relative path
//   <root>/incoming-<uuid>/partials/<id>  work files, moved into payload when complete
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "pelm-base/src/expected.hpp"

namespace pelm_agent::clipboard::fileclip_session {

// A job failure: an FCP1 error code and its fixed text.
struct JobError {
  std::uint16_t code = 0;
  std::string text;
};

class StagingLease {
 public:
  StagingLease(std::filesystem::path root, std::filesystem::path dir);
  // Removes the directory when it is still where the lease put it.
  ~StagingLease();
  StagingLease(const StagingLease&) = delete;
  StagingLease& operator=(const StagingLease&) = delete;

  const std::filesystem::path& root() const { return root_; }
  const std::filesystem::path& dir() const { return dir_; }
  std::filesystem::path payload() const { return dir_ / "payload"; }
  std::filesystem::path partials() const { return dir_ / "partials"; }

 private:
  std::filesystem::path root_;
  std::filesystem::path dir_;
};

using Lease = std::shared_ptr<StagingLease>;

// <temporary directory>/ZedeVIV/clipboard-staging, the temporary directory
// being TMPDIR, else the per-user runtime directory, else ~/.cache.
std::filesystem::path default_staging_root();

// Where received files are staged by default: the user's own cache folder
// (XDG_CACHE_HOME, else ~/.cache) under ZedeVIV/clipboard-received. Received
// files stay there for as long as the clipboard shows them, which may be
// after their session and, through a clipboard manager, after the agent.
std::filesystem::path default_received_root();

// How much of what earlier sessions received may stay behind.
struct KeptLimits {
  std::chrono::seconds max_age{std::chrono::hours(24)};
  std::uint64_t max_bytes = std::uint64_t{1} << 30;
};

// Removes "incoming-" directories under `root` that no lease of this process
// holds: those older than the age limit, then the oldest until what is left
// (held ones included) fits the size limit. Links are removed, never
// followed.
void prune_received(const std::filesystem::path& root, const KeptLimits& limits = {});

// A fresh <root>/<prefix><uuid> with payload/ and partials/, mode 0700. An
// empty root means the default one (default_received_root for "incoming-").
// Before an incoming directory is made, what earlier sessions left in the
// root is pruned. Failures carry code 9.
std::expected<Lease, JobError> create_staging_lease(const std::filesystem::path& root,
                                                    std::string_view prefix);

// Removes a lease directory: only a "incoming-" or "outgoing-" directory
// directly under `root`; a link there is removed itself, never followed.
void remove_lease_directory(const std::filesystem::path& root, const std::filesystem::path& dir);

// Sets the modification time (milliseconds since 1970) of a file or
// directory, not following a link; only for 1 to 32503680000000. Errors are
// ignored. The access time is left as it is.
void set_modified(const std::filesystem::path& path, std::uint64_t milliseconds);

}  // namespace pelm_agent::clipboard::fileclip_session
