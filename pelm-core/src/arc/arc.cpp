#include "pelm-core/src/arc/arc.hpp"

#include <fmt/format.h>
#include <array>

#include "pelm-base/src/invariant/check.hpp"
#include "pelm-core/src/bytes/le.hpp"

namespace pelm_core::arc {
namespace {

using bytes::append_le;
using bytes::read_le;

constexpr std::array<std::string_view, 12> kNames = {
    "PointerControl",     "VideoInfo",   "KeyboardControl",      "VideoKeyFrameRequest",
    "VideoReceiveStats",  "CursorImage", "RefreshScreenSources", "ScreenSources",
    "SelectScreenSource", "DebugStats",  "LockSession",          "SecureAttention"};

// Total length of the fixed-size kinds; 0 for the variable ones.
constexpr std::array<std::uint32_t, 12> kFixedSize = {48, 16, 28, 8, 76, 0, 8, 0, 16, 0, 8, 8};

constexpr std::size_t kCursorFixed = 44;
constexpr std::size_t kScreenSourcesFixed = 16;
constexpr std::size_t kScreenSourceEntryFixed = 36;
constexpr std::size_t kDebugStatsFixed = 36;
constexpr std::size_t kScreenSourcesReserveCap = 64;

std::uint32_t encoded_length(const ArcPayload& payload) {
  const auto kind = payload.index();
  if (kFixedSize[kind] != 0) return kFixedSize[kind];
  // The variable kinds' length word is 32-bit unsigned arithmetic.
  if (const auto* c = std::get_if<CursorImage>(&payload)) {
    return static_cast<std::uint32_t>(kCursorFixed) + static_cast<std::uint32_t>(c->data.size());
  }
  if (const auto* d = std::get_if<DebugStats>(&payload)) {
    return static_cast<std::uint32_t>(kDebugStatsFixed) +
           static_cast<std::uint32_t>(d->text.size());
  }
  const auto& s = std::get<ScreenSources>(payload);
  auto total = static_cast<std::uint32_t>(kScreenSourcesFixed);
  for (const auto& e : s.sources) {
    total += static_cast<std::uint32_t>(kScreenSourceEntryFixed) +
             static_cast<std::uint32_t>(e.title.size());
  }
  return total;
}

// The exact byte count to allocate (the length word may have wrapped; the
// buffer never does).
std::size_t buffer_length(const ArcPayload& payload) {
  const auto kind = payload.index();
  if (kFixedSize[kind] != 0) return kFixedSize[kind];
  if (const auto* c = std::get_if<CursorImage>(&payload)) return kCursorFixed + c->data.size();
  if (const auto* d = std::get_if<DebugStats>(&payload)) return kDebugStatsFixed + d->text.size();
  std::size_t total = kScreenSourcesFixed;
  for (const auto& e : std::get<ScreenSources>(payload).sources) {
    total += kScreenSourceEntryFixed + e.title.size();
  }
  return total;
}

void append_bytes(std::vector<std::uint8_t>& out, std::string_view text) {
  out.insert(out.end(), text.begin(), text.end());
}

struct Encoder {
  std::vector<std::uint8_t>& out;

