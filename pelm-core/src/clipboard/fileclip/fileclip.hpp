// The FCP1 file clipboard codec: frames on the shared 128-byte header, every
// payload with its checks and fixed texts, the manifest rules and the safe
// relative-path rule. Pure: no function keeps state.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pelm-core/src/clipboard/protocol/protocol.hpp"
#include "pelm-core/src/clipboard/wire/wire.hpp"

namespace pelm_core::clipboard::fileclip {

inline constexpr std::uint16_t kHello = 1;
inline constexpr std::uint16_t kStatus = 2;
inline constexpr std::uint16_t kOffer = 256;
inline constexpr std::uint16_t kOfferAccept = 257;
inline constexpr std::uint16_t kRangeRequest = 258;
inline constexpr std::uint16_t kRangeBegin = 259;
inline constexpr std::uint16_t kRangeChunk = 260;
inline constexpr std::uint16_t kRangeEnd = 261;
inline constexpr std::uint16_t kFileResult = 262;
inline constexpr std::uint16_t kOfferComplete = 263;
inline constexpr std::uint16_t kCancel = 264;
inline constexpr std::uint16_t kOfferRequest = 265;
inline constexpr std::uint16_t kError = 511;

inline constexpr std::uint64_t kMaxFileBytes = 268435456;   // 256 MiB
inline constexpr std::uint64_t kMaxTotalBytes = 268435456;  // 256 MiB
inline constexpr std::uint32_t kMaxRangeBytes = 4194304;    // 4 MiB
inline constexpr std::uint32_t kMaxChunkBytes = 16384;
inline constexpr std::uint32_t kMaxEntries = 32;
inline constexpr std::size_t kMaxPathBytes = 1024;
inline constexpr std::size_t kMaxPathSegments = 32;
// Frame header plus the range-chunk header.
inline constexpr std::uint32_t kChunkOverhead = 168;

struct Hello {
  std::uint8_t role = 0;  // 1 client, 2 agent
  std::uint8_t clipboard_state = 0;
  std::uint8_t direction = 0;  // bit 0 may publish files, bit 1 may receive them
  std::uint32_t capabilities = 0;
  std::uint32_t max_frame_bytes = 0;
  std::uint32_t max_chunk_bytes = 0;
  std::uint64_t max_file_bytes = 0;
  std::uint64_t max_total_bytes = 0;
  std::uint32_t max_range_bytes = 0;
  std::uint32_t max_entries = 0;
  std::uint16_t request_window = 0;
  friend bool operator==(const Hello&, const Hello&) = default;
};

struct Status {
  std::uint8_t clipboard_state = 0;
  std::uint8_t direction_flags = 0;
  std::uint16_t reason = 0;
  friend bool operator==(const Status&, const Status&) = default;
};

enum class EntryKind : std::uint8_t { File = 1, Directory = 2 };

struct ManifestEntry {
  std::string path;
  std::uint64_t size = 0;
  std::uint64_t modified = 0;  // milliseconds since 1970-01-01 UTC, 0 when unknown
  Digest sha256{};
  std::uint32_t id = 0;
  EntryKind kind = EntryKind::File;
  friend bool operator==(const ManifestEntry&, const ManifestEntry&) = default;
};

struct Manifest {
  Uuid offer_id{};
  std::vector<ManifestEntry> entries;
  std::uint64_t total_bytes = 0;
  std::uint32_t reserved = 0;
  friend bool operator==(const Manifest&, const Manifest&) = default;
};

struct OfferAccept {
  Uuid offer_id{};
  std::vector<std::uint32_t> entry_ids;
  friend bool operator==(const OfferAccept&, const OfferAccept&) = default;
};

struct RangeRequest {
  Uuid offer_id{};
  std::uint32_t entry_id = 0;
  std::uint32_t resume = 0;
  std::uint64_t offset = 0;
  std::uint32_t length = 0;
  std::uint32_t chunk_size = 0;
  friend bool operator==(const RangeRequest&, const RangeRequest&) = default;
};

struct RangeBegin {
  Uuid offer_id{};
  std::uint32_t entry_id = 0;
  std::uint64_t offset = 0;
  std::uint32_t length = 0;
  std::uint32_t chunk_size = 0;
  std::uint32_t chunk_count = 0;
  Digest sha256{};
  friend bool operator==(const RangeBegin&, const RangeBegin&) = default;
};

// A decoded chunk's data is a view into its payload.
struct RangeChunk {
  Uuid offer_id{};
  std::uint32_t entry_id = 0;
  std::uint32_t chunk_index = 0;
  std::uint64_t offset = 0;
  std::span<const std::uint8_t> data;
};

struct RangeEnd {
  Uuid offer_id{};
  std::uint32_t entry_id = 0;
  std::uint32_t chunk_count = 0;
  std::uint64_t offset = 0;
  std::uint32_t length = 0;
  Digest sha256{};
  friend bool operator==(const RangeEnd&, const RangeEnd&) = default;
};

struct FileResult {
  Uuid offer_id{};
  std::uint32_t entry_id = 0;
  std::uint16_t status = 0;  // 0 done, 1 or 2 failed
  std::uint16_t error_code = 0;
  std::uint64_t bytes = 0;
  friend bool operator==(const FileResult&, const FileResult&) = default;
};

struct OfferComplete {
  Uuid offer_id{};
  std::uint32_t accepted_count = 0;
  std::uint32_t completed_count = 0;
  std::uint16_t status = 0;
  std::uint16_t error_code = 0;
  std::uint64_t bytes = 0;
  friend bool operator==(const OfferComplete&, const OfferComplete&) = default;
};

using ErrorPayload = protocol::ErrorPayload;

CodecResult<Frame> decode_frame(std::span<const std::uint8_t> bytes);
CodecResult<Bytes> encode_frame(const FrameHeader& header, std::span<const std::uint8_t> payload);

CodecResult<Hello> decode_hello(std::span<const std::uint8_t> payload);
CodecResult<Bytes> encode_hello(const Hello& hello);

CodecResult<Bytes> encode_status(std::uint8_t clipboard_state, std::uint8_t direction_flags,
                                 std::uint16_t reason);
CodecResult<Status> decode_status(std::span<const std::uint8_t> payload);

CodecResult<ErrorPayload> decode_error(std::span<const std::uint8_t> payload);
CodecResult<Bytes> encode_error(std::string_view message, std::uint16_t code,
                                std::uint16_t related_type, bool fatal);

CodecResult<Manifest> decode_offer_manifest(std::span<const std::uint8_t> payload);
CodecResult<Bytes> encode_offer_manifest(const Manifest& manifest);

CodecResult<OfferAccept> decode_offer_accept(std::span<const std::uint8_t> payload);
CodecResult<Bytes> encode_offer_accept(const Uuid& offer_id, std::span<const std::uint32_t> ids);

bool range_request_valid(const RangeRequest& request);
CodecResult<RangeRequest> decode_range_request(std::span<const std::uint8_t> payload);
Bytes encode_range_request(const RangeRequest& request);

bool range_begin_valid(const RangeBegin& begin);
CodecResult<RangeBegin> decode_range_begin(std::span<const std::uint8_t> payload);
Bytes encode_range_begin(const RangeBegin& begin);

CodecResult<RangeChunk> decode_range_chunk(std::span<const std::uint8_t> payload);
CodecResult<Bytes> encode_range_chunk(const RangeChunk& chunk);

bool range_end_valid(const RangeEnd& end);
CodecResult<RangeEnd> decode_range_end(std::span<const std::uint8_t> payload);
Bytes encode_range_end(const RangeEnd& end);

CodecResult<FileResult> decode_file_result(std::span<const std::uint8_t> payload);
CodecResult<Bytes> encode_file_result(const FileResult& result);

CodecResult<OfferComplete> decode_offer_complete(std::span<const std::uint8_t> payload);
CodecResult<Bytes> encode_offer_complete(const OfferComplete& complete);

CodecResult<std::uint16_t> decode_cancel(std::span<const std::uint8_t> payload);  // the reason
Bytes encode_cancel(std::uint16_t reason);
CodecResult<std::uint16_t> decode_offer_request(std::span<const std::uint8_t> payload);
Bytes encode_offer_request(std::uint16_t kind);

CodecResult<void> validate_manifest(const Manifest& manifest);
CodecResult<void> validate_relative_path(std::string_view path);
CodecResult<void> range_within_file(const RangeRequest& request, std::uint64_t file_size);

using clipboard::uuid_is_zero;

}  // namespace pelm_core::clipboard::fileclip
