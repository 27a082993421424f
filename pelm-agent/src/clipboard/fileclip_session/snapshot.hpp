// The publishing side's jobs on the I/O worker: copy the selected files into
// an "outgoing-" staging directory so that the offer describes content that
// can no longer change, and read byte ranges from those copies.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "pelm-agent/src/clipboard/fileclip_session/deferred.hpp"

namespace pelm_agent::clipboard::fileclip_session {

// The state of one snapshot job.
class SnapshotBuilder {
 public:
  SnapshotBuilder(std::filesystem::path lease_dir, const std::atomic<bool>& cancel);

  // Copies `source` (a file, or a directory with everything in it) to
  // payload/<relative>. False on the first failure, which error() holds.
  bool copy_entry(const std::filesystem::path& source, const std::string& relative);

  const JobOutcome& error() const { return error_; }
  std::vector<fcp::ManifestEntry>& manifest_entries() { return manifest_; }
  std::vector<LocalEntry>& local_entries() { return local_; }
  std::uint64_t total() const { return total_; }

 private:
  bool fail(std::uint16_t code, std::string text);
  bool copy_file(const std::filesystem::path& source, std::uint64_t size, std::uint64_t& copied,
                 Digest& digest, const std::filesystem::path& work);

  std::filesystem::path dir_;
  const std::atomic<bool>& cancel_;
  std::vector<fcp::ManifestEntry> manifest_;
  std::vector<LocalEntry> local_;
  std::set<std::string> seen_;  // relative paths, lowered
  std::uint32_t next_id_ = 1;
  std::uint64_t total_ = 0;
  std::vector<std::uint8_t> buffer_;
  JobOutcome error_;
};

// The snapshot job over the platform's file list.
SnapshotBuilt build_snapshot(const std::vector<pelm_core::clipboard::platform::NativeFile>& files,
                             const std::filesystem::path& root, const std::atomic<bool>& cancel);

// Exactly `length` bytes at `offset` of a snapshot copy, with their SHA-256.
RangeRead read_range(const std::filesystem::path& copy, std::uint64_t offset, std::uint32_t length,
                     const std::atomic<bool>& cancel);

}  // namespace pelm_agent::clipboard::fileclip_session
