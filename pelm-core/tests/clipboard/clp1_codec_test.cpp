// The CLP1 codec: golden bytes of the header and payloads, and the refusals
// with their exact texts.
#include <gtest/gtest.h>

#include <string>

#include "pelm-core/src/clipboard/protocol/protocol.hpp"
#include "pelm-core/src/clipboard/session/payload_valid.hpp"
#include "pelm-core/src/clipboard/sha256.hpp"
#include "pelm-core/tests/clipboard/codec_support.hpp"

namespace pelm_core::clipboard {
namespace {

using namespace protocol;
using testing::bytes_of;
using testing::hex;
using testing::RawFrame;
using testing::uuid_seq;

std::string error_text(const CodecError& e) { return e.to_string(); }

TEST(Clp1Frame, EncodesTheHeaderFieldByField) {
  FrameHeader h;
  h.frame_type = kFormatList;
  h.connection_id = uuid_seq(0x00);
  h.attempt_id = uuid_seq(0x10);
  h.agent_instance_id = uuid_seq(0x20);
  h.sender_endpoint = uuid_seq(0x30);
  h.generation = {uuid_seq(0x40), 0x0102030405060708, 9};
  h.sequence = 0x1122;
  h.request_id = 7;
  const Bytes payload = bytes_of("ab");
  auto frame = encode_frame(h, payload);
  ASSERT_TRUE(frame);
  const Bytes expected =
      hex("434c5031 01 00 0080 0100 0000 00000002"
          "000102030405060708090a0b0c0d0e0f"
          "101112131415161718191a1b1c1d1e1f"
          "202122232425262728292a2b2c2d2e2f"
          "303132333435363738393a3b3c3d3e3f"
          "404142434445464748494a4b4c4d4e4f"
          "0102030405060708 0000000000000009 0000000000001122 0000000000000007"
          "6162");
  EXPECT_EQ(*frame, expected);
  auto back = decode_frame(*frame);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->header, h);
  EXPECT_EQ(back->payload, payload);
}

TEST(Clp1Frame, DecodeRefusalsInOrder) {
  struct Case {
    const char* name;
    RawFrame frame;
    std::size_t cut = 0;  // bytes appended (>0) to reach a size
    const char* text;     // nullptr: decodes
  };
  auto with = [](auto change) {
    RawFrame f;
    change(f);
    return f;
  };
  const Case cases[] = {
      {"magic", with([](RawFrame& f) { f.magic = "FCP1"; }), 0, "invalid clipboard frame magic"},
      {"version 2", with([](RawFrame& f) { f.version = 2; }), 0,
       "unsupported clipboard protocol version"},
      {"byte 5", with([](RawFrame& f) { f.reserved5 = 1; }), 0,
       "unsupported clipboard protocol version"},
      {"hello with request", with([](RawFrame& f) { f.request_id = 1; }), 0,
       "invalid clipboard frame header fields"},
      {"status with request", with([](RawFrame& f) {
         f.frame_type = kStatus;
         f.request_id = 1;
       }),
       0, "invalid clipboard frame header fields"},
      {"data request without request", with([](RawFrame& f) { f.frame_type = kDataRequest; }), 0,
       "invalid clipboard frame header fields"},
      {"metadata request without request",
       with([](RawFrame& f) { f.frame_type = kMetadataRequest; }), 0,
       "invalid clipboard frame header fields"},
      {"type 3", with([](RawFrame& f) { f.frame_type = 3; }), 0,
       "invalid clipboard frame header fields"},
      {"type 264", with([](RawFrame& f) {
         f.frame_type = 264;
         f.request_id = 1;
       }),
       0, "invalid clipboard frame header fields"},
      {"header length 64", with([](RawFrame& f) { f.header_length = 64; }), 0,
       "invalid clipboard frame header fields"},
      {"byte 11", with([](RawFrame& f) { f.reserved10 = 1; }), 0,
       "invalid clipboard frame header fields"},
      {"sequence 0", with([](RawFrame& f) { f.sequence = 0; }), 0,
       "invalid clipboard frame header fields"},
      {"payload length one more", with([](RawFrame& f) {
         f.payload = {1, 2};
         f.payload_length = 3;
       }),
       0, "clipboard payload length mismatch"},
      {"cancel with request 0", with([](RawFrame& f) { f.frame_type = kCancel; }), 0, nullptr},
      {"cancel with request", with([](RawFrame& f) {
         f.frame_type = kCancel;
         f.request_id = 9;
       }),
       0, nullptr},
      {"format list with request", with([](RawFrame& f) {
         f.frame_type = kFormatList;
         f.request_id = 9;
       }),
       0, nullptr},
      {"error with request", with([](RawFrame& f) {
         f.frame_type = kError;
         f.request_id = 9;
       }),
       0, nullptr},
      {"empty payload", RawFrame{}, 0, nullptr},
  };
  for (const Case& c : cases) {
    auto r = decode_frame(c.frame.build());
    if (c.text == nullptr) {
      EXPECT_TRUE(r) << c.name << ": " << r.error().to_string();
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(error_text(r.error()), c.text) << c.name;
    }
  }
}

TEST(Clp1Frame, SizeLimits) {
  EXPECT_EQ(decode_frame(Bytes(127, 0)).error().to_string(), "invalid clipboard frame size");
  EXPECT_EQ(decode_frame(Bytes(65537, 0)).error().to_string(), "invalid clipboard frame size");
  RawFrame full;
  full.frame_type = kFormatList;
  full.payload = Bytes(kMaxPayloadBytes, 7);
  auto r = decode_frame(full.build());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->payload.size(), kMaxPayloadBytes);

