// What writers killed between writing and renaming leave of the service's
// private files: every file of the service's folder that is replaced through
// a temporary file (the device file, the hand-over file, the update intent)
// is swept here, at every start, by one mechanism.
#pragma once

#include <cstddef>
#include <filesystem>
#include <vector>

namespace pelm_service::device {

// The private files beside the device file at `device_path` that are written
// through a temporary file and renamed into place.
std::vector<std::filesystem::path> replaced_private_files(const std::filesystem::path& device_path);

// Removes the temporary files that a writer killed mid-write left of `path`:
// they may hold the whole credential. Those of a writer that still runs are
// kept. Blocking; best effort (gives how many were removed); logged.
std::size_t remove_stale_temporaries_blocking(const std::filesystem::path& path);

// The same for every file of replaced_private_files(device_path).
std::size_t remove_private_temporaries_blocking(const std::filesystem::path& device_path);

}  // namespace pelm_service::device
