#include "pelm-core/src/a1dc/packetizer.hpp"

#include <algorithm>
#include <limits>

#include "pelm-core/src/bytes/le.hpp"

namespace pelm_core::a1dc::packetizer {

using detail::Limits;
using detail::Obu;
using detail::PacketPlan;

std::string PacketizeError::to_string() const {
  switch (kind_) {
    case Kind::UnsupportedCodec:
      return "unsupported codec for A1DC packetizer: " + std::string(encode::codec_name(codec_));
    case Kind::EmptyPayload:
      return "frame payload is empty";
    case Kind::PayloadTooLarge:
      return "frame payload exceeds u32::MAX bytes";
    case Kind::MaxMessageTooSmall:
      return "max_message_size must exceed A1DC header (48 B)";
    case Kind::MaxMessageTooLarge:
      return "max_message_size - 48 exceeds i32::MAX";
    case Kind::ParseFailed:
      return "failed to parse AV1 OBU stream";
    case Kind::PacketCount:
      return "AV1 planner produced 0 or >u16::MAX packets";
    case Kind::WriterFailed:
      return "internal: AV1 payload writer failed";
    case Kind::OverBudget:
      return "serialized packet exceeds the A1DC message budget";
  }
  return "internal: AV1 payload writer failed";
}

namespace detail {
namespace {

constexpr int kObuTemporalDelimiter = 2;
constexpr int kObuTileList = 8;
constexpr int kObuPadding = 15;
constexpr std::uint8_t kObuHasSize = 0x02;
constexpr std::uint8_t kObuHasExtension = 0x04;

// The largest fragment f with f + leb128_size(f) <= remaining.
std::int32_t max_fragment_size(std::int32_t remaining) {
  if (remaining <= 1) return 0;
  if (remaining < 129) return remaining - 1;
  if (remaining < 16386) return remaining - 2;
  if (remaining < 2097155) return remaining - 3;
  if (remaining < 268435460) return remaining - 4;
  return remaining - 5;
}

}  // namespace

int leb128_size(std::uint64_t value) {
  int n = 1;
  while (value >= 0x80) {
    value >>= 7;
    ++n;
  }
  return n;
}

std::expected<std::vector<Obu>, PacketizeError> parse_obus(std::span<const std::uint8_t> data) {
  const PacketizeError fail(PacketizeError::Kind::ParseFailed);
  std::vector<Obu> obus;
  std::size_t pos = 0;
  while (pos < data.size()) {
    Obu obu;
    obu.header = data[pos++];
    if (obu.header & kObuHasExtension) {
      if (pos >= data.size()) return std::unexpected(fail);
      obu.extension = data[pos++];
    }
    std::size_t payload_size;
    if (obu.header & kObuHasSize) {
      std::uint64_t value = 0;
      bool too_large = false;
      bool done = false;
      for (int i = 0; i < 10; ++i) {
        if (pos >= data.size()) return std::unexpected(fail);
        const std::uint8_t b = data[pos++];
        const std::uint64_t bits = b & 0x7F;
        if (i < 9) {
          value |= bits << (7 * i);
        } else if (bits > 1) {
          too_large = true;  // beyond 64 bits
        } else {
          value |= bits << 63;
        }
        if ((b & 0x80) == 0) {
          done = true;
          break;
        }
      }
      if (!done) return std::unexpected(fail);
      if (too_large || value >= (1ull << 31) || value > data.size() - pos) {
        return std::unexpected(fail);
      }
      payload_size = static_cast<std::size_t>(value);
    } else {
      payload_size = data.size() - pos;
    }
    const std::uint64_t total = static_cast<std::uint64_t>(obu.header_bytes()) + payload_size;
    if (total > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) {
      return std::unexpected(fail);
    }
    obu.payload_offset = pos;
    obu.payload_size = payload_size;
    obu.size = static_cast<std::int32_t>(total);
    pos += payload_size;
    const int type = obu.type();
    if (type != kObuTemporalDelimiter && type != kObuTileList && type != kObuPadding) {
      obus.push_back(obu);
    }
  }
  return obus;
}

std::vector<PacketPlan> plan_packets(const std::vector<Obu>& obus, Limits& limits) {
  std::vector<PacketPlan> packets;
  if (obus.empty()) return packets;
  if (limits.max_payload - limits.last_packet_reduction < 3 ||
      limits.max_payload - limits.first_packet_reduction < 3) {
    return packets;
  }
  limits.max_payload -= 1;  // the aggregation header
  const std::int32_t max = limits.max_payload;

  packets.push_back(PacketPlan{});
  std::int32_t remaining = max - limits.first_packet_reduction;

  for (std::size_t i = 0; i < obus.size(); ++i) {
    const bool last = i + 1 == obus.size();
    const std::int32_t s = obus[i].size;
    const auto index = static_cast<std::int32_t>(i);

    std::int32_t extra = 0;
    {
      const PacketPlan& p = packets.back();
      if (p.num_obu_elements != 0 && p.num_obu_elements <= 3) extra = leb128_size(p.last_obu_size);
      const std::int32_t needed = p.num_obu_elements >= 3 ? 2 : 1;
      if (remaining < extra + needed) {
        packets.push_back(PacketPlan{index, 0, 0, 0, 0});
        remaining = max;
        extra = 0;
      }
    }
    PacketPlan& p = packets.back();
    p.packet_size += extra;
    remaining -= extra;
    p.num_obu_elements += 1;
    const bool must_write_size = p.num_obu_elements > 3;
    const std::int32_t required = must_write_size ? s + leb128_size(s) : s;

    std::int32_t available = remaining;
    if (last) {
      if (packets.size() == 1) {
        available += limits.first_packet_reduction - limits.single_packet_reduction;
      } else {
        available -= limits.last_packet_reduction;
      }
    }
    if (required <= available) {
      p.last_obu_size = s;
      p.packet_size += required;
      remaining -= required;
      continue;
    }

    // The OBU does not fit: its first fragment fills this packet.
    const std::int32_t limit = must_write_size ? max_fragment_size(remaining) : remaining;
    const std::int32_t first_fragment = std::min(s - 1, limit);
    if (first_fragment == 0) {
      p.num_obu_elements -= 1;
      p.packet_size -= extra;
    } else {
      p.packet_size += first_fragment + (must_write_size ? leb128_size(first_fragment) : 0);
      p.last_obu_size = first_fragment;
    }
    std::int32_t offset = first_fragment;
    while (offset + max < s) {
      packets.push_back(PacketPlan{index, 1, offset, max, max});
      offset += max;
    }
    std::int32_t last_fragment = s - offset;
    if (last && last_fragment > max - limits.last_packet_reduction) {
      const std::int32_t part =
          std::min((last_fragment + limits.last_packet_reduction) / 2, last_fragment - 1);
      packets.push_back(PacketPlan{index, 1, offset, part, part});
      offset += part;
      last_fragment -= part;
    }
    packets.push_back(PacketPlan{index, 1, offset, last_fragment, last_fragment});
    remaining = max - last_fragment;
  }
  return packets;
}

std::vector<PacketPlan> plan_frame(const std::vector<Obu>& obus, std::int32_t max_payload) {
  Limits limits{max_payload, 0, 0, 0};
  std::vector<PacketPlan> plan = plan_packets(obus, limits);
  const auto n = static_cast<std::int64_t>(plan.size());
  if (n < 2) return plan;

  // Spread the unused room over the packets when it is worth a second pass.
  const std::int32_t m = limits.max_payload;
  std::int64_t unused = 0;
  for (std::int64_t k = 0; k < n; ++k) {
    std::int64_t space = static_cast<std::int64_t>(m) - 1;
    if (k == 0) {
      space -= limits.first_packet_reduction;
    } else if (k == n - 1) {
      space -= limits.last_packet_reduction;
    }
    const std::int64_t left = space - plan[static_cast<std::size_t>(k)].packet_size;
    if (left >= 0) unused += left;
  }
  if (unused <= 10 * n) return plan;
  const std::int64_t d = unused / n;
  if (!(d >= 2 && d < m)) return plan;
  const auto reduced = static_cast<std::int32_t>(m - d + 1);
  if (reduced - limits.first_packet_reduction < 3 || reduced - limits.last_packet_reduction < 3) {
    return plan;
  }
  Limits second{reduced, limits.first_packet_reduction, limits.last_packet_reduction,
                limits.single_packet_reduction};
  std::vector<PacketPlan> evened = plan_packets(obus, second);
  if (static_cast<std::int64_t>(evened.size()) == n) return evened;
  return plan;
}

}  // namespace detail

namespace {

void write_leb128(std::uint8_t*& out, std::uint64_t value) {
  while (value >= 0x80) {
    *out++ = static_cast<std::uint8_t>(value | 0x80);
    value >>= 7;
  }
  *out++ = static_cast<std::uint8_t>(value);
}

// Writes one planned payload after the message's header; false when the plan
// and the OBUs disagree.
bool write_payload(const std::vector<Obu>& obus, const PacketPlan& plan,
                   std::span<const std::uint8_t> data, bool key, bool first_packet,
                   std::uint8_t* begin, std::uint8_t* end) {
  const auto first = static_cast<std::size_t>(plan.first_obu);
  const auto num = static_cast<std::size_t>(plan.num_obu_elements);
  const std::size_t last_index = first + num - 1;
  const Obu& last_obu = obus[last_index];
  const std::int32_t last_start = num == 1 ? plan.first_obu_offset : 0;

  std::uint8_t agg = 0;
  if (plan.first_obu_offset > 0) agg |= kAggZ;
  if (static_cast<std::int64_t>(last_start) + plan.last_obu_size < last_obu.size) agg |= kAggY;
  if (num <= 3) agg |= static_cast<std::uint8_t>(num << 4);
  if (first_packet && key && obus[0].type() == 1) agg |= kAggN;

  std::uint8_t* out = begin;
  auto room = [&](std::size_t n) { return static_cast<std::size_t>(end - out) >= n; };
  if (!room(1)) return false;
  *out++ = agg;

  for (std::size_t e = 0; e < num; ++e) {
    const Obu& obu = obus[first + e];
    const std::int32_t offset = e == 0 ? plan.first_obu_offset : 0;
    const bool is_last = e + 1 == num;
    std::int64_t fragment = is_last ? plan.last_obu_size : obu.size - offset;
    if (fragment < 0) return false;
    if (!is_last || num > 3) {
      const auto len =
          static_cast<std::size_t>(detail::leb128_size(static_cast<std::uint64_t>(fragment)));
      if (!room(len)) return false;
      write_leb128(out, static_cast<std::uint64_t>(fragment));
    }
    if (offset == 0 && fragment > 0) {
      if (!room(1)) return false;
      *out++ = static_cast<std::uint8_t>(obu.header & ~0x02);
      --fragment;
    }
    if (obu.header_bytes() == 2 && offset <= 1 && fragment > 0) {
      if (!room(1)) return false;
      *out++ = obu.extension;
      --fragment;
    }
    const std::int64_t payload_from = std::max<std::int64_t>(0, offset - obu.header_bytes());
    if (payload_from + fragment > static_cast<std::int64_t>(obu.payload_size)) return false;
    if (!room(static_cast<std::size_t>(fragment))) return false;
    const auto src = data.subspan(obu.payload_offset + static_cast<std::size_t>(payload_from),
                                  static_cast<std::size_t>(fragment));
    out = std::copy(src.begin(), src.end(), out);
  }
  return out == end;
}

}  // namespace

std::expected<std::vector<PacketizedPacket>, PacketizeError> Packetizer::packetize(
    const encode::EncodedFrame& frame) {
  using Kind = PacketizeError::Kind;
  if (frame.codec != encode::Codec::Av1) {
    return std::unexpected(PacketizeError(Kind::UnsupportedCodec, frame.codec));
  }
  if (frame.data.empty()) return std::unexpected(PacketizeError(Kind::EmptyPayload));
  if (frame.data.size() > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(PacketizeError(Kind::PayloadTooLarge));
  }
  if (max_message_size_ <= kHeaderSize) {
    return std::unexpected(PacketizeError(Kind::MaxMessageTooSmall));
  }
  if (max_message_size_ - kHeaderSize >
      static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
    return std::unexpected(PacketizeError(Kind::MaxMessageTooLarge));
  }

  auto obus = detail::parse_obus(frame.data);
  if (!obus) return std::unexpected(obus.error());
  const std::vector<PacketPlan> plan =
      detail::plan_frame(*obus, static_cast<std::int32_t>(max_message_size_ - kHeaderSize));
  if (plan.empty() || plan.size() > 65535) {
    return std::unexpected(PacketizeError(Kind::PacketCount));
  }

  const auto timestamp = static_cast<std::uint32_t>(
      static_cast<unsigned __int128>(frame.capture_us) * 90000u / 1000000u);
  const auto count = static_cast<std::uint16_t>(plan.size());
  std::vector<PacketizedPacket> packets;
  packets.reserve(plan.size());
  for (std::size_t k = 0; k < plan.size(); ++k) {
    const PacketPlan& p = plan[k];
    const bool consistent =
        p.num_obu_elements >= 1 && p.first_obu >= 0 &&
        static_cast<std::size_t>(p.first_obu) < obus->size() && p.first_obu_offset >= 0 &&
        p.first_obu_offset < (*obus)[static_cast<std::size_t>(p.first_obu)].size &&
        p.last_obu_size >= 1 && p.packet_size >= 0 &&
        static_cast<std::size_t>(p.first_obu) + static_cast<std::size_t>(p.num_obu_elements) <=
            obus->size();
    if (!consistent) return std::unexpected(PacketizeError(Kind::WriterFailed));

    const std::size_t payload_size = static_cast<std::size_t>(p.packet_size) + 1;
    PacketizedPacket packet;
    packet.message.assign(kHeaderSize + payload_size, 0);
    std::uint8_t* payload = packet.message.data() + kHeaderSize;
    if (!write_payload(*obus, p, frame.data, frame.key, k == 0, payload, payload + payload_size)) {
      return std::unexpected(PacketizeError(Kind::WriterFailed));
    }

    packet.frame_counter = frame.frame_counter;
    packet.timestamp = timestamp;
    packet.capture_us = frame.capture_us;
    packet.width = frame.width;
    packet.height = frame.height;
    packet.frame_size = static_cast<std::uint32_t>(frame.data.size());
    packet.sequence = next_sequence_++;
    packet.index = static_cast<std::uint16_t>(k);
    packet.count = count;
    packet.flags =
        static_cast<std::uint16_t>((frame.key ? kFlagKey : 0) | (k == 0 ? kFlagFirst : 0) |
                                   (k + 1 == plan.size() ? kFlagLast : 0));
    if (payload_size + kHeaderSize > max_message_size_) {
      return std::unexpected(PacketizeError(Kind::OverBudget));
    }

    std::uint8_t* h = packet.message.data();
    h[0] = 'A', h[1] = '1', h[2] = 'D', h[3] = 'C';
    bytes::write_le<std::uint16_t>(h + 4, kVersion);
    bytes::write_le<std::uint16_t>(h + 6, static_cast<std::uint16_t>(kHeaderSize));
    bytes::write_le<std::uint32_t>(h + 8, packet.frame_counter);
    bytes::write_le<std::uint32_t>(h + 12, packet.timestamp);
    bytes::write_le<std::uint64_t>(h + 16, packet.capture_us);
    bytes::write_le<std::uint32_t>(h + 24, packet.width);
    bytes::write_le<std::uint32_t>(h + 28, packet.height);
    bytes::write_le<std::uint32_t>(h + 32, packet.frame_size);
    bytes::write_le<std::uint16_t>(h + 36, packet.sequence);
    bytes::write_le<std::uint16_t>(h + 38, packet.index);
    bytes::write_le<std::uint16_t>(h + 40, packet.count);
    bytes::write_le<std::uint16_t>(h + 42, packet.flags);
    bytes::write_le<std::uint32_t>(h + 44, static_cast<std::uint32_t>(payload_size));
    packets.push_back(std::move(packet));
  }
  return packets;
}

}  // namespace pelm_core::a1dc::packetizer