  FrameHeader h;
  h.frame_type = kFormatList;
  h.sequence = 1;
  EXPECT_EQ(encode_frame(h, Bytes(kMaxPayloadBytes + 1, 0)).error().to_string(),
            "clipboard frame exceeds application cap");
  EXPECT_TRUE(encode_frame(h, Bytes(kMaxPayloadBytes, 0)));
  h.sequence = 0;
  EXPECT_EQ(encode_frame(h, {}).error().to_string(), "invalid clipboard frame header");
  h.sequence = 1;
  h.frame_type = kDataEnd;
  EXPECT_EQ(encode_frame(h, {}).error().to_string(), "invalid clipboard frame header");
  h.frame_type = kHello;
  h.request_id = 1;
  EXPECT_EQ(encode_frame(h, {}).error().to_string(), "invalid clipboard frame header");
}

Hello agent_hello() {
  Hello h;
  h.role = 2;
  h.clipboard_state = 4;
  h.direction = 3;
  h.capabilities = 7;
  h.max_frame_bytes = 65536;
  h.max_chunk_bytes = 16384;
  h.max_transfer_bytes = 16777216;
  h.max_item_bytes = 16777216;
  h.request_window = 1;
  h.mimes = {"text/plain;charset=utf-8", "image/png"};
  return h;
}

TEST(Clp1Hello, GoldenPayloadAndRoundTrip) {
  auto payload = encode_hello(agent_hello());
  ASSERT_TRUE(payload);
  const Bytes expected =
      hex("02 04 03 00 00000007 00010000 00004000 0000000001000000 01000000 0001 0002"
          "0018 746578742f706c61696e3b636861727365743d7574662d38"
          "0009 696d6167652f706e67");
  EXPECT_EQ(*payload, expected);
  auto back = decode_hello(*payload);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, agent_hello());
}

TEST(Clp1Hello, DecodeRefusals) {
  const Bytes good = *encode_hello(agent_hello());
  auto patched = [&](std::size_t at, std::uint8_t value) {
    Bytes b = good;
    b[at] = value;
    return b;
  };
  Hello many = agent_hello();
  many.mimes.clear();
  for (int i = 0; i < 33; ++i) many.mimes.push_back("x/" + std::to_string(i));
  // Encode 32, then patch the count to 33 and append one more entry.
  Hello thirty_two = many;
  thirty_two.mimes.resize(32);
  Bytes over = *encode_hello(thirty_two);
  over[31] = 33;
  over.insert(over.end(), {0, 3, 'x', '/', 'z'});

  Bytes upper = good;
  upper[34] = 'T';  // "Text/plain..."
  Bytes twice = *encode_hello([] {
    Hello h = agent_hello();
    h.mimes = {"image/png"};
    return h;
  }());
  twice[31] = 2;
  twice.insert(twice.end(), {0, 9, 'i', 'm', 'a', 'g', 'e', '/', 'p', 'n', 'g'});
  Bytes trailing = good;
  trailing.push_back(0);
  Bytes short_mime = good;
  short_mime.pop_back();

  struct Case {
    Bytes payload;
    const char* text;
  };
  const Case cases[] = {
      {Bytes(31, 0), "truncated clipboard Hello"},
      {patched(1, 5), "invalid clipboard Hello fields"},
      {patched(3, 1), "invalid clipboard Hello fields"},
      {patched(0, 3), "invalid clipboard Hello fields"},
      {patched(2, 4), "invalid clipboard Hello fields"},
      {patched(7, 5), "invalid clipboard Hello fields"},   // capabilities without bit 1
      {patched(29, 0), "invalid clipboard Hello fields"},  // request window 0
      {over, "invalid clipboard Hello fields"},
      {upper, "invalid clipboard Hello format"},
      {twice, "invalid clipboard Hello format"},
      {short_mime, "invalid clipboard Hello format"},
      {trailing, "clipboard Hello has trailing bytes"},
  };
  for (const Case& c : cases) {
    auto r = decode_hello(c.payload);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().to_string(), c.text);
  }
}

