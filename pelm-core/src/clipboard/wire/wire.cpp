#include "pelm-core/src/clipboard/wire/wire.hpp"

#include <algorithm>
#include <cstring>

namespace pelm_core::clipboard {

bool uuid_is_zero(const Uuid& uuid) {
  return std::all_of(uuid.begin(), uuid.end(), [](std::uint8_t b) { return b == 0; });
}

bool Generation::is_zero() const { return uuid_is_zero(id) && high == 0 && low == 0; }

bool Generation::is_complete() const { return !uuid_is_zero(id) && high != 0 && low != 0; }

}  // namespace pelm_core::clipboard

namespace pelm_core::clipboard::wire {

namespace {

template <class T>
std::optional<T> read_be(std::span<const std::uint8_t> bytes, std::size_t& pos) {
  if (bytes.size() - pos < sizeof(T)) return std::nullopt;
  T value = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i) value = static_cast<T>((value << 8) | bytes[pos + i]);
  pos += sizeof(T);
  return value;
}

template <class T>
void write_be(Bytes& out, T value) {
  for (std::size_t i = sizeof(T); i-- > 0;)
    out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

template <std::size_t N>
std::optional<std::array<std::uint8_t, N>> read_array(std::span<const std::uint8_t> bytes,
                                                      std::size_t& pos) {
  if (bytes.size() - pos < N) return std::nullopt;
  std::array<std::uint8_t, N> out;
  std::memcpy(out.data(), bytes.data() + pos, N);
  pos += N;
  return out;
}

}  // namespace

std::optional<std::uint8_t> Reader::u8() { return read_be<std::uint8_t>(bytes_, pos_); }
std::optional<std::uint16_t> Reader::u16() { return read_be<std::uint16_t>(bytes_, pos_); }
std::optional<std::uint32_t> Reader::u32() { return read_be<std::uint32_t>(bytes_, pos_); }
std::optional<std::uint64_t> Reader::u64() { return read_be<std::uint64_t>(bytes_, pos_); }
std::optional<Uuid> Reader::uuid() { return read_array<16>(bytes_, pos_); }
std::optional<Digest> Reader::digest() { return read_array<32>(bytes_, pos_); }

std::optional<std::span<const std::uint8_t>> Reader::bytes(std::size_t n) {
  if (remaining() < n) return std::nullopt;
  auto out = bytes_.subspan(pos_, n);
  pos_ += n;
  return out;
}

void Writer::u16(std::uint16_t v) { write_be(out_, v); }
void Writer::u32(std::uint32_t v) { write_be(out_, v); }
void Writer::u64(std::uint64_t v) { write_be(out_, v); }

RawHeader read_raw_header(std::span<const std::uint8_t> frame) {
  RawHeader raw;
  Reader r(frame.first(kHeaderBytes));
  for (auto& b : raw.magic) b = *r.u8();
  raw.version = *r.u8();
  raw.reserved5 = *r.u8();
  raw.header_length = *r.u16();
  raw.header.frame_type = *r.u16();
  raw.reserved10 = *r.u16();
  raw.payload_length = *r.u32();
  raw.header.connection_id = *r.uuid();
  raw.header.attempt_id = *r.uuid();
  raw.header.agent_instance_id = *r.uuid();
  raw.header.sender_endpoint = *r.uuid();
  raw.header.generation.id = *r.uuid();
  raw.header.generation.high = *r.u64();
  raw.header.generation.low = *r.u64();
  raw.header.sequence = *r.u64();
  raw.header.request_id = *r.u64();
  return raw;
}

Bytes write_frame(std::string_view magic, const FrameHeader& h,
                  std::span<const std::uint8_t> payload) {
  Bytes out;
  out.reserve(kHeaderBytes + payload.size());
  Writer w(out);
  for (char c : magic.substr(0, 4)) w.u8(static_cast<std::uint8_t>(c));
  w.u8(1);
  w.u8(0);
  w.u16(static_cast<std::uint16_t>(kHeaderBytes));
  w.u16(h.frame_type);
  w.u16(0);
  w.u32(static_cast<std::uint32_t>(payload.size()));
  w.raw(h.connection_id);
  w.raw(h.attempt_id);
  w.raw(h.agent_instance_id);
  w.raw(h.sender_endpoint);
  w.raw(h.generation.id);
  w.u64(h.generation.high);
  w.u64(h.generation.low);
  w.u64(h.sequence);
  w.u64(h.request_id);
  w.raw(payload);
  return out;
}

}  // namespace pelm_core::clipboard::wire
