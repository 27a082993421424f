#include "pelm-core/src/clipboard/protocol/protocol.hpp"

#include <algorithm>
#include <unordered_set>

#include "pelm-base/src/text/utf8.hpp"

namespace pelm_core::clipboard::protocol {

namespace {

using wire::Reader;
using wire::Writer;

std::string_view as_text(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

bool type_known(std::uint16_t t) {
  return t == kHello || t == kStatus || (t >= 256 && t <= 263) || t == kError;
}

// Types that name a request and so need a non-zero request id.
bool needs_request(std::uint16_t t) { return (t >= 257 && t <= 261) || t == kMetadataRequest; }
// Types that never name one.
bool forbids_request(std::uint16_t t) { return t == kHello || t == kStatus; }

bool related_type_valid(std::uint16_t t) { return t == 0 || type_known(t); }

bool status_flags_valid(std::uint8_t f) {
  if (f >= 64) return false;
  if ((f & 4) != 0 && (f & 1) == 0) return false;
  if ((f & 8) != 0 && (f & 2) == 0) return false;
  return true;
}

// Chunk count for `total` bytes in chunks of `chunk` (chunk not 0).
std::uint64_t chunks_for(std::uint64_t total, std::uint64_t chunk) {
  return total / chunk + (total % chunk != 0 ? 1 : 0);
}

}  // namespace

bool mime_valid(std::string_view mime) {
  if (mime.empty() || mime.size() > 255) return false;
  return std::all_of(mime.begin(), mime.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b >= 0x21 && b <= 0x7E && !(b >= 'A' && b <= 'Z');
  });
}

CodecResult<Bytes> encode_frame(const FrameHeader& header, std::span<const std::uint8_t> payload) {
  if (payload.size() > kMaxPayloadBytes)
    return codec_error("clipboard frame exceeds application cap");
  if (header.sequence == 0 || (needs_request(header.frame_type) && header.request_id == 0) ||
      (forbids_request(header.frame_type) && header.request_id != 0))
    return codec_error("invalid clipboard frame header");
  return wire::write_frame("CLP1", header, payload);
}

CodecResult<Frame> decode_frame(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < kHeaderBytes || bytes.size() > kMaxFrameBytes)
    return codec_error("invalid clipboard frame size");
  if (as_text(bytes.first(4)) != "CLP1") return codec_error("invalid clipboard frame magic");
  if (bytes[4] != 1 || bytes[5] != 0) return codec_error("unsupported clipboard protocol version");
  const wire::RawHeader raw = wire::read_raw_header(bytes);
  const FrameHeader& h = raw.header;
  if (!type_known(h.frame_type) || raw.header_length != kHeaderBytes || raw.reserved10 != 0 ||
      h.sequence == 0 || (needs_request(h.frame_type) && h.request_id == 0) ||
      (forbids_request(h.frame_type) && h.request_id != 0))
    return codec_error("invalid clipboard frame header fields");
  if (raw.payload_length != bytes.size() - kHeaderBytes)
    return codec_error("clipboard payload length mismatch");
  return Frame{h, Bytes(bytes.begin() + kHeaderBytes, bytes.end())};
}

CodecResult<Bytes> encode_hello(const Hello& h) {
  if ((h.role != 1 && h.role != 2) || h.direction > 3 || (h.capabilities & 3) != 3 ||
      h.max_frame_bytes < kHeaderBytes || h.max_frame_bytes > kMaxFrameBytes ||
      h.max_chunk_bytes == 0 || h.max_transfer_bytes == 0 || h.max_item_bytes == 0 ||
      h.request_window == 0 || h.mimes.size() > 32)
    return codec_error("invalid clipboard Hello limits");
  std::unordered_set<std::string_view> seen;
  for (const std::string& mime : h.mimes) {
    if (!mime_valid(mime) || !seen.insert(mime).second)
      return codec_error("invalid clipboard MIME");
  }
  Bytes out;
  Writer w(out);
  w.u8(h.role);
  w.u8(h.clipboard_state);
  w.u8(h.direction);
  w.u8(0);
  w.u32(h.capabilities);
  w.u32(h.max_frame_bytes);
  w.u32(h.max_chunk_bytes);
  w.u64(h.max_transfer_bytes);
  w.u32(h.max_item_bytes);
  w.u16(h.request_window);
  w.u16(static_cast<std::uint16_t>(h.mimes.size()));
  for (const std::string& mime : h.mimes) {
    w.u16(static_cast<std::uint16_t>(mime.size()));
    w.raw({reinterpret_cast<const std::uint8_t*>(mime.data()), mime.size()});
  }
  return out;
}