TEST(Clp1Hello, EncodeRefusals) {
  Hello h = agent_hello();
  h.max_frame_bytes = 127;
  EXPECT_EQ(encode_hello(h).error().to_string(), "invalid clipboard Hello limits");
  h = agent_hello();
  h.mimes = {"image/png", "image/png"};
  EXPECT_EQ(encode_hello(h).error().to_string(), "invalid clipboard MIME");
  h.mimes = {"Image/png"};
  EXPECT_EQ(encode_hello(h).error().to_string(), "invalid clipboard MIME");
  h.mimes = {"image png"};
  EXPECT_EQ(encode_hello(h).error().to_string(), "invalid clipboard MIME");
  h = agent_hello();
  h.clipboard_state = 9;  // not checked by the encoder
  EXPECT_TRUE(encode_hello(h));
}

TEST(Clp1Status, FlagsRule) {
  EXPECT_EQ(*encode_status({4, 3, 0}), hex("04 03 0000"));
  EXPECT_EQ(encode_status({4, 4, 0}).error().to_string(),
            "invalid clipboard status");  // bit 2 alone
  EXPECT_EQ(encode_status({4, 8, 0}).error().to_string(), "invalid clipboard status");
  EXPECT_TRUE(encode_status({4, 15, 0}));
  EXPECT_EQ(encode_status({4, 64, 0}).error().to_string(), "invalid clipboard status");
  EXPECT_EQ(decode_status(hex("05 01 0000")).error().to_string(),
            "invalid clipboard status payload");
  EXPECT_EQ(decode_status(hex("04 01 00")).error().to_string(), "invalid clipboard status payload");
  EXPECT_EQ(*decode_status(hex("01 02 0009")), (Status{1, 2, 9}));
}

TEST(Clp1FormatList, GoldenAndRefusals) {
  const std::vector<Format> list = {{"text/plain;charset=utf-8", 5, 1, 1}, {"image/png", 0, 2, 0}};
  auto payload = encode_format_list(list);
  ASSERT_TRUE(payload);
  EXPECT_EQ(
      *payload,
      hex("0002 0000"
          "00000001 00000001 0000000000000005 0018 746578742f706c61696e3b636861727365743d7574662d38"
          "00000002 00000000 0000000000000000 0009 696d6167652f706e67"));
  EXPECT_EQ(*decode_format_list(*payload), list);

  EXPECT_EQ(decode_format_list(hex("0000 0000")).error().to_string(),
            "invalid clipboard format-list prefix");
  EXPECT_EQ(decode_format_list(hex("0001")).error().to_string(),
            "invalid clipboard format-list prefix");
  EXPECT_EQ(decode_format_list(hex("0021 0000")).error().to_string(),
            "invalid clipboard format-list prefix");
  EXPECT_EQ(decode_format_list(hex("0001 0001")).error().to_string(),
            "invalid clipboard format-list prefix");
  EXPECT_EQ(decode_format_list(hex("0001 0000 00000001 00000000 0000000000000005 0001 78"))
                .error()
                .to_string(),
            "invalid clipboard format descriptor");
  EXPECT_EQ(decode_format_list(hex("0001 0000 00000000 00000001 0000000000000005 0001 78"))
                .error()
                .to_string(),
            "invalid clipboard format descriptor");
  EXPECT_EQ(decode_format_list(hex("0001 0000 00000001 00000001 0000000000000005 0002 78"))
                .error()
                .to_string(),
            "invalid clipboard format descriptor");
  EXPECT_EQ(decode_format_list(hex("0002 0000 00000001 00000000 0000000000000000 0001 78"
                                   "00000002 00000000 0000000000000000 0001 78"))
                .error()
                .to_string(),
            "invalid clipboard format descriptor");
  EXPECT_EQ(decode_format_list(hex("0001 0000 00000001 00000000 0000000000000000 0001 78 00"))
                .error()
                .to_string(),
            "clipboard format list has trailing bytes");

  // A descriptor cut inside its fixed fields (found by fuzzing: a later,
  // shorter read must not succeed where an earlier one failed).
  EXPECT_EQ(decode_format_list(hex("0001 0000 00010000 00000000 000001 60")).error().to_string(),
            "invalid clipboard format descriptor");

  EXPECT_EQ(encode_format_list({}).error().to_string(), "invalid clipboard format count");
  const std::vector<Format> bad_mime = {{"Text", 0, 1, 0}};
  EXPECT_EQ(encode_format_list(bad_mime).error().to_string(), "invalid clipboard MIME");
  const std::vector<Format> repeated = {{"a", 0, 1, 0}, {"b", 0, 1, 0}};
  EXPECT_EQ(encode_format_list(repeated).error().to_string(),
            "invalid clipboard format descriptor");
}

