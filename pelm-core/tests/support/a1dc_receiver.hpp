// A receiver of A1DC messages for tests, written from the wire formats alone
// (the A1DC header and the AV1 RTP payload layout), independent of the
// packetizer's code: it checks each header, gathers a frame's messages by
// index, and rebuilds the low-overhead OBU stream (each OBU with its size
// field) that a decoder takes.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace pelm_test::a1dc {

struct Header {
  std::uint32_t frame_counter = 0;
  std::uint32_t timestamp = 0;
  std::uint64_t capture_us = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t frame_size = 0;
  std::uint16_t sequence = 0;
  std::uint16_t index = 0;
  std::uint16_t count = 0;
  std::uint16_t flags = 0;
  std::uint32_t payload_length = 0;
};

inline std::uint64_t get_le(std::span<const std::uint8_t> b, std::size_t off, int n) {
  std::uint64_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = (v << 8) | b[off + static_cast<std::size_t>(i)];
  return v;
}

// The header of one message, or an error text.
inline std::optional<Header> parse_header(std::span<const std::uint8_t> m, std::string* error) {
  auto fail = [&](const char* why) {
    if (error) *error = why;
    return std::optional<Header>();
  };
  if (m.size() < 48) return fail("shorter than the header");
  if (std::memcmp(m.data(), "A1DC", 4) != 0) return fail("bad magic");
  if (get_le(m, 4, 2) != 1) return fail("bad version");
  if (get_le(m, 6, 2) != 48) return fail("bad header length");
  Header h;
  h.frame_counter = static_cast<std::uint32_t>(get_le(m, 8, 4));
  h.timestamp = static_cast<std::uint32_t>(get_le(m, 12, 4));
  h.capture_us = get_le(m, 16, 8);
  h.width = static_cast<std::uint32_t>(get_le(m, 24, 4));
  h.height = static_cast<std::uint32_t>(get_le(m, 28, 4));
  h.frame_size = static_cast<std::uint32_t>(get_le(m, 32, 4));
  h.sequence = static_cast<std::uint16_t>(get_le(m, 36, 2));
  h.index = static_cast<std::uint16_t>(get_le(m, 38, 2));
  h.count = static_cast<std::uint16_t>(get_le(m, 40, 2));
  h.flags = static_cast<std::uint16_t>(get_le(m, 42, 2));
  h.payload_length = static_cast<std::uint32_t>(get_le(m, 44, 4));
  if (h.payload_length != m.size() - 48) return fail("payload length disagrees");
  if (h.count == 0 || h.index >= h.count) return fail("bad index or count");
  if (((h.flags & 2) != 0) != (h.index == 0)) return fail("first flag disagrees with index");
  if (((h.flags & 4) != 0) != (h.index + 1 == h.count)) return fail("last flag disagrees");
  return h;
}

inline void put_leb128(std::vector<std::uint8_t>& out, std::uint64_t v) {
  do {
    std::uint8_t b = v & 0x7F;
    v >>= 7;
    if (v) b |= 0x80;
    out.push_back(b);
  } while (v);
}

// An OBU as a decoder wants it: header with the has-size bit, the extension
// byte when the header announces one, the payload size, the payload.
inline void put_obu_with_size(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> obu) {
  const std::uint8_t header = obu[0] | 0x02;
  const std::size_t hdr = (header & 0x04) ? 2 : 1;
  out.push_back(header);
  if (hdr == 2) out.push_back(obu[1]);
  put_leb128(out, obu.size() - hdr);
  out.insert(out.end(), obu.begin() + static_cast<std::ptrdiff_t>(hdr), obu.end());
}

struct AggregationInfo {
  bool z = false, y = false, n = false;
  int w = 0;
  std::vector<std::size_t> element_sizes;
  bool length_before_last = false;
};

// Reassembles one frame from its messages (any order). Returns the OBU
// stream, or nullopt with a reason.
class FrameAssembler {
 public:
  std::optional<std::vector<std::uint8_t>> assemble(
      const std::vector<std::vector<std::uint8_t>>& messages, std::string* error,
      std::vector<AggregationInfo>* info = nullptr) {
    auto fail = [&](std::string why) {
      if (error) *error = std::move(why);
      return std::optional<std::vector<std::uint8_t>>();
    };
    std::map<std::uint16_t, const std::vector<std::uint8_t>*> by_index;
    std::optional<Header> first;
    for (const auto& m : messages) {
      std::string why;
      auto h = parse_header(m, &why);
      if (!h) return fail(why);
      if (!first) first = h;
      if (h->frame_counter != first->frame_counter || h->count != first->count ||
          h->frame_size != first->frame_size || (h->flags & 1) != (first->flags & 1)) {
        return fail("messages of different frames");
      }
      if (!by_index.emplace(h->index, &m).second) return fail("duplicate index");
    }
    if (!first || by_index.size() != first->count) return fail("missing messages");

    std::vector<std::uint8_t> out;
    std::vector<std::uint8_t> pending;  // an OBU (without size field) still being gathered
    bool open = false;
    for (const auto& [index, m] : by_index) {
      std::span<const std::uint8_t> p(m->data() + 48, m->size() - 48);
      if (p.empty()) return fail("empty payload");
      AggregationInfo ai;
      const std::uint8_t agg = p[0];
      ai.z = agg & 0x80;
      ai.y = agg & 0x40;
      ai.w = (agg >> 4) & 3;
      ai.n = agg & 0x08;
      if (agg & 0x07) return fail("reserved aggregation bits set");
      if (ai.z != open) return fail("Z bit disagrees with an open fragment");
      std::size_t pos = 1;
      std::vector<std::span<const std::uint8_t>> elements;
      while (pos < p.size()) {
        const bool last_by_w = ai.w != 0 && static_cast<int>(elements.size()) == ai.w - 1;
        std::size_t len;
        if (last_by_w) {
          len = p.size() - pos;
        } else {
          std::uint64_t v = 0;
          int shift = 0;
          while (true) {
            if (pos >= p.size() || shift > 56) return fail("bad element length");
            const std::uint8_t b = p[pos++];
            v |= static_cast<std::uint64_t>(b & 0x7F) << shift;
            shift += 7;
            if (!(b & 0x80)) break;
          }
          if (v > p.size() - pos) return fail("element longer than the payload");
          len = static_cast<std::size_t>(v);
          if (ai.w == 0 && pos + len == p.size()) ai.length_before_last = true;
        }
        elements.push_back(p.subspan(pos, len));
        ai.element_sizes.push_back(len);
        pos += len;
      }
      if (ai.w != 0 && static_cast<int>(elements.size()) != ai.w) return fail("W disagrees");
      if (elements.empty()) return fail("no elements");
      for (std::size_t e = 0; e < elements.size(); ++e) {
        if (!(e == 0 && ai.z)) {
          pending.clear();
        }
        pending.insert(pending.end(), elements[e].begin(), elements[e].end());
        const bool continues = e + 1 == elements.size() && ai.y;
        if (!continues) {
          if (pending.empty()) return fail("empty OBU");
          if (pending[0] & 0x02) return fail("OBU header keeps its has-size bit");
          put_obu_with_size(out, pending);
          pending.clear();
        }
      }
      open = ai.y;
      if (info) info->push_back(std::move(ai));
    }
    if (open) return fail("frame ends inside an OBU");
    header = *first;
    return out;
  }

  Header header;  // of the last assembled frame
};

}  // namespace pelm_test::a1dc