  void operator()(const PointerControl& m) {
    append_le(out, m.x);
    append_le(out, m.y);
    append_le(out, m.reserved_24);
    append_le(out, m.buttons);
    append_le(out, m.reserved_32);
    append_le(out, m.wheel);
  }
  void operator()(const VideoInfo& m) {
    append_le(out, m.width);
    append_le(out, m.height);
  }
  void operator()(const KeyboardControl& m) {
    append_le(out, m.virtual_key);
    append_le(out, m.reserved_12);
    append_le(out, m.flags);
    append_le(out, m.down);
    append_le(out, m.repeat);
  }
  void operator()(const VideoKeyFrameRequest&) {}
  void operator()(const VideoReceiveStats& m) {
    append_le(out, m.version);
    append_le(out, m.reserved_12);
    append_le(out, m.reserved_16);
    append_le(out, m.reserved_24);
    append_le(out, m.reserved_28);
    append_le(out, m.reserved_32);
    append_le(out, m.reserved_40);
    append_le(out, m.reserved_44);
    append_le(out, m.received_count);
    append_le(out, m.lost_count);
    append_le(out, m.reserved_56);
    append_le(out, m.congestion_count_a);
    append_le(out, m.congestion_count_b);
    append_le(out, m.delay_a);
    append_le(out, m.delay_b);
  }
  void operator()(const CursorImage& m) {
    append_le(out, m.reserved_8);
    append_le(out, m.reserved_12);
    append_le(out, m.width);
    append_le(out, m.height);
    append_le(out, m.hotspot_x);
    append_le(out, m.hotspot_y);
    append_le(out, m.blocks_x);
    append_le(out, m.blocks_y);
    append_le(out, static_cast<std::uint32_t>(m.data.size()));
    out.insert(out.end(), m.data.begin(), m.data.end());
  }
  void operator()(const RefreshScreenSources&) {}
  void operator()(const ScreenSources& m) {
    append_le(out, m.reserved_8);
    append_le(out, static_cast<std::uint32_t>(m.sources.size()));
    for (const auto& e : m.sources) {
      append_le(out, e.id);
      append_le(out, e.display_id);
      append_le(out, e.x);
      append_le(out, e.y);
      append_le(out, e.width);
      append_le(out, e.height);
      append_le(out, static_cast<std::uint32_t>(e.title.size()));
      append_bytes(out, e.title);
    }
  }
  void operator()(const SelectScreenSource& m) { append_le(out, m.source_id); }
  void operator()(const DebugStats& m) {
    append_le(out, m.reserved_8);
    append_le(out, m.reserved_12);
    append_le(out, m.target_bps);
    append_le(out, m.reserved_20);
    append_le(out, m.frame_width);
    append_le(out, m.frame_height);
    append_le(out, static_cast<std::uint32_t>(m.text.size()));
    append_bytes(out, m.text);
  }
  void operator()(const LockSession&) {}
  void operator()(const SecureAttention&) {}
};

ArcPayload decode_fixed(std::uint32_t kind, std::span<const std::uint8_t> b) {
  switch (kind) {
    case 0:
      return PointerControl{read_le<double>(b, 8),         read_le<double>(b, 16),
                            read_le<std::uint32_t>(b, 24), read_le<std::uint32_t>(b, 28),
                            read_le<double>(b, 32),        read_le<double>(b, 40)};
    case 1:
      return VideoInfo{read_le<std::uint32_t>(b, 8), read_le<std::uint32_t>(b, 12)};
    case 2:
      return KeyboardControl{read_le<std::uint32_t>(b, 8), read_le<std::uint32_t>(b, 12),
                             read_le<std::uint32_t>(b, 16), read_le<std::uint32_t>(b, 20),
                             read_le<std::uint32_t>(b, 24)};
    case 3:
      return VideoKeyFrameRequest{};
    case 4:
      return VideoReceiveStats{read_le<std::uint32_t>(b, 8),  read_le<std::uint32_t>(b, 12),
                               read_le<std::uint64_t>(b, 16), read_le<std::uint32_t>(b, 24),
                               read_le<std::uint32_t>(b, 28), read_le<std::uint64_t>(b, 32),
                               read_le<std::uint32_t>(b, 40), read_le<std::uint32_t>(b, 44),
                               read_le<std::uint32_t>(b, 48), read_le<std::uint32_t>(b, 52),
                               read_le<std::uint32_t>(b, 56), read_le<std::uint32_t>(b, 60),
                               read_le<std::uint32_t>(b, 64), read_le<std::int32_t>(b, 68),
                               read_le<std::int32_t>(b, 72)};
    case 6:
      return RefreshScreenSources{};
    case 8:
      return SelectScreenSource{read_le<std::uint64_t>(b, 8)};
    case 10:
      return LockSession{};
    default:
      return SecureAttention{};
  }
}

}  // namespace

std::string_view kind_name(std::uint32_t kind) {
  return kind <= kMaxKind ? kNames[kind] : std::string_view("Unknown");
}

std::string ArcDecodeError::to_string() const {
  switch (kind) {
    case Kind::TooShort:
      return "TooShort";
    case Kind::UnknownType:
      return fmt::format("UnknownType({})", unknown_type);
    case Kind::LengthMismatch:
      return fmt::format("LengthMismatch {{ declared: {}, expected: {} }}", declared, expected);
  }
  return "TooShort";
}

std::vector<std::uint8_t> ArcMessage::encode() const {
  std::vector<std::uint8_t> out;
  const std::size_t length = buffer_length(payload);
  out.reserve(length);
  append_le(out, kind());
  append_le(out, encoded_length(payload));
  std::visit(Encoder{out}, payload);
  PELM_CHECK(out.size() == length, "an encoded message is as long as it was sized");
  return out;
}

std::expected<ArcMessage, ArcDecodeError> ArcMessage::decode(std::span<const std::uint8_t> b) {
  if (b.size() < kHeaderSize) return std::unexpected(ArcDecodeError::too_short());
  const auto kind = read_le<std::uint32_t>(b, 0);
  const auto declared = read_le<std::uint32_t>(b, 4);
  if (kind > kMaxKind) return std::unexpected(ArcDecodeError::unknown(kind));

  if (kFixedSize[kind] != 0) {
    const std::uint32_t size = kFixedSize[kind];
    if (declared != size) return std::unexpected(ArcDecodeError::length_mismatch(declared, size));
    if (b.size() < size) return std::unexpected(ArcDecodeError::too_short());
    return ArcMessage{decode_fixed(kind, b)};
  }

  if (kind == 5 || kind == 9) {
    const std::size_t fixed = kind == 5 ? kCursorFixed : kDebugStatsFixed;
    if (b.size() < fixed) return std::unexpected(ArcDecodeError::too_short());
    const auto n = read_le<std::uint32_t>(b, fixed - 4);
    const std::uint64_t expected = fixed + static_cast<std::uint64_t>(n);
    if (declared != expected) {
      return std::unexpected(ArcDecodeError::length_mismatch(declared, expected));
    }
    if (b.size() < declared) return std::unexpected(ArcDecodeError::too_short());
    const auto body = b.subspan(fixed, n);
    if (kind == 5) {
      CursorImage m;
      m.reserved_8 = read_le<std::uint32_t>(b, 8);
      m.reserved_12 = read_le<std::uint32_t>(b, 12);
      m.width = read_le<std::uint32_t>(b, 16);
      m.height = read_le<std::uint32_t>(b, 20);
      m.hotspot_x = read_le<std::int32_t>(b, 24);
      m.hotspot_y = read_le<std::int32_t>(b, 28);
      m.blocks_x = read_le<std::uint32_t>(b, 32);
      m.blocks_y = read_le<std::uint32_t>(b, 36);
      m.data.assign(body.begin(), body.end());
      return ArcMessage{std::move(m)};
    }
    DebugStats m;
    m.reserved_8 = read_le<std::uint32_t>(b, 8);
    m.reserved_12 = read_le<std::uint32_t>(b, 12);
    m.target_bps = read_le<std::uint32_t>(b, 16);
    m.reserved_20 = read_le<std::uint32_t>(b, 20);
    m.frame_width = read_le<std::uint32_t>(b, 24);
    m.frame_height = read_le<std::uint32_t>(b, 28);
    m.text = utf8_lossy(body);
    return ArcMessage{std::move(m)};
  }

  // ScreenSources: entries are read as they come; the count is not trusted
  // for the allocation.
  if (b.size() < kScreenSourcesFixed) return std::unexpected(ArcDecodeError::too_short());
  ScreenSources m;
  m.reserved_8 = read_le<std::uint32_t>(b, 8);
  const auto count = read_le<std::uint32_t>(b, 12);
  m.sources.reserve(std::min<std::size_t>(count, kScreenSourcesReserveCap));
  std::size_t offset = kScreenSourcesFixed;
  for (std::uint32_t i = 0; i < count; ++i) {
    if (b.size() - offset < kScreenSourceEntryFixed) {
      return std::unexpected(ArcDecodeError::too_short());
    }
    const auto t = read_le<std::uint32_t>(b, offset + 32);
    if (b.size() - offset - kScreenSourceEntryFixed < t) {
      return std::unexpected(ArcDecodeError::too_short());
    }
    ScreenSource e;
    e.id = read_le<std::uint64_t>(b, offset);
    e.display_id = read_le<std::uint64_t>(b, offset + 8);
    e.x = read_le<std::int32_t>(b, offset + 16);
    e.y = read_le<std::int32_t>(b, offset + 20);
    e.width = read_le<std::int32_t>(b, offset + 24);
    e.height = read_le<std::int32_t>(b, offset + 28);
    e.title = utf8_lossy(b.subspan(offset + kScreenSourceEntryFixed, t));
    m.sources.push_back(std::move(e));
    offset += kScreenSourceEntryFixed + t;
  }
  if (offset != declared) return std::unexpected(ArcDecodeError::length_mismatch(declared, offset));
  return ArcMessage{std::move(m)};
}

std::string utf8_lossy(std::span<const std::uint8_t> in) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(in.size());
  std::size_t i = 0;
  while (i < in.size()) {
    const std::uint8_t b0 = in[i];
    if (b0 < 0x80) {
      out.push_back(static_cast<char>(b0));
      ++i;
      continue;
    }
    std::size_t len = 0;
    std::uint8_t lo = 0x80, hi = 0xBF;  // range of the second byte
    if (b0 >= 0xC2 && b0 <= 0xDF) {
      len = 2;
    } else if (b0 == 0xE0) {
      len = 3, lo = 0xA0;
    } else if ((b0 >= 0xE1 && b0 <= 0xEC) || b0 == 0xEE || b0 == 0xEF) {
      len = 3;
    } else if (b0 == 0xED) {
      len = 3, hi = 0x9F;
    } else if (b0 == 0xF0) {
      len = 4, lo = 0x90;
    } else if (b0 >= 0xF1 && b0 <= 0xF3) {
      len = 4;
    } else if (b0 == 0xF4) {
      len = 4, hi = 0x8F;
    }
    if (len == 0) {
      out.append(kReplacement);
      ++i;
      continue;
    }
    // Consume the longest valid prefix; a break inside it is one U+FFFD.
    std::size_t k = 1;
    while (k < len && i + k < in.size()) {
      const std::uint8_t c = in[i + k];
      const bool ok = k == 1 ? (c >= lo && c <= hi) : (c >= 0x80 && c <= 0xBF);
      if (!ok) break;
      ++k;
    }
    if (k == len) {
      out.append(reinterpret_cast<const char*>(in.data() + i), len);
    } else {
      out.append(kReplacement);
    }
    i += k;
  }
  return out;
}

}  // namespace pelm_core::arc