TEST(Clp1Payloads, DataBeginConsistency) {
  auto begin = [](std::uint64_t total, std::uint32_t chunk, std::uint32_t count) {
    return encode_data_begin({1, total, chunk, count, sha256(bytes_of("x"))});
  };
  EXPECT_TRUE(decode_data_begin(begin(40000, 16384, 3)));
  EXPECT_EQ(decode_data_begin(begin(40000, 16384, 2)).error().to_string(),
            "invalid clipboard data-begin descriptor");
  EXPECT_TRUE(decode_data_begin(begin(0, 0, 0)));
  EXPECT_EQ(decode_data_begin(begin(0, 1, 0)).error().to_string(),
            "invalid clipboard data-begin descriptor");
  EXPECT_EQ(decode_data_begin(begin(5, 0, 0)).error().to_string(),
            "invalid clipboard data-begin descriptor");
  EXPECT_EQ(decode_data_begin(begin(0xFFFFFFFFFFFFFFFF, 1, 0xFFFFFFFF)).error().to_string(),
            "invalid clipboard data-begin descriptor");
  Bytes shorter = begin(1, 1, 1);
  shorter.pop_back();
  EXPECT_EQ(decode_data_begin(shorter).error().to_string(),
            "truncated clipboard data-begin payload");
  Bytes reserved = begin(1, 1, 1);
  reserved[7] = 1;
  EXPECT_EQ(decode_data_begin(reserved).error().to_string(),
            "invalid clipboard data-begin descriptor");
}