CodecResult<Hello> decode_hello(std::span<const std::uint8_t> payload) {
  if (payload.size() < 32) return codec_error("truncated clipboard Hello");
  Reader r(payload);
  Hello h;
  h.role = *r.u8();
  h.clipboard_state = *r.u8();
  h.direction = *r.u8();
  const std::uint8_t reserved = *r.u8();
  h.capabilities = *r.u32();
  h.max_frame_bytes = *r.u32();
  h.max_chunk_bytes = *r.u32();
  h.max_transfer_bytes = *r.u64();
  h.max_item_bytes = *r.u32();
  h.request_window = *r.u16();
  const std::uint16_t count = *r.u16();
  if (h.clipboard_state >= 5 || reserved != 0) return codec_error("invalid clipboard Hello fields");
  if ((h.role != 1 && h.role != 2) || h.direction > 3 || (h.capabilities & 3) != 3 ||
      h.max_frame_bytes < kHeaderBytes || h.max_frame_bytes > kMaxFrameBytes ||
      h.max_chunk_bytes == 0 || h.max_transfer_bytes == 0 || h.max_item_bytes == 0 ||
      h.request_window == 0 || count > 32)
    return codec_error("invalid clipboard Hello fields");
  std::unordered_set<std::string_view> seen;
  h.mimes.reserve(count);
  for (std::uint16_t i = 0; i < count; ++i) {
    const auto len = r.u16();
    if (!len) return codec_error("invalid clipboard Hello format");
    const auto bytes = r.bytes(*len);
    if (!bytes) return codec_error("invalid clipboard Hello format");
    const std::string_view mime = as_text(*bytes);
    if (!pelm_base::text::is_valid_utf8(mime) || !mime_valid(mime) || !seen.insert(mime).second)
      return codec_error("invalid clipboard Hello format");
    h.mimes.emplace_back(mime);
  }
  if (!r.at_end()) return codec_error("clipboard Hello has trailing bytes");
  return h;
}

CodecResult<Bytes> encode_status(const Status& s) {
  if (!status_flags_valid(s.direction_flags)) return codec_error("invalid clipboard status");
  Bytes out;
  Writer w(out);
  w.u8(s.clipboard_state);
  w.u8(s.direction_flags);
  w.u16(s.reason);
  return out;
}

CodecResult<Status> decode_status(std::span<const std::uint8_t> payload) {
  if (payload.size() != 4) return codec_error("invalid clipboard status payload");
  Reader r(payload);
  Status s{*r.u8(), *r.u8(), *r.u16()};
  if (s.clipboard_state >= 5 || !status_flags_valid(s.direction_flags))
    return codec_error("invalid clipboard status payload");
  return s;
}

CodecResult<Bytes> encode_format_list(std::span<const Format> formats) {
  if (formats.empty() || formats.size() > 32) return codec_error("invalid clipboard format count");
  std::unordered_set<std::uint32_t> ids;
  std::unordered_set<std::string_view> mimes;
  for (const Format& f : formats) {
    if (f.format_id == 0 || f.flags > 1 || (f.flags == 0 && f.size != 0) ||
        !ids.insert(f.format_id).second || !mimes.insert(f.mime).second)
      return codec_error("invalid clipboard format descriptor");
    if (!mime_valid(f.mime)) return codec_error("invalid clipboard MIME");
  }
  Bytes out;
  Writer w(out);
  w.u16(static_cast<std::uint16_t>(formats.size()));
  w.u16(0);
  for (const Format& f : formats) {
    w.u32(f.format_id);
    w.u32(f.flags);
    w.u64(f.size);
    w.u16(static_cast<std::uint16_t>(f.mime.size()));
    w.raw({reinterpret_cast<const std::uint8_t*>(f.mime.data()), f.mime.size()});
  }
  return out;
}

CodecResult<std::vector<Format>> decode_format_list(std::span<const std::uint8_t> payload) {
  Reader r(payload);
  const auto count = r.u16();
  const auto reserved = r.u16();
  if (!count || !reserved || *count == 0 || *count > 32 || *reserved != 0)
    return codec_error("invalid clipboard format-list prefix");
  std::vector<Format> out;
  out.reserve(*count);
  std::unordered_set<std::uint32_t> ids;
  std::unordered_set<std::string_view> mimes;
  for (std::uint16_t i = 0; i < *count; ++i) {
    const auto id = r.u32();
    const auto flags = r.u32();
    const auto size = r.u64();
    const auto len = r.u16();
    // A failed read leaves the cursor where it was, so every one is checked.
    if (!id || !flags || !size || !len) return codec_error("invalid clipboard format descriptor");
    const auto bytes = r.bytes(*len);
    if (!bytes) return codec_error("invalid clipboard format descriptor");
    const std::string_view mime = as_text(*bytes);
    if (!mime_valid(mime) || *id == 0 || *flags > 1 || (*flags == 0 && *size != 0) ||
        !ids.insert(*id).second || !mimes.insert(mime).second)
      return codec_error("invalid clipboard format descriptor");
    out.push_back(Format{std::string(mime), *size, *id, *flags});
  }
  if (!r.at_end()) return codec_error("clipboard format list has trailing bytes");
  return out;
}

