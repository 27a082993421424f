// The A1DC packetizer: cuts one encoded AV1 frame into data-channel messages.
//
// Each message is a 48-byte little-endian A1DC header followed by a payload in
// the AV1 RTP payload layout: one aggregation header byte (Z, Y, W, N) and OBU
// elements, each OBU without its own size field. The largest message is a
// parameter: it must not exceed what the peer's SCTP transport accepts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "pelm-base/src/expected.hpp"
#include "pelm-core/src/encode/encoded_frame.hpp"

namespace pelm_core::a1dc::packetizer {

inline constexpr std::size_t kHeaderSize = 48;
inline constexpr std::uint16_t kVersion = 1;
inline constexpr std::size_t kDefaultMaxMessageSize = 131072;

inline constexpr std::uint16_t kFlagKey = 1;
inline constexpr std::uint16_t kFlagFirst = 2;
inline constexpr std::uint16_t kFlagLast = 4;

// Bits of the aggregation header, the first payload byte.
inline constexpr std::uint8_t kAggZ = 0x80;  // first element continues an OBU
inline constexpr std::uint8_t kAggY = 0x40;  // last element continues in the next message
inline constexpr std::uint8_t kAggN = 0x08;  // a new coded video sequence starts here

struct PacketizedPacket {
  std::uint32_t frame_counter = 0;
  std::uint32_t timestamp = 0;  // 90 kHz, low 32 bits
  std::uint64_t capture_us = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t frame_size = 0;
  std::uint16_t sequence = 0;
  std::uint16_t index = 0;
  std::uint16_t count = 0;
  std::uint16_t flags = 0;
  // The wire form: the 48 header bytes, then the payload. Allocated once.
  std::vector<std::uint8_t> message;

  std::span<const std::uint8_t> payload() const {
    return std::span<const std::uint8_t>(message).subspan(kHeaderSize);
  }
};

class PacketizeError {
 public:
  enum class Kind {
    UnsupportedCodec,
    EmptyPayload,
    PayloadTooLarge,
    MaxMessageTooSmall,
    MaxMessageTooLarge,
    ParseFailed,
    PacketCount,
    WriterFailed,
    OverBudget,
  };
  PacketizeError(Kind kind, encode::Codec codec = encode::Codec::Av1)
      : kind_(kind), codec_(codec) {}
  Kind kind() const { return kind_; }
  std::string to_string() const;
  bool operator==(const PacketizeError&) const = default;

 private:
  Kind kind_;
  encode::Codec codec_;
};

class Packetizer {
 public:
  explicit Packetizer(std::size_t max_message_size = kDefaultMaxMessageSize,
                      std::uint16_t next_sequence = 0)
      : max_message_size_(max_message_size), next_sequence_(next_sequence) {}

  // The packets of one frame in index order, or an error (then no packet of
  // the frame is returned; sequence numbers already taken stay consumed).
  std::expected<std::vector<PacketizedPacket>, PacketizeError> packetize(
      const encode::EncodedFrame& frame);

  std::size_t max_message_size() const { return max_message_size_; }
  // Takes effect with the next frame.
  void set_max_message_size(std::size_t size) { max_message_size_ = size; }
  std::uint16_t next_sequence() const { return next_sequence_; }

 private:
  std::size_t max_message_size_;
  std::uint16_t next_sequence_;
};

// The planner's records, exposed for tests.
namespace detail {

struct Obu {
  std::size_t payload_offset = 0;  // within the frame data
  std::size_t payload_size = 0;
  std::int32_t size = 0;  // header bytes (1 or 2) plus payload
  std::uint8_t header = 0;
  std::uint8_t extension = 0;
  int header_bytes() const { return (header & 0x04) ? 2 : 1; }
  int type() const { return (header >> 3) & 15; }
};

struct PacketPlan {
  std::int32_t first_obu = 0;
  std::int32_t num_obu_elements = 0;
  std::int32_t first_obu_offset = 0;
  std::int32_t last_obu_size = 0;
  std::int32_t packet_size = 0;  // payload bytes after the aggregation header
};

struct Limits {
  std::int32_t max_payload = 0;
  std::int32_t first_packet_reduction = 0;
  std::int32_t last_packet_reduction = 0;
  std::int32_t single_packet_reduction = 0;
};

// Parses the OBUs and drops temporal delimiters, tile lists and padding.
std::expected<std::vector<Obu>, PacketizeError> parse_obus(std::span<const std::uint8_t> data);
// One planning pass; reduces limits.max_payload by one for the aggregation header.
std::vector<PacketPlan> plan_packets(const std::vector<Obu>& obus, Limits& limits);
// The first pass and, for two or more packets, the evening-out pass.
std::vector<PacketPlan> plan_frame(const std::vector<Obu>& obus, std::int32_t max_payload);
int leb128_size(std::uint64_t value);

}  // namespace detail

}  // namespace pelm_core::a1dc::packetizer