TEST(Clp1Payloads, FixedPayloadRefusals) {
  struct Case {
    CodecResult<int> result;
    const char* text;
  };
  auto text_of = [](auto r) -> std::string {
    return r ? std::string("ok") : r.error().to_string();
  };
  EXPECT_EQ(encode_data_request({5, 3, 16384}), hex("00000005 00000003 00004000 00000000"));
  EXPECT_EQ(text_of(decode_data_request(hex("00000005 00000003 00004000 00000000"))), "ok");
  EXPECT_EQ(text_of(decode_data_request(hex("00000005 00000001 00004000 00000000"))),
            "invalid clipboard data request payload");
  EXPECT_EQ(text_of(decode_data_request(hex("00000005 00000007 00004000 00000000"))),
            "invalid clipboard data request payload");
  EXPECT_EQ(text_of(decode_data_request(hex("00000000 00000003 00004000 00000000"))),
            "invalid clipboard data request payload");
  EXPECT_EQ(text_of(decode_data_request(hex("00000005 00000002 00000000 00000000"))),
            "invalid clipboard data request payload");
  EXPECT_EQ(text_of(decode_data_request(hex("00000005 00000002 00000001 00000001"))),
            "invalid clipboard data request payload");

  EXPECT_EQ(text_of(decode_data_chunk(encode_data_chunk(1, 0, 0, bytes_of("abc")))), "ok");
  Bytes wrong_length = encode_data_chunk(1, 0, 0, bytes_of("abc"));
  wrong_length.push_back(0);
  EXPECT_EQ(text_of(decode_data_chunk(wrong_length)), "invalid clipboard data chunk payload");
  EXPECT_EQ(text_of(decode_data_chunk(encode_data_chunk(0, 0, 0, bytes_of("a")))),
            "invalid clipboard data chunk payload");
  EXPECT_EQ(text_of(decode_data_chunk(encode_data_chunk(1, 0, 0, {}))),
            "invalid clipboard data chunk payload");

  EXPECT_EQ(text_of(decode_data_end(encode_data_end({1, 0, 0, {}}))), "ok");
  EXPECT_EQ(text_of(decode_data_end(encode_data_end({1, 1, 0, {}}))),
            "invalid clipboard data-end payload");

  EXPECT_EQ(text_of(decode_apply_result(encode_apply_result({1, 1, 0, 10}))), "ok");
  EXPECT_EQ(text_of(decode_apply_result(encode_apply_result({1, 2, 9, 0}))), "ok");
  EXPECT_EQ(text_of(decode_apply_result(encode_apply_result({1, 2, 0, 0}))),
            "invalid clipboard apply-result payload");
  EXPECT_EQ(text_of(decode_apply_result(encode_apply_result({1, 2, 9, 1}))),
            "invalid clipboard apply-result payload");
  EXPECT_EQ(text_of(decode_apply_result(encode_apply_result({1, 0, 1, 0}))),
            "invalid clipboard apply-result payload");
  EXPECT_EQ(text_of(decode_apply_result(encode_apply_result({1, 3, 0, 0}))),
            "invalid clipboard apply-result payload");

  EXPECT_EQ(text_of(decode_cancel(encode_cancel(6))), "ok");
  EXPECT_EQ(text_of(decode_cancel(encode_cancel(7))), "invalid clipboard cancel payload");
  EXPECT_EQ(text_of(decode_cancel(hex("0001 0100"))), "invalid clipboard cancel payload");
  EXPECT_EQ(text_of(decode_metadata_request(hex("0001 0000"))), "ok");
  EXPECT_EQ(text_of(decode_metadata_request(hex("0002 0000"))),
            "invalid clipboard metadata-request payload");
}

TEST(Clp1Error, Rules) {
  auto ok = encode_error(10, false, kDataEnd, "bad");
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, hex("000a 00 00 0104 0003 626164"));
  auto back = decode_error(*ok);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, (ErrorPayload{"bad", 10, kDataEnd, false}));
  EXPECT_TRUE(decode_error(*encode_error(1, true, 0, "")));

  const std::string long_message(257, 'x');
  EXPECT_EQ(encode_error(1, true, 1, long_message).error().to_string(),
            "invalid clipboard error payload");
  EXPECT_EQ(encode_error(1, true, 264, "x").error().to_string(), "invalid clipboard error payload");
  Bytes long_frame = hex("0001 00 00 0001 0101");
  long_frame.resize(8 + 257, 'x');
  const char* text = "invalid clipboard error payload";
  EXPECT_EQ(decode_error(long_frame).error().to_string(), text);
  EXPECT_EQ(decode_error(*encode_error(0, true, 1, "x")).error().to_string(), text);
  EXPECT_EQ(decode_error(*encode_error(16, true, 1, "x")).error().to_string(), text);
  EXPECT_EQ(decode_error(hex("0001 02 00 0001 0000")).error().to_string(), text);
  EXPECT_EQ(decode_error(hex("0001 00 01 0001 0000")).error().to_string(), text);
  EXPECT_EQ(decode_error(hex("0001 00 00 0001 0002 ff")).error().to_string(), text);
  EXPECT_EQ(decode_error(hex("0001 00 00 0001 0001 ff")).error().to_string(), text);  // not UTF-8
  EXPECT_EQ(decode_error(hex("0001 00 00 0003 0000")).error().to_string(), text);
}

