// The platform clipboard as the clipboard sessions see it: read a snapshot of
// the formats (and file references) on it, write one format, write a set of
// file references. Work runs on the platform's own thread; completions are
// called there (or at once on the caller's thread when the platform is not
// running), and callers only post them to their own task.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pelm-core/src/clipboard/wire/wire.hpp"

namespace pelm_core::clipboard::platform {

struct NativeFormat {
  std::string mime;
  Bytes data;
  friend bool operator==(const NativeFormat&, const NativeFormat&) = default;
};

struct NativeFile {
  std::string name;        // the last path component
  std::string path;        // absolute
  std::uint64_t size = 0;  // 0 when it cannot be read
  bool is_directory = false;
  friend bool operator==(const NativeFile&, const NativeFile&) = default;
};

struct SnapshotRequest {
  std::vector<std::string> formats;  // MIMEs wanted
  std::uint64_t max_text_bytes = 0;
  std::uint64_t max_image_bytes = 0;
  std::uint32_t max_formats = 0;
  bool include_files = false;
};

// What the agent writes beside a format it puts on the clipboard.
struct ApplyContext {
  Digest sha256{};
  Uuid attempt_id{};
  Generation generation;
  std::uint32_t format_id = 0;
};

struct PlatformOutcome {
  bool ok = false;
  std::uint16_t code = 0;
  std::string message;

  static PlatformOutcome success() { return {true, 0, {}}; }
  static PlatformOutcome failure(std::uint16_t code, std::string message) {
    return {false, code, std::move(message)};
  }
};

// A shared handle that keeps something in place (a staging directory) while
// the clipboard shows it; dropping the last reference releases it.
using FileLease = std::shared_ptr<const void>;

using EventSink = std::function<void(std::uint64_t change_count)>;
using SnapshotCompletion = std::function<void(PlatformOutcome, std::vector<NativeFormat>,
                                              std::vector<NativeFile>, std::uint64_t change_count)>;
using ApplyCompletion = std::function<void(PlatformOutcome)>;

class ClipboardPlatform {
 public:
  virtual ~ClipboardPlatform() = default;
  // Whether there is a clipboard at all; the sessions announce it.
  virtual bool is_available() const = 0;
  // Whether the extended capability is announced.
  virtual bool is_extended() const = 0;
  // Starts the worker once; a second start keeps the first sink.
  virtual void start(EventSink sink) = 0;
  // Runs what is queued, then stops and joins the worker.
  virtual void stop() = 0;
  virtual void request_snapshot(SnapshotRequest request, SnapshotCompletion completion) = 0;
  virtual void apply(NativeFormat format, ApplyContext context, ApplyCompletion completion) = 0;
  virtual void apply_files(std::vector<std::string> paths, FileLease lease,
                           ApplyCompletion completion) = 0;
};

using PlatformFactory = std::function<std::unique_ptr<ClipboardPlatform>()>;

// The pasteboard type of the owner record and its 88 bytes: "PCO1", the
// attempt, the generation context, the format id and the data's SHA-256.
inline constexpr std::string_view kOwnerType = "com.zedeviv.clipboard.owner-v1";
Bytes encode_owner_record(const ApplyContext& context);

}  // namespace pelm_core::clipboard::platform
