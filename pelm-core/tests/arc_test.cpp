#include "pelm-core/src/arc/arc.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "pelm-core/src/bytes/le.hpp"

namespace pelm_core::arc {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes header(std::uint32_t kind, std::uint32_t length) {
  Bytes b;
  bytes::append_le(b, kind);
  bytes::append_le(b, length);
  return b;
}

Bytes with_zeros(Bytes b, std::size_t total) {
  b.resize(total, 0);
  return b;
}

void put_u32(Bytes& b, std::size_t offset, std::uint32_t v) {
  bytes::write_le(b.data() + offset, v);
}

Bytes screen_sources_bytes(std::uint32_t declared, std::uint32_t count,
                           const std::vector<std::string>& titles) {
  Bytes b = header(7, declared);
  bytes::append_le<std::uint32_t>(b, 2);
  bytes::append_le<std::uint32_t>(b, count);
  std::uint64_t id = 1;
  for (const auto& t : titles) {
    bytes::append_le<std::uint64_t>(b, id++);
    bytes::append_le<std::uint64_t>(b, 69733376);
    bytes::append_le<std::int32_t>(b, -1920);
    bytes::append_le<std::int32_t>(b, 0);
    bytes::append_le<std::int32_t>(b, 1920);
    bytes::append_le<std::int32_t>(b, 1080);
    bytes::append_le<std::uint32_t>(b, static_cast<std::uint32_t>(t.size()));
    b.insert(b.end(), t.begin(), t.end());
  }
  return b;
}

struct ErrorCase {
  const char* name;
  Bytes input;
  std::string error;
};

TEST(ArcDecode, ErrorTable) {
  Bytes pointer_short = header(0, 48);
  pointer_short.resize(40);
  Bytes cursor = with_zeros(header(5, 44 + 10), 44);
  put_u32(cursor, 40, 10);  // declares 10 data bytes, none present
  Bytes cursor_len = with_zeros(header(5, 50), 44);
  put_u32(cursor_len, 40, 10);
  Bytes cursor_huge = with_zeros(header(5, 43), 44);
  put_u32(cursor_huge, 40, 0xFFFFFFFFu);
  Bytes debug_len = with_zeros(header(9, 36), 40);
  put_u32(debug_len, 32, 4);

  const std::vector<ErrorCase> cases = {
      {"seven bytes", Bytes(7, 0), "TooShort"},
      {"empty", Bytes{}, "TooShort"},
      {"kind 12", header(12, 8), "UnknownType(12)"},
      {"kind max", header(0xFFFFFFFFu, 8), "UnknownType(4294967295)"},
      {"pointer declared 47", with_zeros(header(0, 47), 48),
       "LengthMismatch { declared: 47, expected: 48 }"},
      {"pointer 40 bytes present", pointer_short, "TooShort"},
      {"video info declared 8", header(1, 8), "LengthMismatch { declared: 8, expected: 16 }"},
      {"keyboard declared 29", with_zeros(header(2, 29), 29),
       "LengthMismatch { declared: 29, expected: 28 }"},
      {"key frame request declared 9", header(3, 9), "LengthMismatch { declared: 9, expected: 8 }"},
      {"stats 75 present", with_zeros(header(4, 76), 75), "TooShort"},
      {"refresh declared 0", header(6, 0), "LengthMismatch { declared: 0, expected: 8 }"},
      {"select declared 8", header(8, 8), "LengthMismatch { declared: 8, expected: 16 }"},
      {"lock declared 16", with_zeros(header(10, 16), 16),
       "LengthMismatch { declared: 16, expected: 8 }"},
      {"secure attention declared 12", header(11, 12),
       "LengthMismatch { declared: 12, expected: 8 }"},
      {"cursor under 44", with_zeros(header(5, 44), 43), "TooShort"},
      {"cursor data missing", cursor, "TooShort"},
      {"cursor declared wrong", cursor_len, "LengthMismatch { declared: 50, expected: 54 }"},
      {"cursor n near u32 max", cursor_huge,
       "LengthMismatch { declared: 43, expected: 4294967339 }"},
      {"debug under 36", with_zeros(header(9, 36), 35), "TooShort"},
      {"debug declared wrong", debug_len, "LengthMismatch { declared: 36, expected: 40 }"},
      {"sources under 16", with_zeros(header(7, 16), 15), "TooShort"},
      {"sources count 1000, no entries", screen_sources_bytes(16, 1000, {}), "TooShort"},
      {"sources entry title cut",
       [] {
         auto b = screen_sources_bytes(16 + 36 + 5, 1, {"hello"});
         b.pop_back();
         return b;
       }(),
       "TooShort"},
      {"sources declared covers first of two", screen_sources_bytes(16 + 36 + 3, 2, {"one", "two"}),
       "LengthMismatch { declared: 55, expected: 94 }"},
      {"sources declared too long", screen_sources_bytes(100, 0, {}),
       "LengthMismatch { declared: 100, expected: 16 }"},
  };
  for (const auto& c : cases) {
    auto r = ArcMessage::decode(c.input);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().to_string(), c.error) << c.name;
  }
}