TEST(Clp1PayloadValid, Table) {
  Bytes png = hex("89504e470d0a1a0a 0000000d 49484452 00000100 00000100 08 06 00 00 00 00000000");
  ASSERT_EQ(png.size(), 33u);
  auto png_with = [&](std::size_t at, std::uint8_t value) {
    Bytes b = png;
    b[at] = value;
    return b;
  };
  Bytes huge = png;  // 10001 x 10000 = 100,010,000
  huge[16] = 0, huge[17] = 0, huge[18] = 0x27, huge[19] = 0x11;
  huge[20] = 0, huge[21] = 0, huge[22] = 0x27, huge[23] = 0x10;
  Bytes limit = png;  // 10000 x 10000
  limit[16] = 0, limit[17] = 0, limit[18] = 0x27, limit[19] = 0x10;
  limit[20] = 0, limit[21] = 0, limit[22] = 0x27, limit[23] = 0x10;
  Bytes over_by_one = png;  // 100,000,001 x 1
  over_by_one[16] = 0x05, over_by_one[17] = 0xf5, over_by_one[18] = 0xe1, over_by_one[19] = 0x01;
  over_by_one[20] = 0, over_by_one[21] = 0, over_by_one[22] = 0, over_by_one[23] = 1;
  struct Case {
    std::string_view mime;
    Bytes data;
    bool valid;
  };
  const Case cases[] = {
      {kMimeText, {}, true},
      {kMimeText, bytes_of("h\xc3\xa9llo"), true},
      {kMimeHtml, hex("c328"), false},
      {kMimeRtf, bytes_of("{\\rtf"), true},
      {kMimeRtf, bytes_of("{\\rt"), false},
      {kMimeRtf, bytes_of("{\\RTF1"), false},
      {kMimePng, png, true},
      {kMimePng, limit, true},
      {kMimePng, huge, false},
      {kMimePng, over_by_one, false},
      {kMimePng, Bytes(png.begin(), png.end() - 1), false},
      {kMimePng, png_with(0, 0x88), false},
      {kMimePng, png_with(11, 14), false},
      {kMimePng, png_with(24, 0), false},
      {kMimePng, png_with(24, 17), false},
      {kMimePng, png_with(25, 7), false},
      {kMimePng, png_with(26, 1), false},
      {kMimePng, png_with(27, 1), false},
      {kMimePng, png_with(28, 2), false},
      {kMimePng, png_with(28, 1), true},
      {"text/plain", bytes_of("x"), false},
  };
  // The width in the base image is 0x100; clearing byte 18 makes it zero.
  Bytes zero_width = png_with(18, 0);
  EXPECT_FALSE(session::payload_valid(kMimePng, zero_width));
  for (const Case& c : cases) {
    EXPECT_EQ(session::payload_valid(c.mime, c.data), c.valid) << c.mime << " " << c.data.size();
  }
}

TEST(Clp1Uuid, TextForms) {
  const Uuid u = uuid_seq(0);
  EXPECT_EQ(format_uuid(u), "00010203-0405-0607-0809-0a0b0c0d0e0f");
  EXPECT_EQ(parse_uuid_text("00010203-0405-0607-0809-0A0B0C0D0E0F"), u);
  EXPECT_EQ(parse_uuid_text("000102030-405-0607-0809-0a0b0c0d0e0f"), Uuid{});
  EXPECT_EQ(parse_uuid_text("00010203-0405-0607-0809-0a0b0c0d0e0"), Uuid{});
  EXPECT_EQ(parse_uuid_text("00010203-0405-0607-0809-0a0b0c0d0e0g"), Uuid{});
  const Uuid r = random_uuid();
  EXPECT_EQ(r[6] >> 4, 4);
  EXPECT_EQ(r[8] >> 6, 2);
  EXPECT_NE(random_uuid(), r);
  EXPECT_TRUE(uuid_is_zero(Uuid{}));
  EXPECT_FALSE(uuid_is_zero(r));
}

TEST(Clp1Sha256, KnownVectorAndPieces) {
  EXPECT_EQ(sha256(bytes_of("abc")), [] {
    Digest d;
    const Bytes b = hex("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    std::copy(b.begin(), b.end(), d.begin());
    return d;
  }());
  Sha256 h;
  h.update(bytes_of("a"));
  h.update(bytes_of("bc"));
  EXPECT_EQ(h.finish(), sha256(bytes_of("abc")));
  EXPECT_EQ(h.finish(), sha256({}));
}

TEST(Clp1Message, CutAtCharacterBoundary) {
  std::string text(255, 'a');
  text += "\xc3\xa9";  // 257 bytes, the last character split by a 256 cut
  EXPECT_EQ(cut_message(text).size(), 255u);
  EXPECT_EQ(cut_message("short"), "short");
}

}  // namespace
}  // namespace pelm_core::clipboard
