// The FCP1 codec: header rules, Hello limits, the manifest and path rules,
// the range records, with golden bytes and exact refusal texts.
#include <gtest/gtest.h>

#include <string>

#include "pelm-core/src/clipboard/fileclip/fileclip.hpp"
#include "pelm-core/src/clipboard/sha256.hpp"
#include "pelm-core/tests/clipboard/codec_support.hpp"

namespace pelm_core::clipboard {
namespace {

using namespace fileclip;
using testing::bytes_of;
using testing::hex;
using testing::RawFrame;
using testing::uuid_seq;

template <class R>
std::string text_of(const R& r) {
  return r ? std::string("ok") : r.error().to_string();
}

RawFrame fcp(std::uint16_t type, std::uint64_t request_id) {
  RawFrame f;
  f.magic = "FCP1";
  f.frame_type = type;
  f.request_id = request_id;
  return f;
}

TEST(Fcp1Frame, HeaderRules) {
  EXPECT_EQ(text_of(decode_frame(Bytes(127, 0))), "invalid file clipboard frame size");
  EXPECT_EQ(text_of(decode_frame(Bytes(65537, 'F'))), "invalid file clipboard frame size");
  RawFrame full = fcp(kOffer, 0);
  full.payload = Bytes(kMaxPayloadBytes, 1);
  EXPECT_EQ(text_of(decode_frame(full.build())), "ok");

  struct Case {
    RawFrame frame;
    const char* text;
  };
  auto with = [](RawFrame f, auto change) {
    change(f);
    return f;
  };
  const Case cases[] = {
      {with(fcp(kHello, 0), [](RawFrame& f) { f.magic = "CLP1"; }),
       "invalid file clipboard frame magic"},
      {with(fcp(kHello, 0), [](RawFrame& f) { f.version = 2; }),
       "unsupported file clipboard protocol version"},
      {with(fcp(kHello, 0), [](RawFrame& f) { f.reserved5 = 1; }),
       "unsupported file clipboard protocol version"},
      {fcp(266, 1), "invalid file clipboard frame header fields"},
      {with(fcp(kHello, 0), [](RawFrame& f) { f.header_length = 127; }),
       "invalid file clipboard frame header fields"},
      {with(fcp(kHello, 0), [](RawFrame& f) { f.reserved10 = 0x0100; }),
       "invalid file clipboard frame header fields"},
      {with(fcp(kHello, 0), [](RawFrame& f) { f.sequence = 0; }),
       "invalid file clipboard frame header fields"},
      {fcp(kHello, 1), "invalid file clipboard request id"},
      {fcp(kStatus, 1), "invalid file clipboard request id"},
      {fcp(kOfferAccept, 0), "invalid file clipboard request id"},
      {fcp(kOfferRequest, 0), "invalid file clipboard request id"},
      {fcp(kOfferComplete, 0), "invalid file clipboard request id"},
      {with(fcp(kHello, 0), [](RawFrame& f) { f.payload_length = 1; }),
       "file clipboard payload length mismatch"},
      {fcp(kOffer, 0), nullptr},
      {fcp(kOffer, 5), nullptr},
      {fcp(kCancel, 0), nullptr},
      {fcp(kCancel, 5), nullptr},
      {fcp(kError, 0), nullptr},
      {fcp(kError, 5), nullptr},
  };
  for (const Case& c : cases) {
    const std::string got = text_of(decode_frame(c.frame.build()));
    EXPECT_EQ(got, c.text ? c.text : "ok") << c.frame.frame_type;
  }

  FrameHeader h;
  h.frame_type = kRangeChunk;
  h.sequence = 3;
  h.request_id = 9;
  h.connection_id = uuid_seq(1);
  auto bytes = encode_frame(h, bytes_of("xyz"));
  ASSERT_TRUE(bytes);
  EXPECT_EQ(Bytes(bytes->begin(), bytes->begin() + 16),
            hex("46435031 01 00 0080 0104 0000 00000003"));
  EXPECT_EQ(decode_frame(*bytes)->header, h);
  EXPECT_EQ(text_of(encode_frame(h, Bytes(kMaxPayloadBytes + 1, 0))),
            "file clipboard frame exceeds application cap");
  h.request_id = 0;
  EXPECT_EQ(text_of(encode_frame(h, {})), "invalid file clipboard frame header");
}

Hello agent_hello() {
  return Hello{2, 2, 3, 15, 65536, 16384, 268435456, 268435456, 4194304, 32, 1};
}

TEST(Fcp1Hello, GoldenAndLimits) {
  auto payload = encode_hello(agent_hello());
  ASSERT_TRUE(payload);
  EXPECT_EQ(*payload, hex("02 02 03 00 0000000f 00010000 00004000 0000000010000000 0000000010000000"
                          "00400000 00000020 0001 0000"));
  EXPECT_EQ(*decode_hello(*payload), agent_hello());

  auto hello_with = [](auto change) {
    Hello h = agent_hello();
    h.role = 1;
    change(h);
    return h;
  };
  const char* limits = "invalid file clipboard Hello limits";
  EXPECT_EQ(text_of(encode_hello(hello_with([](Hello& h) {
              h.max_frame_bytes = 168;
              h.max_chunk_bytes = 1;
            }))),
            limits);
  EXPECT_EQ(text_of(encode_hello(hello_with([](Hello& h) {
              h.max_frame_bytes = 169;
              h.max_chunk_bytes = 1;
            }))),
            "ok");
  EXPECT_EQ(text_of(encode_hello(hello_with([](Hello& h) {
              h.max_frame_bytes = 169;
              h.max_chunk_bytes = 2;
            }))),
            limits);
  EXPECT_EQ(text_of(encode_hello(hello_with([](Hello& h) {
              h.max_frame_bytes = 100;
              h.max_chunk_bytes = 1;
            }))),
            limits);
  EXPECT_EQ(text_of(encode_hello(hello_with([](Hello& h) {
              h.max_file_bytes = 1000;
              h.max_range_bytes = 1001;
            }))),
            limits);
  EXPECT_EQ(
      text_of(encode_hello(hello_with([](Hello& h) { h.max_total_bytes = h.max_file_bytes - 1; }))),
      limits);
  EXPECT_EQ(text_of(encode_hello(hello_with([](Hello& h) { h.capabilities = 7; }))), limits);
  EXPECT_EQ(text_of(encode_hello(hello_with([](Hello& h) { h.capabilities = 0xFFFF; }))), "ok");
  EXPECT_EQ(text_of(encode_hello(hello_with([](Hello& h) { h.direction = 0; }))), limits);
  EXPECT_EQ(text_of(encode_hello(hello_with([](Hello& h) { h.max_entries = 33; }))), limits);
  EXPECT_EQ(text_of(encode_hello(hello_with([](Hello& h) { h.request_window = 33; }))), limits);
  EXPECT_EQ(text_of(encode_hello(hello_with([](Hello& h) { h.max_frame_bytes = 65537; }))), limits);

  Bytes b = *payload;
  b[1] = 5;
  EXPECT_EQ(text_of(decode_hello(b)), limits);
  b = *payload;
  b[3] = 1;
  EXPECT_EQ(text_of(decode_hello(b)), "invalid file clipboard Hello payload");
  b = *payload;
  b[43] = 1;
  EXPECT_EQ(text_of(decode_hello(b)), "invalid file clipboard Hello payload");
  b.push_back(0);
  EXPECT_EQ(text_of(decode_hello(b)), "invalid file clipboard Hello size");
}

TEST(Fcp1Status, Rules) {
  EXPECT_EQ(*encode_status(2, 3, 0), hex("02 03 0000"));
  EXPECT_EQ(text_of(encode_status(2, 64, 0)), "invalid file clipboard status");
  EXPECT_EQ(text_of(decode_status(hex("05 01 0000"))), "invalid file clipboard status payload");
  EXPECT_EQ(text_of(decode_status(hex("04 40 0000"))), "invalid file clipboard status payload");
  EXPECT_EQ(text_of(decode_status(hex("04 3f 0000"))), "ok");
}

ManifestEntry file(std::uint32_t id, std::string path, std::uint64_t size) {
  return ManifestEntry{
      std::move(path), size, 1700000000000, sha256(bytes_of(std::to_string(id))), id,
      EntryKind::File};
}
ManifestEntry dir(std::uint32_t id, std::string path) {
  return ManifestEntry{std::move(path), 0, 0, Digest{}, id, EntryKind::Directory};
}
Manifest manifest(std::vector<ManifestEntry> entries) {
  Manifest m;
  m.offer_id = uuid_seq(0xa0);
  for (const auto& e : entries) m.total_bytes += e.size;
  m.entries = std::move(entries);
  return m;
}

TEST(Fcp1Manifest, GoldenRoundTrip) {
  Manifest m = manifest({dir(1, "d"), file(2, "d/a.txt", 5)});
  auto payload = encode_offer_manifest(m);
  ASSERT_TRUE(payload);
  Bytes expected = hex("a0a1a2a3a4a5a6a7a8a9aaabacadaeaf 00000002 00000000 0000000000000005");
  const Bytes e1 = hex("00000001 02 000000 0000000000000000 0000000000000000");
  expected.insert(expected.end(), e1.begin(), e1.end());
  expected.insert(expected.end(), 32, 0);
  const Bytes e1p = hex("0001 64");
  expected.insert(expected.end(), e1p.begin(), e1p.end());
  const Bytes e2 = hex("00000002 01 000000 0000000000000005 0000018bcfe56800");
  expected.insert(expected.end(), e2.begin(), e2.end());
  const Digest h2 = sha256(bytes_of("2"));
  expected.insert(expected.end(), h2.begin(), h2.end());
  const Bytes e2p = hex("0007 642f612e747874");
  expected.insert(expected.end(), e2p.begin(), e2p.end());
  EXPECT_EQ(*payload, expected);
  EXPECT_EQ(*decode_offer_manifest(*payload), m);
}

TEST(Fcp1Manifest, Refusals) {
  struct Case {
    Manifest m;
    const char* text;
  };
  auto with_total = [](Manifest m, std::uint64_t total) {
    m.total_bytes = total;
    return m;
  };
  Manifest zero_offer = manifest({file(1, "a", 1)});
  zero_offer.offer_id = Uuid{};
  Manifest reserved = manifest({file(1, "a", 1)});
  reserved.reserved = 1;
  ManifestEntry dir_with_size = dir(1, "d");
  dir_with_size.size = 1;
  ManifestEntry dir_with_hash = dir(1, "d");
  dir_with_hash.sha256[0] = 1;
  ManifestEntry zero_hash = file(1, "a", 1);
  zero_hash.sha256 = Digest{};
  std::vector<ManifestEntry> many;
  for (std::uint32_t i = 1; i <= 33; ++i) many.push_back(file(i, "f" + std::to_string(i), 0));
  const Case cases[] = {
      {zero_offer, "invalid file clipboard manifest header"},
      {reserved, "invalid file clipboard manifest header"},
      {manifest(many), "invalid file clipboard manifest header"},
      {manifest({}), "invalid file clipboard manifest header"},
      {manifest({file(1, "Docs/a.txt", 1), file(2, "docs/A.TXT", 1)}),
       "duplicate file clipboard manifest identity or path"},
      {manifest({file(1, "a", 1), file(1, "b", 1)}),
       "duplicate file clipboard manifest identity or path"},
      {manifest({file(0, "a", 1)}), "duplicate file clipboard manifest identity or path"},
      {manifest({file(1, "a/b", 1), file(2, "a/b/c", 1)}), nullptr},
      {manifest({dir_with_size}), "invalid file clipboard directory descriptor"},
      {manifest({dir_with_hash}), "invalid file clipboard directory descriptor"},
      {manifest({zero_hash}), "invalid file clipboard file descriptor"},
      {manifest({file(1, "a", 268435456)}), nullptr},
      {with_total(manifest({file(1, "a", 268435457)}), 0),
       "invalid file clipboard file descriptor"},
      {with_total(manifest({file(1, "a", 134217728), file(2, "b", 134217729)}), 0),
       "invalid file clipboard file descriptor"},
      {with_total(manifest({file(1, "a", 3)}), 4),
       "file clipboard manifest total does not match entries"},
      {with_total(manifest({file(1, "a", 3)}), 268435457),
       "invalid file clipboard manifest header"},
      {manifest({file(1, "../x", 1)}), "file clipboard path contains an unsafe segment"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(text_of(validate_manifest(c.m)), c.text ? c.text : "ok")
        << (c.m.entries.empty() ? "" : c.m.entries.front().path);
  }
}

TEST(Fcp1Manifest, DecodeRefusals) {
  const Bytes good = *encode_offer_manifest(manifest({file(1, "a.txt", 2)}));
  auto patched = [&](std::size_t at, std::uint8_t v) {
    Bytes b = good;
    b[at] = v;
    return b;
  };
  Bytes trailing = good;
  trailing.push_back(0);
  const Bytes short_path(good.begin(), good.end() - 1);
  Bytes bad_utf8 = good;
  bad_utf8[bad_utf8.size() - 1] = 0xff;
  EXPECT_EQ(text_of(decode_offer_manifest(Bytes(31, 0))), "invalid file clipboard manifest header");
  EXPECT_EQ(text_of(decode_offer_manifest(patched(19, 0))),
            "invalid file clipboard manifest header");
  EXPECT_EQ(text_of(decode_offer_manifest(patched(19, 2))),
            "invalid file clipboard manifest header");
  EXPECT_EQ(text_of(decode_offer_manifest(patched(32 + 5, 1))),
            "invalid file clipboard manifest entry");
  EXPECT_EQ(text_of(decode_offer_manifest(patched(32 + 57, 0))),
            "invalid file clipboard manifest entry");
  EXPECT_EQ(text_of(decode_offer_manifest(patched(32 + 4, 3))),
            "invalid file clipboard file descriptor");
  EXPECT_EQ(text_of(decode_offer_manifest(short_path)),
            "invalid file clipboard manifest path bytes");
  EXPECT_EQ(text_of(decode_offer_manifest(bad_utf8)), "invalid file clipboard manifest path bytes");
  EXPECT_EQ(text_of(decode_offer_manifest(trailing)), "invalid file clipboard manifest header");
  EXPECT_EQ(text_of(decode_offer_manifest(patched(32 + 58, '/'))),
            "file clipboard path contains an unsafe segment");
}

TEST(Fcp1Manifest, EntryCutInsideItsFixedFields) {
  // Enough bytes for two fixed parts in all, but the first path eats into
  // the second entry (found by fuzzing).
  Bytes b = hex("a0a1a2a3a4a5a6a7a8a9aaabacadaeaf 00000002 00000000 0000000000000000");
  const Bytes first = hex("00000001 02 000000 0000000000000000 0000000000000000");
  b.insert(b.end(), first.begin(), first.end());
  b.insert(b.end(), 32, 0);
  b.push_back(0);
  b.push_back(40);
  b.insert(b.end(), 40, 'd');
  b.insert(b.end(), 16, 0);  // id, kind, reserved, size of the second entry
  b.push_back(0);
  b.push_back(1);  // read as a path length when the reads above fail
  ASSERT_EQ(b.size(), 32u + 58u + 40u + 18u);
  EXPECT_EQ(text_of(decode_offer_manifest(b)), "invalid file clipboard manifest entry");
}

TEST(Fcp1Path, SafeRelativePaths) {
  std::string deep;
  for (int i = 0; i < 32; ++i) deep += (i ? "/" : "") + std::string("s");
  const std::string too_deep = deep + "/s";
  const char* seg = "file clipboard path contains an unsafe segment";
  const char* chr = "file clipboard path contains an unsafe character";
  struct Case {
    std::string path;
    const char* text;
  };
  const Case cases[] = {
      {"", "file clipboard path length is invalid"},
      {std::string(1025, 'a'), "file clipboard path length is invalid"},
      {std::string(1024, 'a'), nullptr},
      {"a/./b", seg},
      {"a/../b", seg},
      {"..", seg},
      {"/a", seg},
      {"a/", seg},
      {"a//b", seg},
      {"a ", seg},
      {"a.", seg},
      {"CON.txt", seg},
      {"con .log", seg},
      {"Lpt9", seg},
      {"dir/nul", seg},
      {"aux.tar.gz", seg},
      {"COM0", nullptr},
      {"console", nullptr},
      {"com10", nullptr},
      {"ab\xc3\xa9.txt", nullptr},
      {"a:b", chr},
      {"a\\b", chr},
      {"a|b", chr},
      {"a\x7f", chr},
      {std::string("a\0b", 3), chr},
      {"a\tb", chr},
      {"dir/q?", chr},
      {deep, nullptr},
      {too_deep, seg},
      {"a:b/..", chr},
      {"../a:b", seg},
  };
  for (const Case& c : cases)
    EXPECT_EQ(text_of(validate_relative_path(c.path)), c.text ? c.text : "ok") << c.path;
}

TEST(Fcp1OfferAccept, Rules) {
  const std::uint32_t ids[] = {1, 2};
  auto payload = encode_offer_accept(uuid_seq(1), ids);
  ASSERT_TRUE(payload);
  EXPECT_EQ(payload->size(), 32u);
  auto back = decode_offer_accept(*payload);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->entry_ids, (std::vector<std::uint32_t>{1, 2}));
  const std::uint32_t repeated[] = {3, 3};
  EXPECT_EQ(text_of(encode_offer_accept(uuid_seq(1), repeated)),
            "invalid file clipboard accepted file id");
  const std::uint32_t zero[] = {0};
  EXPECT_EQ(text_of(encode_offer_accept(uuid_seq(1), zero)),
            "invalid file clipboard accepted file id");
  EXPECT_EQ(text_of(encode_offer_accept(Uuid{}, ids)), "invalid file clipboard offer acceptance");
  EXPECT_EQ(text_of(encode_offer_accept(uuid_seq(1), {})),
            "invalid file clipboard offer acceptance");
  Bytes b = *payload;
  b.pop_back();
  EXPECT_EQ(text_of(decode_offer_accept(b)), "invalid file clipboard offer-accept payload");
  b = *payload;
  b[23] = 1;
  EXPECT_EQ(text_of(decode_offer_accept(b)), "invalid file clipboard offer-accept payload");
  Bytes none(24, 0);
  none[0] = 1;
  EXPECT_EQ(text_of(decode_offer_accept(none)), "invalid file clipboard offer acceptance");
}

TEST(Fcp1Ranges, RequestBeginChunkEnd) {
  const Uuid offer = uuid_seq(1);
  const Digest digest = sha256(bytes_of("r"));
  RangeRequest q{offer, 2, 0, 0, 40000, 16384};
  EXPECT_EQ(*decode_range_request(encode_range_request(q)), q);
  const char* rq = "invalid file clipboard range-request payload";
  auto q_with = [&](auto change) {
    RangeRequest r = q;
    change(r);
    return encode_range_request(r);
  };
  EXPECT_EQ(text_of(decode_range_request(q_with([](RangeRequest& r) { r.resume = 2; }))), rq);
  EXPECT_EQ(text_of(decode_range_request(q_with([](RangeRequest& r) { r.length = 4194305; }))), rq);
  EXPECT_EQ(text_of(decode_range_request(q_with([](RangeRequest& r) { r.chunk_size = 16385; }))),
            rq);
  EXPECT_EQ(text_of(decode_range_request(q_with([](RangeRequest& r) {
              r.offset = ~0ull;
              r.length = 1;
            }))),
            rq);
  EXPECT_EQ(text_of(decode_range_request(q_with([](RangeRequest& r) {
              r.offset = ~0ull - 1;
              r.length = 1;
            }))),
            "ok");

  auto begin = [&](std::uint32_t length, std::uint32_t chunk, std::uint32_t count) {
    return encode_range_begin(RangeBegin{offer, 2, 0, length, chunk, count, digest});
  };
  const char* rb = "invalid file clipboard range-begin payload";
  EXPECT_EQ(text_of(decode_range_begin(begin(16385, 16384, 2))), "ok");
  EXPECT_EQ(text_of(decode_range_begin(begin(16385, 16384, 1))), rb);
  EXPECT_EQ(text_of(decode_range_begin(begin(16385, 16384, 3))), rb);
  EXPECT_EQ(text_of(decode_range_begin(begin(16384, 16384, 1))), "ok");
  Bytes b = begin(1, 1, 1);
  b[20] = 1;
  EXPECT_EQ(text_of(decode_range_begin(b)), rb);
  EXPECT_EQ(
      text_of(decode_range_begin(encode_range_begin(RangeBegin{offer, 2, 0, 1, 1, 1, Digest{}}))),
      rb);

  const Bytes data = bytes_of("hello");
  RangeChunk c{offer, 2, 1, 100, data};
  auto chunk = encode_range_chunk(c);
  ASSERT_TRUE(chunk);
  EXPECT_EQ(*chunk, [&] {
    Bytes e(offer.begin(), offer.end());
    const Bytes tail = hex("00000002 00000001 0000000000000064 00000005 00000000 68656c6c6f");
    e.insert(e.end(), tail.begin(), tail.end());
    return e;
  }());
  auto decoded = decode_range_chunk(*chunk);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(Bytes(decoded->data.begin(), decoded->data.end()), data);
  Bytes extra = *chunk;
  extra.push_back(0);
  EXPECT_EQ(text_of(decode_range_chunk(extra)), "invalid file clipboard range-chunk header");
  RangeChunk late = c;
  late.chunk_index = 4194304;
  EXPECT_EQ(text_of(encode_range_chunk(late)), "invalid file clipboard range chunk");
  Bytes late_bytes = *chunk;
  late_bytes[20] = 0x00, late_bytes[21] = 0x40, late_bytes[22] = 0, late_bytes[23] = 0;
  EXPECT_EQ(text_of(decode_range_chunk(late_bytes)), "invalid file clipboard range-chunk payload");
  RangeChunk empty = c;
  empty.data = {};
  EXPECT_EQ(text_of(encode_range_chunk(empty)), "invalid file clipboard range chunk");

  const char* re = "invalid file clipboard range-end payload";
  RangeEnd e{offer, 2, 3, 0, 40000, digest};
  EXPECT_EQ(*decode_range_end(encode_range_end(e)), e);
  RangeEnd bad = e;
  bad.chunk_count = 0;
  EXPECT_EQ(text_of(decode_range_end(encode_range_end(bad))), re);
  bad = e;
  bad.chunk_count = 40001;
  EXPECT_EQ(text_of(decode_range_end(encode_range_end(bad))), re);
  bad = e;
  bad.length = 4194305;
  bad.chunk_count = 1;
  EXPECT_EQ(text_of(decode_range_end(encode_range_end(bad))), re);

  EXPECT_EQ(text_of(range_within_file(RangeRequest{offer, 2, 0, 10, 1, 1}, 10)),
            "file clipboard range is outside the file");
  EXPECT_EQ(text_of(range_within_file(RangeRequest{offer, 2, 0, 0, 10, 1}, 10)), "ok");
  EXPECT_EQ(text_of(range_within_file(RangeRequest{offer, 2, 0, 0, 11, 1}, 10)),
            "file clipboard range is outside the file");
}

TEST(Fcp1Results, FileResultAndOfferComplete) {
  const Uuid offer = uuid_seq(1);
  EXPECT_EQ(text_of(decode_file_result(*encode_file_result({offer, 1, 0, 0, 5}))), "ok");
  EXPECT_EQ(text_of(decode_file_result(*encode_file_result({offer, 1, 1, 9, 0}))), "ok");
  EXPECT_EQ(text_of(encode_file_result({offer, 1, 1, 0, 0})), "invalid file clipboard file result");
  EXPECT_EQ(text_of(encode_file_result({offer, 1, 1, 9, 1})), "invalid file clipboard file result");
  EXPECT_EQ(text_of(encode_file_result({offer, 1, 0, 3, 0})), "invalid file clipboard file result");
  Bytes fr = *encode_file_result({offer, 1, 0, 0, 5});
  fr[21] = 3;
  EXPECT_EQ(text_of(decode_file_result(fr)), "invalid file clipboard file-result payload");
  fr = *encode_file_result({offer, 1, 0, 0, 5});
  fr[23] = 1;
  EXPECT_EQ(text_of(decode_file_result(fr)), "invalid file clipboard file-result fields");

  EXPECT_EQ(text_of(decode_offer_complete(*encode_offer_complete({offer, 2, 2, 0, 0, 9}))), "ok");
  EXPECT_EQ(text_of(decode_offer_complete(*encode_offer_complete({offer, 2, 1, 1, 10, 0}))), "ok");
  EXPECT_EQ(text_of(encode_offer_complete({offer, 2, 1, 0, 0, 9})),
            "invalid file clipboard offer completion");
  EXPECT_EQ(text_of(encode_offer_complete({offer, 2, 3, 1, 1, 0})),
            "invalid file clipboard offer completion");
  EXPECT_EQ(text_of(encode_offer_complete({offer, 33, 0, 1, 1, 0})),
            "invalid file clipboard offer completion");
  Bytes oc = *encode_offer_complete({offer, 2, 2, 0, 0, 9});
  oc[24] = 0, oc[25] = 3;
  EXPECT_EQ(text_of(decode_offer_complete(oc)), "invalid file clipboard offer-complete payload");
  oc[25] = 1;
  EXPECT_EQ(text_of(decode_offer_complete(oc)), "invalid file clipboard offer completion");
}

TEST(Fcp1Small, CancelOfferRequestError) {
  EXPECT_EQ(text_of(decode_cancel(encode_cancel(1))), "ok");
  EXPECT_EQ(text_of(decode_cancel(hex("0001 0001"))), "invalid file clipboard cancel payload");
  EXPECT_EQ(text_of(decode_cancel(hex("0000 0000"))), "invalid file clipboard cancel payload");
  EXPECT_EQ(text_of(decode_offer_request(encode_offer_request(1))), "ok");
  EXPECT_EQ(text_of(decode_offer_request(hex("0001 0100"))),
            "invalid file clipboard offer-request payload");
  EXPECT_EQ(text_of(decode_error(*encode_error("m", 5, kOfferRequest, true))), "ok");
  EXPECT_EQ(text_of(decode_error(*encode_error("m", 5, 0, false))), "ok");
  EXPECT_EQ(text_of(encode_error("m", 5, 266, false)), "invalid file clipboard error payload");
  EXPECT_EQ(text_of(encode_error(std::string(257, 'm'), 5, 1, false)),
            "invalid file clipboard error payload");
  EXPECT_EQ(text_of(decode_error(*encode_error("m", 0, 1, false))),
            "invalid file clipboard error payload");
  EXPECT_EQ(text_of(decode_error(*encode_error("m", 16, 1, false))),
            "invalid file clipboard error payload");
}

}  // namespace
}  // namespace pelm_core::clipboard
