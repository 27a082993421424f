// Helpers of the clipboard codec tests: hex literals and hand-built frames
// whose every header byte the test chooses.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pelm-core/src/clipboard/wire/wire.hpp"

namespace pelm_core::clipboard::testing {

inline Bytes hex(std::string_view text) {
  Bytes out;
  auto nibble = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
  int hi = -1;
  for (char c : text) {
    if (c == ' ' || c == '\n') continue;
    if (hi < 0) {
      hi = nibble(c);
    } else {
      out.push_back(static_cast<std::uint8_t>(hi << 4 | nibble(c)));
      hi = -1;
    }
  }
  return out;
}

inline Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

inline Uuid uuid_seq(std::uint8_t first) {
  Uuid u;
  for (std::size_t i = 0; i < 16; ++i) u[i] = static_cast<std::uint8_t>(first + i);
  return u;
}

// A frame laid out field by field, so that tests can break any one of them.
struct RawFrame {
  std::string magic = "CLP1";
  std::uint8_t version = 1;
  std::uint8_t reserved5 = 0;
  std::uint16_t header_length = 128;
  std::uint16_t frame_type = 1;
  std::uint16_t reserved10 = 0;
  std::int64_t payload_length = -1;  // -1: the payload's size
  Uuid connection = uuid_seq(0x00);
  Uuid attempt = uuid_seq(0x10);
  Uuid agent = uuid_seq(0x20);
  Uuid sender = uuid_seq(0x30);
  Uuid generation_id{};
  std::uint64_t high = 0;
  std::uint64_t low = 0;
  std::uint64_t sequence = 1;
  std::uint64_t request_id = 0;
  Bytes payload;

  Bytes build() const {
    Bytes out;
    wire::Writer w(out);
    for (char c : magic) w.u8(static_cast<std::uint8_t>(c));
    w.u8(version);
    w.u8(reserved5);
    w.u16(header_length);
    w.u16(frame_type);
    w.u16(reserved10);
    w.u32(static_cast<std::uint32_t>(payload_length < 0 ? payload.size() : payload_length));
    w.raw(connection);
    w.raw(attempt);
    w.raw(agent);
    w.raw(sender);
    w.raw(generation_id);
    w.u64(high);
    w.u64(low);
    w.u64(sequence);
    w.u64(request_id);
    w.raw(payload);
    return out;
  }
};

}  // namespace pelm_core::clipboard::testing
