// The 128-byte frame header shared by the clipboard (CLP1) and file
// clipboard (FCP1) protocols, and the bounded big-endian reader and writer
// their codecs are built on.
//
// Every multi-byte number on the wire is big-endian; UUIDs travel as their 16
// raw bytes. A frame is 128 to 65,536 bytes: the header, then the payload.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pelm-base/src/expected.hpp"

namespace pelm_core::clipboard {

using Uuid = std::array<std::uint8_t, 16>;
using Digest = std::array<std::uint8_t, 32>;
using Bytes = std::vector<std::uint8_t>;

inline constexpr std::size_t kHeaderBytes = 128;
inline constexpr std::size_t kMaxFrameBytes = 65536;
inline constexpr std::size_t kMaxPayloadBytes = kMaxFrameBytes - kHeaderBytes;  // 65,408

// A codec failure: one of the protocols' fixed texts.
struct CodecError {
  std::string_view text;
  std::string to_string() const { return std::string(text); }
  friend bool operator==(const CodecError&, const CodecError&) = default;
};

template <class T>
using CodecResult = std::expected<T, CodecError>;

inline std::unexpected<CodecError> codec_error(std::string_view text) {
  return std::unexpected(CodecError{text});
}

// The generation context of a frame: which published clipboard state (CLP1)
// or which offer (FCP1) it belongs to. All zero when absent.
struct Generation {
  Uuid id{};
  std::uint64_t high = 0;
  std::uint64_t low = 0;

  bool is_zero() const;
  // id, high and low all non-zero.
  bool is_complete() const;
  friend bool operator==(const Generation&, const Generation&) = default;
};

// The decoded header: the fields from offset 16 on, plus the frame type.
struct FrameHeader {
  std::uint16_t frame_type = 0;
  Uuid connection_id{};
  Uuid attempt_id{};
  Uuid agent_instance_id{};
  Uuid sender_endpoint{};
  Generation generation;
  std::uint64_t sequence = 0;
  std::uint64_t request_id = 0;

  friend bool operator==(const FrameHeader&, const FrameHeader&) = default;
};

// A decoded frame owns a copy of its payload.
struct Frame {
  FrameHeader header;
  Bytes payload;
};

bool uuid_is_zero(const Uuid& uuid);

}  // namespace pelm_core::clipboard

namespace pelm_core::clipboard::wire {

// A cursor over a byte slice. Each read consumes exactly its width and gives
// the value, or gives nothing and leaves the position unchanged when fewer
// bytes remain.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  std::optional<std::uint8_t> u8();
  std::optional<std::uint16_t> u16();
  std::optional<std::uint32_t> u32();
  std::optional<std::uint64_t> u64();
  std::optional<Uuid> uuid();
  std::optional<Digest> digest();
  std::optional<std::span<const std::uint8_t>> bytes(std::size_t n);

  std::size_t position() const { return pos_; }
  std::size_t remaining() const { return bytes_.size() - pos_; }
  bool at_end() const { return pos_ == bytes_.size(); }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t pos_ = 0;
};

// Appends big-endian numbers and raw bytes to a buffer.
class Writer {
 public:
  explicit Writer(Bytes& out) : out_(out) {}
  void u8(std::uint8_t v) { out_.push_back(v); }
  void u16(std::uint16_t v);
  void u32(std::uint32_t v);
  void u64(std::uint64_t v);
  void raw(std::span<const std::uint8_t> bytes) {
    out_.insert(out_.end(), bytes.begin(), bytes.end());
  }

 private:
  Bytes& out_;
};

// The raw fields of a header, read without judging them (the protocols'
// decoders judge them in their own order with their own texts). Needs at
// least 128 bytes.
struct RawHeader {
  std::array<std::uint8_t, 4> magic{};
  std::uint8_t version = 0;
  std::uint8_t reserved5 = 0;
  std::uint16_t header_length = 0;
  std::uint16_t reserved10 = 0;
  std::uint32_t payload_length = 0;
  FrameHeader header;
};
RawHeader read_raw_header(std::span<const std::uint8_t> frame);

// Writes the header (magic, version 1, header length 128, the type, the
// payload length, the identities, the generation, sequence and request id)
// and then the payload. The caller has checked the fields.
Bytes write_frame(std::string_view magic, const FrameHeader& header,
                  std::span<const std::uint8_t> payload);

}  // namespace pelm_core::clipboard::wire