TEST(ArcDecode, HeaderOnlyKindsNeedLengthEight) {
  for (std::uint32_t kind : {3u, 6u, 10u, 11u}) {
    auto ok = ArcMessage::decode(header(kind, 8));
    ASSERT_TRUE(ok.has_value()) << kind;
    EXPECT_EQ(ok->kind(), kind);
    for (std::uint32_t declared : {0u, 7u, 9u, 48u}) {
      EXPECT_FALSE(ArcMessage::decode(with_zeros(header(kind, declared), 64)).has_value())
          << kind << " " << declared;
    }
  }
}

TEST(ArcDecode, ExtraBytesAfterTheMessageAreIgnored) {
  ArcMessage m{PointerControl{0.25, 0.75, 7, 1, 1.5, -3.0}};
  Bytes b = m.encode();
  ASSERT_EQ(b.size(), 48u);
  b.insert(b.end(), 16, 0xAB);
  auto r = ArcMessage::decode(b);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, m);
}

TEST(ArcDecode, EmptyCursorAndEmptySourceList) {
  auto cursor = ArcMessage::decode(with_zeros(header(5, 44), 44));
  ASSERT_TRUE(cursor.has_value());
  EXPECT_TRUE(std::get<CursorImage>(cursor->payload).data.empty());
  auto sources = ArcMessage::decode(screen_sources_bytes(16, 0, {}));
  ASSERT_TRUE(sources.has_value());
  EXPECT_TRUE(std::get<ScreenSources>(sources->payload).sources.empty());
}

TEST(ArcDecode, FalseCountReservesAtMost64Entries) {
  // 70 real entries with a count of 70: the vector grows past the cap as
  // entries arrive; a count of 1000 with only 16 bytes is refused without a
  // large allocation (checked above as TooShort).
  std::vector<std::string> titles(70, "t");
  Bytes b = screen_sources_bytes(16 + 70 * 37, 70, titles);
  auto r = ArcMessage::decode(b);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(std::get<ScreenSources>(r->payload).sources.size(), 70u);
}

TEST(ArcDecode, InvalidUtf8BecomesReplacementCharacters) {
  const std::string bad =
      "A\xC3\x28"
      "B\xE2\x82"
      "C\xF0\x9F\x98\x80\xFF\xED\xA0\x80";
  ArcMessage stats{DebugStats{2, 0, 1000, 2, 640, 480, bad}};
  auto r = ArcMessage::decode(stats.encode());
  ASSERT_TRUE(r.has_value());
  // C3 28: C3 alone is bad, '(' stays; E2 82 is one cut sequence; the emoji is
  // kept; FF is one bad byte; ED A0 80 (a surrogate) is three bad bytes.
  EXPECT_EQ(std::get<DebugStats>(r->payload).text,
            "A\xEF\xBF\xBD(B\xEF\xBF\xBD"
            "C\xF0\x9F\x98\x80\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"
            "\xEF\xBF\xBD");

  ArcMessage sources{ScreenSources{2, {ScreenSource{1, 2, 0, 0, 10, 10, "x\x80y"}}}};
  auto s = ArcMessage::decode(sources.encode());
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(std::get<ScreenSources>(s->payload).sources[0].title, "x\xEF\xBF\xBDy");
}

TEST(ArcRoundTrip, EveryKindGivesBackTheSameBytes) {
  CursorImage cursor{1, 1, 5, 3, 2, 1, 2, 1, Bytes(32, 0x5A)};
  const std::vector<std::pair<ArcMessage, std::size_t>> cases = {
      {ArcMessage{PointerControl{0.5, 0.125, 0xDEADBEEF, 5, -0.0, 120.0}}, 48},
      {ArcMessage{VideoInfo{1920, 1080}}, 16},
      {ArcMessage{KeyboardControl{0x41, 9, 0x1F, 1, 0}}, 28},
      {ArcMessage{VideoKeyFrameRequest{}}, 8},
      {ArcMessage{VideoReceiveStats{1, 2, 0x0102030405060708ull, 4, 5, 6, 7, 8, 100, 3, 11, 5, 9,
                                    -20000, 45000}},
       76},
      {ArcMessage{cursor}, 76},
      {ArcMessage{RefreshScreenSources{}}, 8},
      {ArcMessage{ScreenSources{2,
                                {ScreenSource{1, 69733376, 0, 0, 2560, 1440, "Built-in"},
                                 ScreenSource{2, 7, -1920, -200, 1920, 1080, "Dell ü"}}}},
       16 + 36 + 8 + 36 + 7},
      {ArcMessage{SelectScreenSource{0xFFFFFFFFFFFFFFFFull}}, 16},
      {ArcMessage{DebugStats{2, 0, 2000000, 2, 2560, 1440, "Built-in Retina"}}, 36 + 15},
      {ArcMessage{LockSession{}}, 8},
      {ArcMessage{SecureAttention{}}, 8},
  };
  for (const auto& [m, size] : cases) {
    const Bytes b = m.encode();
    EXPECT_EQ(b.size(), size) << m.name();
    EXPECT_EQ(b.capacity(), size) << m.name();
    EXPECT_EQ(bytes::read_le<std::uint32_t>(b, 0), m.kind());
    EXPECT_EQ(bytes::read_le<std::uint32_t>(b, 4), size) << m.name();
    auto r = ArcMessage::decode(b);
    ASSERT_TRUE(r.has_value()) << m.name() << " " << r.error().to_string();
    EXPECT_EQ(*r, m) << m.name();
    EXPECT_EQ(r->encode(), b) << m.name();
  }
}