Bytes encode_data_request(const DataRequest& q) {
  Bytes out;
  Writer w(out);
  w.u32(q.format_id);
  w.u32(q.transfer_flags);
  w.u32(q.chunk_bytes);
  w.u32(0);
  return out;
}

CodecResult<DataRequest> decode_data_request(std::span<const std::uint8_t> payload) {
  if (payload.size() != 16) return codec_error("invalid clipboard data request payload");
  Reader r(payload);
  DataRequest q{*r.u32(), *r.u32(), *r.u32()};
  const std::uint32_t reserved = *r.u32();
  if (q.format_id == 0 || q.transfer_flags > 3 || (q.transfer_flags & 2) == 0 ||
      q.chunk_bytes == 0 || reserved != 0)
    return codec_error("invalid clipboard data request payload");
  return q;
}

Bytes encode_data_begin(const DataBegin& b) {
  Bytes out;
  Writer w(out);
  w.u32(b.format_id);
  w.u32(0);
  w.u64(b.total_bytes);
  w.u32(b.chunk_bytes);
  w.u32(b.chunk_count);
  w.raw(b.sha256);
  return out;
}

CodecResult<DataBegin> decode_data_begin(std::span<const std::uint8_t> payload) {
  if (payload.size() != 56) return codec_error("truncated clipboard data-begin payload");
  Reader r(payload);
  DataBegin b;
  b.format_id = *r.u32();
  const std::uint32_t reserved = *r.u32();
  b.total_bytes = *r.u64();
  b.chunk_bytes = *r.u32();
  b.chunk_count = *r.u32();
  b.sha256 = *r.digest();
  bool consistent;
  if (b.total_bytes == 0) {
    consistent = b.chunk_bytes == 0 && b.chunk_count == 0;
  } else {
    consistent = b.chunk_bytes != 0 && chunks_for(b.total_bytes, b.chunk_bytes) == b.chunk_count;
  }
  if (b.format_id == 0 || reserved != 0 || !consistent)
    return codec_error("invalid clipboard data-begin descriptor");
  return b;
}

Bytes encode_data_chunk(std::uint32_t format_id, std::uint32_t chunk_index, std::uint64_t offset,
                        std::span<const std::uint8_t> data) {
  Bytes out;
  out.reserve(24 + data.size());
  Writer w(out);
  w.u32(format_id);
  w.u32(chunk_index);
  w.u64(offset);
  w.u32(static_cast<std::uint32_t>(data.size()));
  w.u32(0);
  w.raw(data);
  return out;
}

CodecResult<DataChunk> decode_data_chunk(std::span<const std::uint8_t> payload) {
  if (payload.size() < 24) return codec_error("invalid clipboard data chunk payload");
  Reader r(payload);
  DataChunk c;
  c.format_id = *r.u32();
  c.chunk_index = *r.u32();
  c.offset = *r.u64();
  const std::uint32_t length = *r.u32();
  const std::uint32_t reserved = *r.u32();
  if (length == 0 || length != payload.size() - 24 || c.format_id == 0 || reserved != 0)
    return codec_error("invalid clipboard data chunk payload");
  c.data = payload.subspan(24);
  return c;
}

Bytes encode_data_end(const DataEnd& e) {
  Bytes out;
  Writer w(out);
  w.u32(e.format_id);
  w.u32(e.chunk_count);
  w.u64(e.total_bytes);
  w.raw(e.sha256);
  return out;
}

CodecResult<DataEnd> decode_data_end(std::span<const std::uint8_t> payload) {
  if (payload.size() != 48) return codec_error("invalid clipboard data-end payload");
  Reader r(payload);
  DataEnd e;
  e.format_id = *r.u32();
  e.chunk_count = *r.u32();
  e.total_bytes = *r.u64();
  e.sha256 = *r.digest();
  if (e.format_id == 0 || (e.chunk_count != 0 && e.total_bytes == 0))
    return codec_error("invalid clipboard data-end payload");
  return e;
}

