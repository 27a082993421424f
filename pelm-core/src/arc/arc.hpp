// ARC: the binary control messages of the "pelm-control" data channel.
//
// One data-channel message carries exactly one ARC message: an 8-byte header
// (kind and total length, both u32) and the kind's fields, all little-endian,
// floating-point values as IEEE 754 binary64. Every record keeps the words
// that the agent does not interpret, so that decoding a message and encoding
// the record again gives back the same bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "pelm-base/src/expected.hpp"

namespace pelm_core::arc {

inline constexpr std::size_t kHeaderSize = 8;
inline constexpr std::uint32_t kMaxKind = 11;

// Operator's side: absolute pointer position, buttons and wheel.
struct PointerControl {
  double x = 0.0;  // 0.0 left edge .. 1.0 right edge of the captured display
  double y = 0.0;  // 0.0 top .. 1.0 bottom
  std::uint32_t reserved_24 = 0;
  std::uint32_t buttons = 0;  // bit 0 left, bit 1 right, bit 2 middle
  double reserved_32 = 0.0;
  double wheel = 0.0;  // 0.0: no scrolling
  bool operator==(const PointerControl&) const = default;
};

// Agent: the pixel size of the video frames that follow.
struct VideoInfo {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const VideoInfo&) const = default;
};

// Operator's side: one key press or release.
struct KeyboardControl {
  std::uint32_t virtual_key = 0;  // Windows-style virtual-key code
  std::uint32_t reserved_12 = 0;
  std::uint32_t flags = 0;  // bit 0 Shift, 1 Control, 2 Option, 3 Command, 4 extended key
  std::uint32_t down = 0;
  std::uint32_t repeat = 0;
  bool operator==(const KeyboardControl&) const = default;
};

struct VideoKeyFrameRequest {
  bool operator==(const VideoKeyFrameRequest&) const = default;
};

// Operator's side: how the video arrives.
struct VideoReceiveStats {
  std::uint32_t version = 0;  // the agent accepts 1 only
  std::uint32_t reserved_12 = 0;
  std::uint64_t reserved_16 = 0;
  std::uint32_t reserved_24 = 0;
  std::uint32_t reserved_28 = 0;
  std::uint64_t reserved_32 = 0;
  std::uint32_t reserved_40 = 0;
  std::uint32_t reserved_44 = 0;
  std::uint32_t received_count = 0;
  std::uint32_t lost_count = 0;
  std::uint32_t reserved_56 = 0;
  std::uint32_t congestion_count_a = 0;
  std::uint32_t congestion_count_b = 0;
  std::int32_t delay_a = 0;
  std::int32_t delay_b = 0;
  bool operator==(const VideoReceiveStats&) const = default;
};

// Agent: the current mouse-cursor image as BC3 (DXT5) blocks.
struct CursorImage {
  std::uint32_t reserved_8 = 1;   // the agent sends 1
  std::uint32_t reserved_12 = 1;  // the agent sends 1
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::int32_t hotspot_x = 0;
  std::int32_t hotspot_y = 0;
  std::uint32_t blocks_x = 0;
  std::uint32_t blocks_y = 0;
  std::vector<std::uint8_t> data;  // blocks_x * blocks_y * 16 bytes, or empty
  bool operator==(const CursorImage&) const = default;
};

struct RefreshScreenSources {
  bool operator==(const RefreshScreenSources&) const = default;
};

// One entry of a ScreenSources list.
struct ScreenSource {
  std::uint64_t id = 0;
  std::uint64_t display_id = 0;
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::string title;  // UTF-8
  bool operator==(const ScreenSource&) const = default;
};

// Agent: the screens that can be captured.
struct ScreenSources {
  std::uint32_t reserved_8 = 2;  // the agent sends 2
  std::vector<ScreenSource> sources;
  bool operator==(const ScreenSources&) const = default;
};

// Operator's side: capture the source with this id.
struct SelectScreenSource {
  std::uint64_t source_id = 0;
  bool operator==(const SelectScreenSource&) const = default;
};

// Agent: a status report of the video sender.
struct DebugStats {
  std::uint32_t reserved_8 = 2;   // the agent sends 2
  std::uint32_t reserved_12 = 0;  // the agent sends 0
  std::uint32_t target_bps = 0;
  std::uint32_t reserved_20 = 2;  // the agent sends 2
  std::uint32_t frame_width = 0;
  std::uint32_t frame_height = 0;
  std::string text;  // UTF-8 name of the selected screen source
  bool operator==(const DebugStats&) const = default;
};

struct LockSession {
  bool operator==(const LockSession&) const = default;
};

struct SecureAttention {
  bool operator==(const SecureAttention&) const = default;
};

// The kind number of each record is its index in this variant.
using ArcPayload = std::variant<PointerControl, VideoInfo, KeyboardControl, VideoKeyFrameRequest,
                                VideoReceiveStats, CursorImage, RefreshScreenSources, ScreenSources,
                                SelectScreenSource, DebugStats, LockSession, SecureAttention>;

// "PointerControl", "VideoInfo", ...; "Unknown" above 11.
std::string_view kind_name(std::uint32_t kind);

struct ArcDecodeError {
  enum class Kind { TooShort, UnknownType, LengthMismatch };
  Kind kind = Kind::TooShort;
  std::uint32_t unknown_type = 0;  // UnknownType: the kind word
  std::uint32_t declared = 0;      // LengthMismatch: the header's length word
  std::uint64_t expected = 0;      // LengthMismatch: the length the contents call for

  static ArcDecodeError too_short() { return {}; }
  static ArcDecodeError unknown(std::uint32_t kind_word) {
    return {Kind::UnknownType, kind_word, 0, 0};
  }
  static ArcDecodeError length_mismatch(std::uint32_t declared, std::uint64_t expected) {
    return {Kind::LengthMismatch, 0, declared, expected};
  }

  // "TooShort", "UnknownType(12)", "LengthMismatch { declared: 47, expected: 48 }".
  std::string to_string() const;
  bool operator==(const ArcDecodeError&) const = default;
};

struct ArcMessage {
  ArcPayload payload;

  std::uint32_t kind() const { return static_cast<std::uint32_t>(payload.index()); }
  std::string_view name() const { return kind_name(kind()); }

  // The message's bytes, header included; allocated once with the exact size.
  std::vector<std::uint8_t> encode() const;

  // Reads one message from a complete data-channel message. Never reads past
  // `bytes`; bytes after the declared total length are ignored.
  static std::expected<ArcMessage, ArcDecodeError> decode(std::span<const std::uint8_t> bytes);

  bool operator==(const ArcMessage&) const = default;
};

// Decodes UTF-8, putting U+FFFD in place of each maximal invalid subsequence.
std::string utf8_lossy(std::span<const std::uint8_t> bytes);

}  // namespace pelm_core::arc
