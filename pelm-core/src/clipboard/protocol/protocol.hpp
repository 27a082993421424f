// The CLP1 clipboard codec: frames on the shared 128-byte header and every
// payload of the protocol, with their checks and fixed error texts. Pure: it
// turns bytes into records and back and keeps no state.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pelm-core/src/clipboard/wire/wire.hpp"

namespace pelm_core::clipboard::protocol {

// Frame types.
inline constexpr std::uint16_t kHello = 1;
inline constexpr std::uint16_t kStatus = 2;
inline constexpr std::uint16_t kFormatList = 256;
inline constexpr std::uint16_t kDataRequest = 257;
inline constexpr std::uint16_t kDataBegin = 258;
inline constexpr std::uint16_t kDataChunk = 259;
inline constexpr std::uint16_t kDataEnd = 260;
inline constexpr std::uint16_t kApplyResult = 261;
inline constexpr std::uint16_t kCancel = 262;
inline constexpr std::uint16_t kMetadataRequest = 263;
inline constexpr std::uint16_t kError = 511;

// The clipboard's formats.
inline constexpr std::string_view kMimeText = "text/plain;charset=utf-8";
inline constexpr std::string_view kMimeHtml = "text/html;charset=utf-8";
inline constexpr std::string_view kMimeRtf = "text/rtf";
inline constexpr std::string_view kMimePng = "image/png";

struct Hello {
  std::uint8_t role = 0;  // 1 operator's client, 2 agent
  std::uint8_t clipboard_state = 0;
  std::uint8_t direction = 0;  // bit 0 publishes, bit 1 applies
  std::uint32_t capabilities = 0;
  std::uint32_t max_frame_bytes = 0;
  std::uint32_t max_chunk_bytes = 0;
  std::uint64_t max_transfer_bytes = 0;
  std::uint32_t max_item_bytes = 0;
  std::uint16_t request_window = 0;
  std::vector<std::string> mimes;
  friend bool operator==(const Hello&, const Hello&) = default;
};

struct Status {
  std::uint8_t clipboard_state = 0;
  std::uint8_t direction_flags = 0;
  std::uint16_t reason = 0;
  friend bool operator==(const Status&, const Status&) = default;
};

struct Format {
  std::string mime;
  std::uint64_t size = 0;
  std::uint32_t format_id = 0;
  std::uint32_t flags = 0;  // bit 0: the size is known
  friend bool operator==(const Format&, const Format&) = default;
};

struct DataRequest {
  std::uint32_t format_id = 0;
  std::uint32_t transfer_flags = 0;
  std::uint32_t chunk_bytes = 0;
  friend bool operator==(const DataRequest&, const DataRequest&) = default;
};

struct DataBegin {
  std::uint32_t format_id = 0;
  std::uint64_t total_bytes = 0;
  std::uint32_t chunk_bytes = 0;
  std::uint32_t chunk_count = 0;
  Digest sha256{};
  friend bool operator==(const DataBegin&, const DataBegin&) = default;
};

// A decoded chunk's data is a view into the payload it came from.
struct DataChunk {
  std::span<const std::uint8_t> data;
  std::uint64_t offset = 0;
  std::uint32_t format_id = 0;
  std::uint32_t chunk_index = 0;
};

struct DataEnd {
  std::uint32_t format_id = 0;
  std::uint32_t chunk_count = 0;
  std::uint64_t total_bytes = 0;
  Digest sha256{};
  friend bool operator==(const DataEnd&, const DataEnd&) = default;
};

struct ApplyResult {
  std::uint32_t format_id = 0;
  std::uint16_t outcome = 0;
  std::uint16_t error_code = 0;
  std::uint64_t applied_bytes = 0;
  friend bool operator==(const ApplyResult&, const ApplyResult&) = default;
};

struct ErrorPayload {
  std::string message;
  std::uint16_t code = 0;
  std::uint16_t related_type = 0;
  bool fatal = false;
  friend bool operator==(const ErrorPayload&, const ErrorPayload&) = default;
};

// The MIME text rule: 1 to 255 bytes of 0x21 to 0x7E, none upper case.
bool mime_valid(std::string_view mime);

CodecResult<Bytes> encode_frame(const FrameHeader& header, std::span<const std::uint8_t> payload);
CodecResult<Frame> decode_frame(std::span<const std::uint8_t> bytes);

CodecResult<Bytes> encode_hello(const Hello& hello);
CodecResult<Hello> decode_hello(std::span<const std::uint8_t> payload);

CodecResult<Bytes> encode_status(const Status& status);
CodecResult<Status> decode_status(std::span<const std::uint8_t> payload);

CodecResult<Bytes> encode_format_list(std::span<const Format> formats);
CodecResult<std::vector<Format>> decode_format_list(std::span<const std::uint8_t> payload);

Bytes encode_data_request(const DataRequest& request);
CodecResult<DataRequest> decode_data_request(std::span<const std::uint8_t> payload);

Bytes encode_data_begin(const DataBegin& begin);
CodecResult<DataBegin> decode_data_begin(std::span<const std::uint8_t> payload);

Bytes encode_data_chunk(std::uint32_t format_id, std::uint32_t chunk_index, std::uint64_t offset,
                        std::span<const std::uint8_t> data);
CodecResult<DataChunk> decode_data_chunk(std::span<const std::uint8_t> payload);

Bytes encode_data_end(const DataEnd& end);
CodecResult<DataEnd> decode_data_end(std::span<const std::uint8_t> payload);

Bytes encode_apply_result(const ApplyResult& result);
CodecResult<ApplyResult> decode_apply_result(std::span<const std::uint8_t> payload);

Bytes encode_cancel(std::uint16_t reason);
CodecResult<std::uint16_t> decode_cancel(std::span<const std::uint8_t> payload);  // the reason

Bytes encode_metadata_request(std::uint16_t kind);
CodecResult<std::uint16_t> decode_metadata_request(std::span<const std::uint8_t> payload);

CodecResult<Bytes> encode_error(std::uint16_t code, bool fatal, std::uint16_t related_type,
                                std::string_view message);
CodecResult<ErrorPayload> decode_error(std::span<const std::uint8_t> payload);

// 36-character text, lower-case hexadecimal, grouped 8-4-4-4-12.
std::string format_uuid(const Uuid& uuid);
// The bytes of a UUID text (either case); the zero UUID for any other text.
Uuid parse_uuid_text(std::string_view text);
// 16 unpredictable bytes with the version nibble 4 and the variant bits 10.
Uuid random_uuid();
using clipboard::uuid_is_zero;

// `text` cut to at most `max_bytes`, backing off to a character boundary.
std::string_view cut_message(std::string_view text, std::size_t max_bytes = 256);

}  // namespace pelm_core::clipboard::protocol