Bytes encode_apply_result(const ApplyResult& a) {
  Bytes out;
  Writer w(out);
  w.u32(a.format_id);
  w.u16(a.outcome);
  w.u16(a.error_code);
  w.u64(a.applied_bytes);
  return out;
}

CodecResult<ApplyResult> decode_apply_result(std::span<const std::uint8_t> payload) {
  if (payload.size() != 16) return codec_error("invalid clipboard apply-result payload");
  Reader r(payload);
  ApplyResult a{*r.u32(), *r.u16(), *r.u16(), *r.u64()};
  bool ok = a.format_id != 0 && a.outcome <= 2;
  if (ok && a.outcome <= 1) ok = a.error_code == 0;
  if (ok && a.outcome == 2) ok = a.error_code != 0 && a.applied_bytes == 0;
  if (!ok) return codec_error("invalid clipboard apply-result payload");
  return a;
}

Bytes encode_cancel(std::uint16_t reason) {
  Bytes out;
  Writer w(out);
  w.u16(reason);
  w.u16(0);
  return out;
}

CodecResult<std::uint16_t> decode_cancel(std::span<const std::uint8_t> payload) {
  if (payload.size() != 4) return codec_error("invalid clipboard cancel payload");
  Reader r(payload);
  const std::uint16_t reason = *r.u16();
  const std::uint16_t reserved = *r.u16();
  if (reason < 1 || reason > 6 || reserved != 0)
    return codec_error("invalid clipboard cancel payload");
  return reason;
}

Bytes encode_metadata_request(std::uint16_t kind) { return encode_cancel(kind); }

CodecResult<std::uint16_t> decode_metadata_request(std::span<const std::uint8_t> payload) {
  if (payload.size() != 4) return codec_error("invalid clipboard metadata-request payload");
  Reader r(payload);
  const std::uint16_t kind = *r.u16();
  const std::uint16_t reserved = *r.u16();
  if (kind != 1 || reserved != 0) return codec_error("invalid clipboard metadata-request payload");
  return kind;
}

CodecResult<Bytes> encode_error(std::uint16_t code, bool fatal, std::uint16_t related_type,
                                std::string_view message) {
  if (message.size() > 256 || !related_type_valid(related_type))
    return codec_error("invalid clipboard error payload");
  Bytes out;
  Writer w(out);
  w.u16(code);
  w.u8(fatal ? 1 : 0);
  w.u8(0);
  w.u16(related_type);
  w.u16(static_cast<std::uint16_t>(message.size()));
  w.raw({reinterpret_cast<const std::uint8_t*>(message.data()), message.size()});
  return out;
}

CodecResult<ErrorPayload> decode_error(std::span<const std::uint8_t> payload) {
  if (payload.size() < 8) return codec_error("invalid clipboard error payload");
  Reader r(payload);
  ErrorPayload e;
  e.code = *r.u16();
  const std::uint8_t fatal = *r.u8();
  const std::uint8_t reserved = *r.u8();
  e.related_type = *r.u16();
  const std::uint16_t len = *r.u16();
  if (len > 256 || payload.size() != 8u + len || fatal > 1 || reserved != 0 ||
      !related_type_valid(e.related_type))
    return codec_error("invalid clipboard error payload");
  const std::string_view message = as_text(payload.subspan(8));
  if (!pelm_base::text::is_valid_utf8(message) || e.code < 1 || e.code > 15)
    return codec_error("invalid clipboard error payload");
  e.message = std::string(message);
  e.fatal = fatal == 1;
  return e;
}

std::string format_uuid(const Uuid& uuid) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[uuid[i] >> 4]);
    out.push_back(kHex[uuid[i] & 15]);
  }
  return out;
}

Uuid parse_uuid_text(std::string_view text) {
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  if (text.size() != 36) return Uuid{};
  int digits[32];
  std::size_t n = 0;
  for (std::size_t i = 0; i < 36; ++i) {
    const bool hyphen_slot = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen_slot) {
      if (text[i] != '-') return Uuid{};
      continue;
    }
    const int v = nibble(text[i]);
    if (v < 0) return Uuid{};
    digits[n++] = v;
  }
  Uuid out{};
  for (std::size_t i = 0; i < 16; ++i)
    out[i] = static_cast<std::uint8_t>(digits[2 * i] << 4 | digits[2 * i + 1]);
  return out;
}

std::string_view cut_message(std::string_view text, std::size_t max_bytes) {
  return pelm_base::text::utf8_cut(text, max_bytes);
}

}  // namespace pelm_core::clipboard::protocol
