// Results that come back to the file clipboard session from the platform and
// the I/O worker, as posted events.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "pelm-agent/src/clipboard/fileclip_session/staging.hpp"
#include "pelm-core/src/clipboard/fileclip/fileclip.hpp"
#include "pelm-core/src/clipboard/platform/platform.hpp"

namespace pelm_agent::clipboard::fileclip_session {

using pelm_core::clipboard::Bytes;
using pelm_core::clipboard::Digest;
using pelm_core::clipboard::Uuid;
namespace fcp = pelm_core::clipboard::fileclip;

// One entry of an outgoing snapshot and where its copy lies.
struct LocalEntry {
  std::string path;  // relative
  std::uint64_t size = 0;
  std::uint64_t modified = 0;
  Digest sha256{};
  std::uint32_t id = 0;
  fcp::EntryKind kind = fcp::EntryKind::File;
  std::filesystem::path copy;
};

// What every result carries.
struct JobOutcome {
  bool ok = false;
  std::uint16_t code = 0;
  std::string message;
};

struct NativeSnapshot {
  JobOutcome outcome;
  std::vector<pelm_core::clipboard::platform::NativeFile> files;
  std::uint64_t request_id = 0;
};
struct SnapshotBuilt {
  JobOutcome outcome;
  fcp::Manifest manifest;
  std::vector<LocalEntry> entries;
  Lease lease;
  std::uint64_t request_id = 0;
};
struct StagingPrepared {
  JobOutcome outcome;
  std::vector<std::uint32_t> accepted_ids;
  std::vector<std::filesystem::path> root_paths;
  Lease lease;
  Uuid offer_id{};  // the offer it was prepared for
};
struct RangeRead {
  JobOutcome outcome;
  Bytes data;
  Digest sha256{};
  std::uint64_t request_id = 0;
};
struct RangeWritten {
  JobOutcome outcome;
  bool validation_failed = false;
  std::uint32_t length = 0;
  std::uint64_t request_id = 0;
};
struct FileFinalized {
  JobOutcome outcome;
  std::uint64_t request_id = 0;
};
struct FilesApplied {
  JobOutcome outcome;
  std::uint64_t request_id = 0;
};
struct Pump {};

using Deferred = std::variant<NativeSnapshot, SnapshotBuilt, StagingPrepared, RangeRead,
                              RangeWritten, FileFinalized, FilesApplied, Pump>;
using DeferredSink = std::shared_ptr<const std::function<void(Deferred)>>;

}  // namespace pelm_agent::clipboard::fileclip_session