TEST(ArcRoundTrip, FieldOffsetsAreLittleEndian) {
  const Bytes b =
      ArcMessage{VideoReceiveStats{1, 0, 0, 0, 0, 0, 0, 0, 0x11223344, 0x55667788, 0, 4, 8, -2, 3}}
          .encode();
  EXPECT_EQ(b[48], 0x44);
  EXPECT_EQ(b[51], 0x11);
  EXPECT_EQ(bytes::read_le<std::uint32_t>(b, 52), 0x55667788u);
  EXPECT_EQ(bytes::read_le<std::uint32_t>(b, 60), 4u);
  EXPECT_EQ(bytes::read_le<std::uint32_t>(b, 64), 8u);
  EXPECT_EQ(bytes::read_le<std::int32_t>(b, 68), -2);
  EXPECT_EQ(bytes::read_le<std::int32_t>(b, 72), 3);

  const Bytes p = ArcMessage{PointerControl{1.0, 0.0, 0, 2, 0.0, 0.0}}.encode();
  double x;
  std::memcpy(&x, p.data() + 8, 8);
  EXPECT_EQ(x, 1.0);
  EXPECT_EQ(bytes::read_le<std::uint32_t>(p, 28), 2u);
}

TEST(ArcNames, KindNames) {
  EXPECT_EQ(kind_name(0), "PointerControl");
  EXPECT_EQ(kind_name(4), "VideoReceiveStats");
  EXPECT_EQ(kind_name(11), "SecureAttention");
  EXPECT_EQ(ArcMessage{LockSession{}}.name(), "LockSession");
}

}  // namespace
}  // namespace pelm_core::arc

namespace pelm_core::arc {
namespace {

// Random and mutated messages: decoding either fails cleanly or gives a
// message whose encoding is a prefix-equal copy of the declared bytes.
TEST(ArcDecode, RandomAndMutatedInputStaysInBounds) {
  std::mt19937 rng(4242);
  const std::vector<Bytes> seeds = {
      ArcMessage{ScreenSources{2, {ScreenSource{1, 2, 3, 4, 5, 6, "abc"}}}}.encode(),
      ArcMessage{CursorImage{1, 1, 4, 4, 0, 0, 1, 1, Bytes(16, 9)}}.encode(),
      ArcMessage{DebugStats{2, 0, 1, 2, 3, 4, "name"}}.encode(),
      ArcMessage{VideoReceiveStats{}}.encode(),
  };
  for (int i = 0; i < 20000; ++i) {
    Bytes b = seeds[rng() % seeds.size()];
    const int edits = 1 + static_cast<int>(rng() % 4);
    for (int e = 0; e < edits; ++e) {
      switch (rng() % 3) {
        case 0:
          b[rng() % b.size()] = static_cast<std::uint8_t>(rng());
          break;
        case 1:
          b.resize(rng() % (b.size() + 1));
          break;
        default:
          b.push_back(static_cast<std::uint8_t>(rng()));
      }
      if (b.empty()) b.push_back(0);
    }
    auto r = ArcMessage::decode(b);
    if (r) {
      // Texts may grow when invalid UTF-8 became U+FFFD; everything else
      // encodes back to the declared bytes.
      const bool has_text = std::get_if<DebugStats>(&r->payload) != nullptr ||
                            std::get_if<ScreenSources>(&r->payload) != nullptr;
      if (!has_text) {
        const Bytes again = r->encode();
        ASSERT_LE(again.size(), b.size());
        EXPECT_TRUE(std::equal(again.begin(), again.end(), b.begin()));
      }
    }
  }
}

}  // namespace
}  // namespace pelm_core::arc
