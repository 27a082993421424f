// The receiving side's jobs on the I/O worker: prepare the incoming staging
// directory, write a verified range into a partial file, and finalise a
// file. Each is a blocking function of its inputs and the cancel flag.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

#include "pelm-agent/src/clipboard/fileclip_session/deferred.hpp"

namespace pelm_agent::clipboard::fileclip_session {

// Creates an "incoming-" lease and the directory tree of the entries.
StagingPrepared prepare_incoming(const std::vector<fcp::ManifestEntry>& entries,
                                 const std::filesystem::path& root,
                                 const std::atomic<bool>& cancel);

// Checks the data's SHA-256 and writes it at `offset` of the partial file
// (created or truncated first when the offset is 0).
RangeWritten write_range(const std::filesystem::path& partial, std::span<const std::uint8_t> data,
                         std::uint64_t offset, const Digest& expected,
                         const std::atomic<bool>& cancel);

// Checks the partial file's length and SHA-256 and moves it to the final
// path, which must not exist yet.
FileFinalized finalize_file(const std::filesystem::path& partial,
                            const std::filesystem::path& final_path, std::uint64_t size,
                            std::uint64_t modified, const Digest& expected,
                            const std::atomic<bool>& cancel);

}  // namespace pelm_agent::clipboard::fileclip_session
