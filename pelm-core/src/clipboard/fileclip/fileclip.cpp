#include "pelm-core/src/clipboard/fileclip/fileclip.hpp"

#include <limits>
#include <unordered_set>

#include "pelm-base/src/text/utf8.hpp"

namespace pelm_core::clipboard::fileclip {

namespace {

using wire::Reader;
using wire::Writer;

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

std::string_view as_text(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

bool type_known(std::uint16_t t) {
  return t == kHello || t == kStatus || (t >= 256 && t <= 265) || t == kError;
}
bool needs_request(std::uint16_t t) { return (t >= 257 && t <= 263) || t == kOfferRequest; }
bool forbids_request(std::uint16_t t) { return t == kHello || t == kStatus; }
bool related_type_valid(std::uint16_t t) { return t == 0 || type_known(t); }

bool fits(std::uint64_t offset, std::uint64_t length) { return offset <= kU64Max - length; }

bool digest_zero(const Digest& d) {
  for (std::uint8_t b : d)
    if (b != 0) return false;
  return true;
}

bool reserved_device_stem(std::string_view segment) {
  std::string_view stem = segment.substr(0, segment.find('.'));
  while (!stem.empty() && (stem.back() == ' ' || stem.back() == '.')) stem.remove_suffix(1);
  auto lower3 = [&](std::string_view word) {
    return pelm_base::text::eq_ignore_ascii_case(stem.substr(0, 3), word);
  };
  if (stem.size() == 3) return lower3("con") || lower3("prn") || lower3("aux") || lower3("nul");
  if (stem.size() == 4) return (lower3("com") || lower3("lpt")) && stem[3] >= '1' && stem[3] <= '9';
  return false;
}

bool unsafe_byte(unsigned char b) {
  switch (b) {
    case '"':
    case '*':
    case ':':
    case '<':
    case '>':
    case '?':
    case '\\':
    case '|':
    case 0x7F:
      return true;
    default:
      return b < 0x20;
  }
}

CodecResult<void> check_hello(const Hello& h) {
  const std::uint32_t chunk_cap =
      h.max_frame_bytes >= kChunkOverhead ? h.max_frame_bytes - kChunkOverhead : 0;
  const bool ok = (h.role == 1 || h.role == 2) && h.direction >= 1 && h.direction <= 3 &&
                  (h.capabilities & 15) == 15 && h.max_frame_bytes <= kMaxFrameBytes &&
                  h.max_chunk_bytes >= 1 && h.max_chunk_bytes <= kMaxChunkBytes &&
                  h.max_chunk_bytes <= chunk_cap && h.max_file_bytes >= 1 &&
                  h.max_file_bytes <= kMaxFileBytes && h.max_total_bytes >= h.max_file_bytes &&
                  h.max_total_bytes <= kMaxTotalBytes && h.max_range_bytes >= 1 &&
                  h.max_range_bytes <= kMaxRangeBytes && h.max_range_bytes <= h.max_file_bytes &&
                  h.max_entries >= 1 && h.max_entries <= kMaxEntries && h.request_window >= 1 &&
                  h.request_window <= 32;
  if (!ok) return codec_error("invalid file clipboard Hello limits");
  return {};
}

bool file_result_fields_valid(const FileResult& f) {
  if (uuid_is_zero(f.offer_id) || f.entry_id == 0 || f.bytes > kMaxFileBytes || f.status > 2)
    return false;
  if (f.status == 0) return f.error_code == 0;
  return f.error_code >= 1 && f.error_code <= 15 && f.bytes == 0;
}

bool offer_complete_valid(const OfferComplete& c) {
  if (uuid_is_zero(c.offer_id) || c.accepted_count < 1 || c.accepted_count > kMaxEntries ||
      c.completed_count > c.accepted_count || c.bytes > kMaxTotalBytes || c.status > 2)
    return false;
  if (c.status == 0) return c.completed_count == c.accepted_count && c.error_code == 0;
  return c.error_code >= 1 && c.error_code <= 15 && c.bytes == 0;
}

}  // namespace

CodecResult<Frame> decode_frame(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < kHeaderBytes || bytes.size() > kMaxFrameBytes)
    return codec_error("invalid file clipboard frame size");
  if (as_text(bytes.first(4)) != "FCP1") return codec_error("invalid file clipboard frame magic");
  if (bytes[4] != 1 || bytes[5] != 0)
    return codec_error("unsupported file clipboard protocol version");
  const wire::RawHeader raw = wire::read_raw_header(bytes);
  const FrameHeader& h = raw.header;
  if (!type_known(h.frame_type) || raw.header_length != kHeaderBytes || raw.reserved10 != 0 ||
      h.sequence == 0)
    return codec_error("invalid file clipboard frame header fields");
  if ((needs_request(h.frame_type) && h.request_id == 0) ||
      (forbids_request(h.frame_type) && h.request_id != 0))
    return codec_error("invalid file clipboard request id");
  if (raw.payload_length != bytes.size() - kHeaderBytes)
    return codec_error("file clipboard payload length mismatch");
  return Frame{h, Bytes(bytes.begin() + kHeaderBytes, bytes.end())};
}

CodecResult<Bytes> encode_frame(const FrameHeader& header, std::span<const std::uint8_t> payload) {
  if (payload.size() > kMaxPayloadBytes)
    return codec_error("file clipboard frame exceeds application cap");
  if (header.sequence == 0 || (needs_request(header.frame_type) && header.request_id == 0) ||
      (forbids_request(header.frame_type) && header.request_id != 0))
    return codec_error("invalid file clipboard frame header");
  return wire::write_frame("FCP1", header, payload);
}

CodecResult<Hello> decode_hello(std::span<const std::uint8_t> payload) {
  if (payload.size() != 44) return codec_error("invalid file clipboard Hello size");
  Reader r(payload);
  Hello h;
  h.role = *r.u8();
  h.clipboard_state = *r.u8();
  h.direction = *r.u8();
  const std::uint8_t reserved3 = *r.u8();
  h.capabilities = *r.u32();
  h.max_frame_bytes = *r.u32();
  h.max_chunk_bytes = *r.u32();
  h.max_file_bytes = *r.u64();
  h.max_total_bytes = *r.u64();
  h.max_range_bytes = *r.u32();
  h.max_entries = *r.u32();
  h.request_window = *r.u16();
  const std::uint16_t reserved42 = *r.u16();
  if (h.clipboard_state > 4) return codec_error("invalid file clipboard Hello limits");
  if (reserved3 != 0 || reserved42 != 0) return codec_error("invalid file clipboard Hello payload");
  if (auto ok = check_hello(h); !ok) return std::unexpected(ok.error());
  return h;
}

CodecResult<Bytes> encode_hello(const Hello& h) {
  if (auto ok = check_hello(h); !ok) return std::unexpected(ok.error());
  Bytes out;
  out.reserve(44);
  Writer w(out);
  w.u8(h.role);
  w.u8(h.clipboard_state);
  w.u8(h.direction);
  w.u8(0);
  w.u32(h.capabilities);
  w.u32(h.max_frame_bytes);
  w.u32(h.max_chunk_bytes);
  w.u64(h.max_file_bytes);
  w.u64(h.max_total_bytes);
  w.u32(h.max_range_bytes);
  w.u32(h.max_entries);
  w.u16(h.request_window);
  w.u16(0);
  return out;
}

CodecResult<Bytes> encode_status(std::uint8_t clipboard_state, std::uint8_t direction_flags,
                                 std::uint16_t reason) {
  if (direction_flags > 63) return codec_error("invalid file clipboard status");
  Bytes out;
  Writer w(out);
  w.u8(clipboard_state);
  w.u8(direction_flags);
  w.u16(reason);
  return out;
}

CodecResult<Status> decode_status(std::span<const std::uint8_t> payload) {
  if (payload.size() != 4) return codec_error("invalid file clipboard status payload");
  Reader r(payload);
  Status s{*r.u8(), *r.u8(), *r.u16()};
  if (s.clipboard_state > 4 || s.direction_flags >= 64)
    return codec_error("invalid file clipboard status payload");
  return s;
}

CodecResult<ErrorPayload> decode_error(std::span<const std::uint8_t> payload) {
  constexpr std::string_view kText = "invalid file clipboard error payload";
  if (payload.size() < 8) return codec_error(kText);
  Reader r(payload);
  ErrorPayload e;
  e.code = *r.u16();
  const std::uint8_t fatal = *r.u8();
  const std::uint8_t reserved = *r.u8();
  e.related_type = *r.u16();
  const std::uint16_t len = *r.u16();
  if (len > 256 || payload.size() != 8u + len || fatal > 1 || reserved != 0 ||
      !related_type_valid(e.related_type))
    return codec_error(kText);
  const std::string_view message = as_text(payload.subspan(8));
  if (!pelm_base::text::is_valid_utf8(message) || e.code < 1 || e.code > 15)
    return codec_error(kText);
  e.message = std::string(message);
  e.fatal = fatal == 1;
  return e;
}

CodecResult<Bytes> encode_error(std::string_view message, std::uint16_t code,
                                std::uint16_t related_type, bool fatal) {
  if (message.size() > 256 || !related_type_valid(related_type))
    return codec_error("invalid file clipboard error payload");
  Bytes out;
  Writer w(out);
  w.u16(code);
  w.u8(fatal ? 1 : 0);
  w.u8(0);
  w.u16(related_type);
  w.u16(static_cast<std::uint16_t>(message.size()));
  w.raw(as_bytes(message));
  return out;
}

CodecResult<Manifest> decode_offer_manifest(std::span<const std::uint8_t> payload) {
  constexpr std::string_view kHeader = "invalid file clipboard manifest header";
  if (payload.size() < 32) return codec_error(kHeader);
  Reader r(payload);
  Manifest m;
  m.offer_id = *r.uuid();
  const std::uint32_t count = *r.u32();
  m.reserved = *r.u32();
  m.total_bytes = *r.u64();
  if (count < 1 || count > kMaxEntries ||
      payload.size() < 32 + 58 * static_cast<std::size_t>(count))
    return codec_error(kHeader);
  m.entries.reserve(count);
  for (std::uint32_t i = 0; i < count; ++i) {
    ManifestEntry e;
    const auto id = r.u32();
    const auto kind = r.u8();
    const auto res1 = r.u8();
    const auto res2 = r.u8();
    const auto res3 = r.u8();
    const auto size = r.u64();
    const auto modified = r.u64();
    const auto sha = r.digest();
    const auto len = r.u16();
    // A failed read leaves the cursor where it was, so every one is checked.
    if (!id || !kind || !res1 || !res2 || !res3 || !size || !modified || !sha || !len)
      return codec_error("invalid file clipboard manifest entry");
    if (*len < 1 || *len > kMaxPathBytes || *res1 != 0 || *res2 != 0 || *res3 != 0)
      return codec_error("invalid file clipboard manifest entry");
    const auto path = r.bytes(*len);
    if (!path || !pelm_base::text::is_valid_utf8(as_text(*path)))
      return codec_error("invalid file clipboard manifest path bytes");
    if (*kind != 1 && *kind != 2) return codec_error("invalid file clipboard file descriptor");
    e.id = *id;
    e.kind = static_cast<EntryKind>(*kind);
    e.size = *size;
    e.modified = *modified;
    e.sha256 = *sha;
    e.path = std::string(as_text(*path));
    m.entries.push_back(std::move(e));
  }
  if (!r.at_end()) return codec_error(kHeader);
  if (auto ok = validate_manifest(m); !ok) return std::unexpected(ok.error());
  return m;
}

CodecResult<Bytes> encode_offer_manifest(const Manifest& m) {
  if (auto ok = validate_manifest(m); !ok) return std::unexpected(ok.error());
  std::size_t size = 32;
  for (const ManifestEntry& e : m.entries) {
    size += 58 + e.path.size();
    if (size > kMaxFrameBytes) return codec_error("file clipboard manifest exceeds frame cap");
  }
  if (size > kMaxPayloadBytes)
    return codec_error("file clipboard manifest exceeds frame payload cap");
  Bytes out;
  out.reserve(size);
  Writer w(out);
  w.raw(m.offer_id);
  w.u32(static_cast<std::uint32_t>(m.entries.size()));
  w.u32(m.reserved);
  w.u64(m.total_bytes);
  for (const ManifestEntry& e : m.entries) {
    w.u32(e.id);
    w.u8(static_cast<std::uint8_t>(e.kind));
    w.u8(0);
    w.u8(0);
    w.u8(0);
    w.u64(e.size);
    w.u64(e.modified);
    w.raw(e.sha256);
    w.u16(static_cast<std::uint16_t>(e.path.size()));
    w.raw(as_bytes(e.path));
  }
  return out;
}

CodecResult<OfferAccept> decode_offer_accept(std::span<const std::uint8_t> payload) {
  constexpr std::string_view kText = "invalid file clipboard offer-accept payload";
  if (payload.size() < 24) return codec_error(kText);
  Reader r(payload);
  OfferAccept a;
  a.offer_id = *r.uuid();
  const std::uint32_t count = *r.u32();
  const std::uint32_t reserved = *r.u32();
  if (count > kMaxEntries || reserved != 0 ||
      payload.size() != 24 + 4 * static_cast<std::size_t>(count))
    return codec_error(kText);
  for (std::uint32_t i = 0; i < count; ++i) {
    const auto id = r.u32();
    if (!id) return codec_error("truncated file clipboard offer-accept ids");
    a.entry_ids.push_back(*id);
  }
  if (auto ok = encode_offer_accept(a.offer_id, a.entry_ids); !ok)
    return std::unexpected(ok.error());
  return a;
}

CodecResult<Bytes> encode_offer_accept(const Uuid& offer_id, std::span<const std::uint32_t> ids) {
  if (uuid_is_zero(offer_id) || ids.empty() || ids.size() > kMaxEntries)
    return codec_error("invalid file clipboard offer acceptance");
  std::unordered_set<std::uint32_t> seen;
  for (std::uint32_t id : ids)
    if (id == 0 || !seen.insert(id).second)
      return codec_error("invalid file clipboard accepted file id");
  Bytes out;
  Writer w(out);
  w.raw(offer_id);
  w.u32(static_cast<std::uint32_t>(ids.size()));
  w.u32(0);
  for (std::uint32_t id : ids) w.u32(id);
  return out;
}

bool range_request_valid(const RangeRequest& q) {
  return !uuid_is_zero(q.offer_id) && q.entry_id != 0 && q.resume <= 1 && q.length >= 1 &&
         q.length <= kMaxRangeBytes && fits(q.offset, q.length) && q.chunk_size >= 1 &&
         q.chunk_size <= kMaxChunkBytes;
}

CodecResult<RangeRequest> decode_range_request(std::span<const std::uint8_t> payload) {
  constexpr std::string_view kText = "invalid file clipboard range-request payload";
  if (payload.size() != 40) return codec_error(kText);
  Reader r(payload);
  RangeRequest q;
  q.offer_id = *r.uuid();
  q.entry_id = *r.u32();
  q.resume = *r.u32();
  q.offset = *r.u64();
  q.length = *r.u32();
  q.chunk_size = *r.u32();
  if (!range_request_valid(q)) return codec_error(kText);
  return q;
}

Bytes encode_range_request(const RangeRequest& q) {
  Bytes out;
  out.reserve(40);
  Writer w(out);
  w.raw(q.offer_id);
  w.u32(q.entry_id);
  w.u32(q.resume);
  w.u64(q.offset);
  w.u32(q.length);
  w.u32(q.chunk_size);
  return out;
}

bool range_begin_valid(const RangeBegin& b) {
  return !uuid_is_zero(b.offer_id) && b.entry_id != 0 && b.length >= 1 &&
         b.length <= kMaxRangeBytes && fits(b.offset, b.length) && b.chunk_size >= 1 &&
         b.chunk_size <= kMaxChunkBytes && !digest_zero(b.sha256) &&
         b.chunk_count == (b.length - 1) / b.chunk_size + 1;
}

CodecResult<RangeBegin> decode_range_begin(std::span<const std::uint8_t> payload) {
  constexpr std::string_view kText = "invalid file clipboard range-begin payload";
  if (payload.size() != 80) return codec_error(kText);
  Reader r(payload);
  RangeBegin b;
  b.offer_id = *r.uuid();
  b.entry_id = *r.u32();
  const std::uint32_t reserved20 = *r.u32();
  b.offset = *r.u64();
  b.length = *r.u32();
  b.chunk_size = *r.u32();
  b.chunk_count = *r.u32();
  const std::uint32_t reserved44 = *r.u32();
  b.sha256 = *r.digest();
  if (reserved20 != 0 || reserved44 != 0 || !range_begin_valid(b)) return codec_error(kText);
  return b;
}

Bytes encode_range_begin(const RangeBegin& b) {
  Bytes out;
  out.reserve(80);
  Writer w(out);
  w.raw(b.offer_id);
  w.u32(b.entry_id);
  w.u32(0);
  w.u64(b.offset);
  w.u32(b.length);
  w.u32(b.chunk_size);
  w.u32(b.chunk_count);
  w.u32(0);
  w.raw(b.sha256);
  return out;
}

CodecResult<RangeChunk> decode_range_chunk(std::span<const std::uint8_t> payload) {
  constexpr std::string_view kHeaderText = "invalid file clipboard range-chunk header";
  if (payload.size() < 40) return codec_error(kHeaderText);
  Reader r(payload);
  RangeChunk c;
  c.offer_id = *r.uuid();
  c.entry_id = *r.u32();
  c.chunk_index = *r.u32();
  c.offset = *r.u64();
  const std::uint32_t length = *r.u32();
  const std::uint32_t reserved = *r.u32();
  if (length < 1 || length > kMaxChunkBytes || reserved != 0 || payload.size() != 40u + length)
    return codec_error(kHeaderText);
  if (uuid_is_zero(c.offer_id) || c.entry_id == 0 || c.chunk_index > 4194303 ||
      !fits(c.offset, length))
    return codec_error("invalid file clipboard range-chunk payload");
  c.data = payload.subspan(40);
  return c;
}

CodecResult<Bytes> encode_range_chunk(const RangeChunk& c) {
  if (c.data.size() < 1 || c.data.size() > kMaxChunkBytes || uuid_is_zero(c.offer_id) ||
      c.entry_id == 0 || c.chunk_index > 4194303 || !fits(c.offset, c.data.size()))
    return codec_error("invalid file clipboard range chunk");
  Bytes out;
  out.reserve(40 + c.data.size());
  Writer w(out);
  w.raw(c.offer_id);
  w.u32(c.entry_id);
  w.u32(c.chunk_index);
  w.u64(c.offset);
  w.u32(static_cast<std::uint32_t>(c.data.size()));
  w.u32(0);
  w.raw(c.data);
  return out;
}

bool range_end_valid(const RangeEnd& e) {
  return !uuid_is_zero(e.offer_id) && e.entry_id != 0 && e.chunk_count >= 1 &&
         e.chunk_count <= e.length && e.length <= kMaxRangeBytes && fits(e.offset, e.length) &&
         !digest_zero(e.sha256);
}

CodecResult<RangeEnd> decode_range_end(std::span<const std::uint8_t> payload) {
  constexpr std::string_view kText = "invalid file clipboard range-end payload";
  if (payload.size() != 72) return codec_error(kText);
  Reader r(payload);
  RangeEnd e;
  e.offer_id = *r.uuid();
  e.entry_id = *r.u32();
  e.chunk_count = *r.u32();
  e.offset = *r.u64();
  e.length = *r.u32();
  const std::uint32_t reserved = *r.u32();
  e.sha256 = *r.digest();
  if (reserved != 0 || !range_end_valid(e)) return codec_error(kText);
  return e;
}

Bytes encode_range_end(const RangeEnd& e) {
  Bytes out;
  out.reserve(72);
  Writer w(out);
  w.raw(e.offer_id);
  w.u32(e.entry_id);
  w.u32(e.chunk_count);
  w.u64(e.offset);
  w.u32(e.length);
  w.u32(0);
  w.raw(e.sha256);
  return out;
}

CodecResult<FileResult> decode_file_result(std::span<const std::uint8_t> payload) {
  if (payload.size() != 32) return codec_error("invalid file clipboard file-result payload");
  Reader r(payload);
  FileResult f;
  f.offer_id = *r.uuid();
  f.entry_id = *r.u32();
  f.status = *r.u16();
  f.error_code = *r.u16();
  f.bytes = *r.u64();
  if (f.status > 2) return codec_error("invalid file clipboard file-result payload");
  if (!file_result_fields_valid(f)) return codec_error("invalid file clipboard file-result fields");
  return f;
}

CodecResult<Bytes> encode_file_result(const FileResult& f) {
  if (!file_result_fields_valid(f)) return codec_error("invalid file clipboard file result");
  Bytes out;
  Writer w(out);
  w.raw(f.offer_id);
  w.u32(f.entry_id);
  w.u16(f.status);
  w.u16(f.error_code);
  w.u64(f.bytes);
  return out;
}

CodecResult<OfferComplete> decode_offer_complete(std::span<const std::uint8_t> payload) {
  if (payload.size() != 36) return codec_error("invalid file clipboard offer-complete payload");
  Reader r(payload);
  OfferComplete c;
  c.offer_id = *r.uuid();
  c.accepted_count = *r.u32();
  c.completed_count = *r.u32();
  c.status = *r.u16();
  c.error_code = *r.u16();
  c.bytes = *r.u64();
  if (c.status > 2) return codec_error("invalid file clipboard offer-complete payload");
  if (auto ok = encode_offer_complete(c); !ok) return std::unexpected(ok.error());
  return c;
}

CodecResult<Bytes> encode_offer_complete(const OfferComplete& c) {
  if (!offer_complete_valid(c)) return codec_error("invalid file clipboard offer completion");
  Bytes out;
  Writer w(out);
  w.raw(c.offer_id);
  w.u32(c.accepted_count);
  w.u32(c.completed_count);
  w.u16(c.status);
  w.u16(c.error_code);
  w.u64(c.bytes);
  return out;
}

CodecResult<std::uint16_t> decode_cancel(std::span<const std::uint8_t> payload) {
  if (payload.size() != 4) return codec_error("invalid file clipboard cancel payload");
  Reader r(payload);
  const std::uint16_t reason = *r.u16();
  const std::uint8_t a = *r.u8();
  const std::uint8_t b = *r.u8();
  if (reason < 1 || reason > 6 || a != 0 || b != 0)
    return codec_error("invalid file clipboard cancel payload");
  return reason;
}

Bytes encode_cancel(std::uint16_t reason) {
  Bytes out;
  Writer w(out);
  w.u16(reason);
  w.u16(0);
  return out;
}

CodecResult<std::uint16_t> decode_offer_request(std::span<const std::uint8_t> payload) {
  if (payload.size() != 4) return codec_error("invalid file clipboard offer-request payload");
  Reader r(payload);
  const std::uint16_t kind = *r.u16();
  const std::uint8_t a = *r.u8();
  const std::uint8_t b = *r.u8();
  if (kind != 1 || a != 0 || b != 0)
    return codec_error("invalid file clipboard offer-request payload");
  return kind;
}

Bytes encode_offer_request(std::uint16_t kind) { return encode_cancel(kind); }

CodecResult<void> validate_manifest(const Manifest& m) {
  constexpr std::string_view kDuplicate = "duplicate file clipboard manifest identity or path";
  if (uuid_is_zero(m.offer_id) || m.reserved != 0 || m.entries.empty() ||
      m.entries.size() > kMaxEntries || m.total_bytes > kMaxTotalBytes)
    return codec_error("invalid file clipboard manifest header");
  std::unordered_set<std::uint32_t> ids;
  std::unordered_set<std::string> paths;
  std::uint64_t total = 0;
  for (const ManifestEntry& e : m.entries) {
    if (e.id == 0 || !ids.insert(e.id).second) return codec_error(kDuplicate);
    if (auto ok = validate_relative_path(e.path); !ok) return ok;
    if (!paths.insert(pelm_base::text::ascii_lowercase(e.path)).second)
      return codec_error(kDuplicate);
    if (e.kind == EntryKind::Directory) {
      if (e.size != 0 || !digest_zero(e.sha256))
        return codec_error("invalid file clipboard directory descriptor");
    } else if (e.kind == EntryKind::File) {
      if (e.size > kMaxFileBytes || digest_zero(e.sha256) || e.size > kMaxTotalBytes - total)
        return codec_error("invalid file clipboard file descriptor");
      total += e.size;
    } else {
      return codec_error("invalid file clipboard file descriptor");
    }
  }
  if (total != m.total_bytes)
    return codec_error("file clipboard manifest total does not match entries");
  return {};
}

CodecResult<void> validate_relative_path(std::string_view path) {
  if (path.empty() || path.size() > kMaxPathBytes)
    return codec_error("file clipboard path length is invalid");
  constexpr std::string_view kSegment = "file clipboard path contains an unsafe segment";
  std::size_t index = 0;
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = path.find('/', start);
    const std::string_view segment = path.substr(
        start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    ++index;
    if (segment.empty() || segment == "." || segment == ".." || index > kMaxPathSegments ||
        segment.back() == ' ' || segment.back() == '.' || reserved_device_stem(segment))
      return codec_error(kSegment);
    for (char c : segment)
      if (unsafe_byte(static_cast<unsigned char>(c)))
        return codec_error("file clipboard path contains an unsafe character");
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return {};
}

CodecResult<void> range_within_file(const RangeRequest& q, std::uint64_t size) {
  if (!range_request_valid(q) || q.offset > size || size - q.offset < q.length)
    return codec_error("file clipboard range is outside the file");
  return {};
}

}  // namespace pelm_core::clipboard::fileclip
