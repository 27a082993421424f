#include "pelm-core/src/a1dc/packetizer.hpp"

#include <gtest/gtest.h>

#include <random>

#include "pelm-core/tests/support/a1dc_receiver.hpp"

namespace pelm_core::a1dc::packetizer {
namespace {

using Bytes = std::vector<std::uint8_t>;
using encode::Codec;
using encode::EncodedFrame;

constexpr int kSequenceHeader = 1;
constexpr int kTemporalDelimiter = 2;
constexpr int kFrame = 6;
constexpr int kTileGroup = 4;
constexpr int kPadding = 15;

// One OBU with its size field: `size` counts header bytes and payload, as the
// planner does.
Bytes obu(int type, int size, bool extension = false, std::uint8_t fill = 0) {
  Bytes out;
  const int hdr = extension ? 2 : 1;
  out.push_back(static_cast<std::uint8_t>((type << 3) | 0x02 | (extension ? 0x04 : 0)));
  if (extension) out.push_back(0x28);
  pelm_test::a1dc::put_leb128(out, static_cast<std::uint64_t>(size - hdr));
  for (int i = 0; i < size - hdr; ++i) out.push_back(static_cast<std::uint8_t>(fill + i * 7));
  return out;
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

EncodedFrame frame_of(Bytes data, bool key = false, std::uint32_t counter = 1) {
  EncodedFrame f;
  f.data = std::move(data);
  f.capture_us = 1'000'000;
  f.frame_counter = counter;
  f.width = 1920;
  f.height = 1080;
  f.key = key;
  return f;
}

std::vector<Bytes> messages_of(const std::vector<PacketizedPacket>& packets) {
  std::vector<Bytes> out;
  for (const auto& p : packets) out.push_back(p.message);
  return out;
}

TEST(Packetizer, ErrorTable) {
  struct Case {
    const char* name;
    EncodedFrame frame;
    std::size_t max;
    std::string error;
  };
  EncodedFrame h264 = frame_of(obu(kFrame, 10));
  h264.codec = Codec::H264;
  Bytes lying = obu(kFrame, 10);
  lying[1] = 50;                                            // declares more payload than follows
  Bytes ext_last = concat({obu(kFrame, 10), Bytes{0x34}});  // extension bit, nothing after
  Bytes cut_leb = concat({obu(kFrame, 10), Bytes{0x32, 0x80}});
  Bytes long_leb = Bytes{0x32, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00};
  Bytes big_size = Bytes{0x32, 0x80, 0x80, 0x80, 0x80, 0x08};  // 2^31
  const std::vector<Case> cases = {
      {"h264", h264, 131072, "unsupported codec for A1DC packetizer: H264"},
      {"empty", frame_of({}), 131072, "frame payload is empty"},
      {"max 48", frame_of(obu(kFrame, 10)), 48, "max_message_size must exceed A1DC header (48 B)"},
      {"max 0", frame_of(obu(kFrame, 10)), 0, "max_message_size must exceed A1DC header (48 B)"},
      {"max too large", frame_of(obu(kFrame, 10)), 48 + (std::size_t{1} << 31),
       "max_message_size - 48 exceeds i32::MAX"},
      {"size beyond data", frame_of(lying), 131072, "failed to parse AV1 OBU stream"},
      {"extension bit on last byte", frame_of(ext_last), 131072, "failed to parse AV1 OBU stream"},
      {"size field cut", frame_of(cut_leb), 131072, "failed to parse AV1 OBU stream"},
      {"size field of 11 bytes", frame_of(long_leb), 131072, "failed to parse AV1 OBU stream"},
      {"size 2^31", frame_of(big_size), 131072, "failed to parse AV1 OBU stream"},
      {"temporal delimiter only", frame_of(obu(kTemporalDelimiter, 1)), 131072,
       "AV1 planner produced 0 or >u16::MAX packets"},
      {"padding and delimiter only", frame_of(concat({obu(2, 1), obu(kPadding, 9)})), 131072,
       "AV1 planner produced 0 or >u16::MAX packets"},
      {"room for under 3 bytes", frame_of(obu(kFrame, 10)), 48 + 2,
       "AV1 planner produced 0 or >u16::MAX packets"},
      {"over 65535 packets", frame_of(obu(kFrame, 140000)), 48 + 3,
       "AV1 planner produced 0 or >u16::MAX packets"},
  };
  for (const auto& c : cases) {
    Packetizer p(c.max);
    auto r = p.packetize(c.frame);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().to_string(), c.error) << c.name;
  }
}

TEST(Packetizer, ObuWithoutSizeFieldRunsToTheEnd) {
  Bytes data = obu(kSequenceHeader, 12);
  data.push_back(static_cast<std::uint8_t>(kFrame << 3));  // no size field
  data.insert(data.end(), 20, 0x11);
  auto obus = detail::parse_obus(data);
  ASSERT_TRUE(obus.has_value());
  ASSERT_EQ(obus->size(), 2u);
  EXPECT_EQ((*obus)[1].size, 21);
}

TEST(Packetizer, SinglePacketFlagsAndHeader) {
  for (bool key : {false, true}) {
    Packetizer p;
    EncodedFrame f = frame_of(concat({obu(kTemporalDelimiter, 2), obu(kFrame, 100)}), key, 77);
    f.capture_us = 123'456'789;
    auto r = p.packetize(f);
    ASSERT_TRUE(r.has_value());
    ASSERT_EQ(r->size(), 1u);
    const auto& pk = (*r)[0];
    EXPECT_EQ(pk.flags, key ? 7 : 6);
    std::string why;
    auto h = pelm_test::a1dc::parse_header(pk.message, &why);
    ASSERT_TRUE(h) << why;
    EXPECT_EQ(h->frame_counter, 77u);
    EXPECT_EQ(h->timestamp, 11'111'111u);  // 123.456789 s at 90 kHz
    EXPECT_EQ(h->capture_us, 123'456'789u);
    EXPECT_EQ(h->width, 1920u);
    EXPECT_EQ(h->height, 1080u);
    EXPECT_EQ(h->frame_size, f.data.size());
    EXPECT_EQ(h->count, 1);
    // Aggregation header: W = 1, no Z or Y; the OBU header loses its size bit.
    EXPECT_EQ(pk.payload()[0], 0x10);
    EXPECT_EQ(pk.payload()[1], kFrame << 3);
    EXPECT_EQ(pk.payload().size(), 1u + 100u);
  }
}

TEST(Packetizer, TimestampIsThe90kHzClockLow32Bits) {
  Packetizer p;
  EncodedFrame f = frame_of(obu(kFrame, 10));
  f.capture_us = 50'000'000'000'000ull;  // 90 kHz value beyond 32 bits
  auto r = p.packetize(f);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ((*r)[0].timestamp, static_cast<std::uint32_t>(4'500'000'000'000ull));
}

struct AggCase {
  const char* name;
  Bytes data;
  bool key;
  std::size_t max;
  std::vector<std::size_t> payload_sizes;
  std::vector<std::uint8_t> aggregation;
};

TEST(Packetizer, FragmentationAndAggregationTable) {
  const std::vector<AggCase> cases = {
      {"one obu", obu(kFrame, 40), false, 131072, {41}, {0x10}},
      {"two obus",
       concat({obu(kSequenceHeader, 10), obu(kFrame, 40)}),
       false,
       131072,
       {1 + 1 + 10 + 40},
       {0x20}},
      {"three obus",
       concat({obu(kFrame, 3), obu(kFrame, 3), obu(kFrame, 3)}),
       false,
       1000,
       {12},
       {0x30}},
      {"four obus: W 0, length before every element",
       concat({obu(kFrame, 3), obu(kFrame, 3), obu(kFrame, 3), obu(kFrame, 3)}),
       false,
       1000,
       {17},
       {0x00}},
      {"key frame with sequence header sets N",
       concat({obu(kSequenceHeader, 12), obu(kFrame, 30)}),
       true,
       131072,
       {1 + 1 + 12 + 30},
       {0x28}},
      {"sequence header on a delta frame: no N",
       concat({obu(kSequenceHeader, 12), obu(kFrame, 30)}),
       false,
       131072,
       {44},
       {0x20}},
      {"key frame led by a frame OBU: no N",
       concat({obu(kTemporalDelimiter, 2), obu(kFrame, 30), obu(kSequenceHeader, 12)}),
       true,
       131072,
       {44},
       {0x20}},
      // Planner maximum 10 per packet: 10 + 10 + 10.
      {"split in three", obu(kFrame, 30), false, 48 + 11, {11, 11, 11}, {0x50, 0xD0, 0x90}},
      {"N only in packet 0",
       concat({obu(kSequenceHeader, 5), obu(kFrame, 40)}),
       true,
       48 + 21,
       {},
       {0x68, 0xD0, 0x90}},
      // 100 + 50 would leave 49 unused bytes: evened out to 76 + 74.
      {"evened out", obu(kFrame, 150), false, 48 + 101, {77, 75}, {0x50, 0x90}},
  };
  for (const auto& c : cases) {
    Packetizer p(c.max);
    auto r = p.packetize(frame_of(c.data, c.key));
    ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().to_string();
    ASSERT_EQ(r->size(), c.aggregation.size()) << c.name;
    for (std::size_t k = 0; k < r->size(); ++k) {
      const auto& pk = (*r)[k];
      EXPECT_EQ(pk.payload()[0], c.aggregation[k]) << c.name << " packet " << k;
      if (!c.payload_sizes.empty()) {
        EXPECT_EQ(pk.payload().size(), c.payload_sizes[k]) << c.name << " packet " << k;
      }
      EXPECT_LE(pk.message.size(), c.max) << c.name;
      EXPECT_EQ(pk.index, k);
      EXPECT_EQ(pk.count, r->size());
    }
    pelm_test::a1dc::FrameAssembler rx;
    std::string why;
    std::vector<pelm_test::a1dc::AggregationInfo> info;
    auto got = rx.assemble(messages_of(*r), &why, &info);
    ASSERT_TRUE(got) << c.name << ": " << why;
  }
}

TEST(Packetizer, FourElementsCarryALengthBeforeTheLast) {
  Packetizer p(1000);
  auto r = p.packetize(
      frame_of(concat({obu(kFrame, 3), obu(kFrame, 4), obu(kFrame, 5), obu(kFrame, 6)})));
  ASSERT_TRUE(r.has_value());
  const auto pl = (*r)[0].payload();
  // 00 | 03 h p p | 04 h p p p | 05 ... | 06 h p p p p p
  EXPECT_EQ(pl[0], 0x00);
  EXPECT_EQ(pl[1], 3);
  EXPECT_EQ(pl[5], 4);
  EXPECT_EQ(pl[10], 5);
  EXPECT_EQ(pl[16], 6);
  EXPECT_EQ(pl.size(), 23u);
}

TEST(Packetizer, ExtensionHeaderSurvivesFragmentation) {
  // A split right after the OBU header byte leaves the extension byte at the
  // start of the next fragment.
  for (std::size_t max = 48 + 3; max < 48 + 40; ++max) {
    Packetizer p(max);
    Bytes data = concat({obu(kSequenceHeader, 9, true), obu(kFrame, 50, true, 3)});
    auto r = p.packetize(frame_of(data, true));
    ASSERT_TRUE(r.has_value()) << max;
    pelm_test::a1dc::FrameAssembler rx;
    std::string why;
    auto got = rx.assemble(messages_of(*r), &why);
    ASSERT_TRUE(got) << max << ": " << why;
    EXPECT_EQ(*got, data) << max;
  }
}

TEST(Packetizer, SequenceRunsAcrossFramesAndWraps) {
  Packetizer p(48 + 11, 65533);
  auto a = p.packetize(frame_of(obu(kFrame, 30), false, 1));  // 3 packets
  auto b = p.packetize(frame_of(obu(kFrame, 5), false, 2));   // 1 packet
  ASSERT_TRUE(a && b);
  EXPECT_EQ((*a)[0].sequence, 65533);
  EXPECT_EQ((*a)[1].sequence, 65534);
  EXPECT_EQ((*a)[2].sequence, 65535);
  EXPECT_EQ((*b)[0].sequence, 0);
  EXPECT_EQ(p.next_sequence(), 1);
}

// Random OBU streams of every shape, packetized at many sizes and rebuilt by
// the independent receiver: the OBUs must come back byte for byte, with
// temporal delimiters, tile lists and padding left out.
TEST(Packetizer, RandomStreamsSurviveTheRoundTrip) {
  std::mt19937 rng(20240611);
  for (int iter = 0; iter < 400; ++iter) {
    Bytes data;
    Bytes expected;
    const int n = 1 + static_cast<int>(rng() % 9);
    for (int i = 0; i < n; ++i) {
      static constexpr int kTypes[] = {1, 2, 3, 4, 5, 6, 8, 15};
      const int type = kTypes[rng() % 8];
      const bool ext = rng() % 3 == 0;
      const int size = (ext ? 2 : 1) + static_cast<int>(rng() % (rng() % 4 == 0 ? 3000 : 60));
      Bytes o = obu(type, size, ext, static_cast<std::uint8_t>(rng()));
      data.insert(data.end(), o.begin(), o.end());
      if (type != 2 && type != 8 && type != 15) expected.insert(expected.end(), o.begin(), o.end());
    }
    const std::size_t max = 48 + 3 + rng() % (rng() % 2 ? 200 : 4000);
    Packetizer p(max);
    auto r = p.packetize(frame_of(data, rng() % 2 == 0));
    if (expected.empty()) {
      ASSERT_FALSE(r.has_value());
      continue;
    }
    ASSERT_TRUE(r.has_value()) << iter << ": " << r.error().to_string();
    // The receiver takes messages in any order.
    auto messages = messages_of(*r);
    std::shuffle(messages.begin(), messages.end(), rng);
    pelm_test::a1dc::FrameAssembler rx;
    std::string why;
    auto got = rx.assemble(messages, &why);
    ASSERT_TRUE(got) << iter << " max " << max << ": " << why;
    EXPECT_EQ(*got, expected) << iter << " max " << max;
    for (const auto& m : messages) EXPECT_LE(m.size(), max);
  }
}

TEST(Packetizer, DefaultBudgetKeepsEveryMessageWithin131072) {
  Packetizer p;
  Bytes data = concat({obu(kSequenceHeader, 12), obu(kTileGroup, 400'000), obu(kFrame, 131'000),
                       obu(kFrame, 131'071), obu(kFrame, 2)});
  auto r = p.packetize(frame_of(data, true));
  ASSERT_TRUE(r.has_value());
  EXPECT_GE(r->size(), 6u);
  for (const auto& pk : *r) {
    EXPECT_LE(pk.message.size(), 131072u);
    EXPECT_LE(pk.payload().size(), 131072u - 48u);
  }
  pelm_test::a1dc::FrameAssembler rx;
  std::string why;
  auto got = rx.assemble(messages_of(*r), &why);
  ASSERT_TRUE(got) << why;
  EXPECT_EQ(*got, data);
}

TEST(Packetizer, MiddleFragmentsHaveZAndYAndOneElement) {
  Packetizer p(48 + 201);
  auto r = p.packetize(frame_of(concat({obu(kFrame, 20), obu(kTileGroup, 1000)})));
  ASSERT_TRUE(r.has_value());
  ASSERT_GE(r->size(), 4u);
  pelm_test::a1dc::FrameAssembler rx;
  std::string why;
  std::vector<pelm_test::a1dc::AggregationInfo> info;
  ASSERT_TRUE(rx.assemble(messages_of(*r), &why, &info)) << why;
  EXPECT_TRUE(info.front().y);
  EXPECT_FALSE(info.front().z);
  for (std::size_t k = 1; k + 1 < info.size(); ++k) {
    EXPECT_TRUE(info[k].z && info[k].y) << k;
    EXPECT_EQ(info[k].element_sizes.size(), 1u) << k;
  }
  EXPECT_TRUE(info.back().z);
  EXPECT_FALSE(info.back().y);
}

}  // namespace
}  // namespace pelm_core::a1dc::packetizer

namespace pelm_core::a1dc::packetizer {
namespace {

// Arbitrary bytes as a frame: a clean error or packets the receiver can
// rebuild, never a read beyond the data.
TEST(Packetizer, ArbitraryBytesFailCleanlyOrRoundTrip) {
  std::mt19937 rng(777);
  int parsed = 0;
  for (int i = 0; i < 5000; ++i) {
    Bytes data(1 + rng() % 300);
    for (auto& b : data) b = static_cast<std::uint8_t>(rng());
    if (i % 2 == 0) data[0] = static_cast<std::uint8_t>((6 << 3) | 0x02);  // a plausible OBU
    Packetizer p(48 + 3 + rng() % 200);
    auto r = p.packetize(frame_of(data, i % 3 == 0));
    if (!r) continue;
    ++parsed;
    pelm_test::a1dc::FrameAssembler rx;
    std::string why;
    ASSERT_TRUE(rx.assemble(messages_of(*r), &why)) << i << ": " << why;
  }
  EXPECT_GT(parsed, 0);
}

}  // namespace
}  // namespace pelm_core::a1dc::packetizer
