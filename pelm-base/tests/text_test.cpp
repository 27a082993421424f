#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>

#include "pelm-base/src/text/lowercase.hpp"
#include "pelm-base/src/text/quote.hpp"
#include "pelm-base/src/text/utf8.hpp"

namespace text = pelm_base::text;

namespace {

TEST(Utf8, CutNeverSplitsASequence) {
  struct Case {
    std::string input;
    std::size_t max;
    std::string expected;
  };
  const std::string e2 = "a\xC3\xA9";         // a é
  const std::string e3 = "\xE2\x82\xAC";      // €
  const std::string e4 = "\xF0\x9F\x98\x80";  // 😀
  const Case cases[] = {
      {"", 0, ""},
      {"abc", 0, ""},
      {"abc", 2, "ab"},
      {"abc", 3, "abc"},
      {"abc", 10, "abc"},
      {e2, 1, "a"},
      {e2, 2, "a"},
      {e2, 3, e2},
      {e3, 1, ""},
      {e3, 2, ""},
      {e3, 3, e3},
      {e4, 1, ""},
      {e4, 2, ""},
      {e4, 3, ""},
      {e4, 4, e4},
      {"a" + e4 + "b", 4, "a"},
      {"a" + e4 + "b", 5, "a" + e4},
      {e3 + e3, 5, e3},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(text::utf8_cut(c.input, c.max), c.expected) << c.input << " / " << c.max;
  }
}

TEST(Utf8, LossyReplacesMaximalSubparts) {
  const std::string r = "\xEF\xBF\xBD";
  struct Case {
    std::string input;
    std::string expected;
  };
  const Case cases[] = {
      {"plain", "plain"},
      {"Hello \xF0\x90\x80World", "Hello " + r + "World"},
      {"\xC0\xAF", r + r},
      {"\xED\xA0\x80", r + r + r},
      {"\xF4\x90\x80\x80", r + r + r + r},
      {"ab\xE2\x82", "ab" + r},
      {"\x80", r},
      {"\xF0\x9F\x98x", r + "x"},
      {"\xFF\xFE", r + r},
      // The example of the Unicode standard: 61 F1 80 80 E1 80 C2 62 80 63 80 BF 64.
      {"\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
       "a" + r + r + r + "b" + r + "c" + r + r + "d"},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
  };
  for (const Case& c : cases) EXPECT_EQ(text::to_utf8_lossy(c.input), c.expected) << c.input;
}

TEST(Utf8, Validation) {
  EXPECT_TRUE(text::is_valid_utf8(""));
  EXPECT_TRUE(text::is_valid_utf8("0123456789abcdef\xC3\xA9 0123456789"));
  EXPECT_TRUE(text::is_valid_utf8("\xF4\x8F\xBF\xBF"));  // U+10FFFF
  EXPECT_TRUE(text::is_valid_utf8("\xEF\xBB\xBF"));      // U+FEFF
  EXPECT_FALSE(text::is_valid_utf8("0123456789abcdef\xFF"));
  EXPECT_FALSE(text::is_valid_utf8("\xE0\x80\xAF"));  // overlong
  EXPECT_FALSE(text::is_valid_utf8("\xED\xBF\xBF"));  // surrogate
  EXPECT_EQ(text::valid_utf8_prefix("abcdefghij\xC3"), 10u);
}

TEST(Utf8, TrimUnicodeWhiteSpace) {
  EXPECT_EQ(text::trim_unicode_whitespace("  \t x y \n\r\v\f"), "x y");
  EXPECT_EQ(text::trim_unicode_whitespace("\xE3\x80\x80x\xC2\xA0"), "x");  // U+3000, U+00A0
  EXPECT_EQ(text::trim_unicode_whitespace("\xC2\x85\xE2\x80\xA8x\xE2\x80\x8A"), "x");
  EXPECT_EQ(text::trim_unicode_whitespace("\xE2\x80\x8Bx"), "\xE2\x80\x8Bx");  // U+200B is not
  EXPECT_EQ(text::trim_unicode_whitespace("   "), "");
  EXPECT_EQ(text::trim_unicode_whitespace("\xC2\xA0\xE1\x9A\x80"), "");
  EXPECT_EQ(text::trim_unicode_whitespace(" \xFF "), "\xFF");
  EXPECT_EQ(text::trim_ascii_whitespace(" \t\xC2\xA0x\n"), "\xC2\xA0x");
}

TEST(Utf8, AsciiCase) {
  EXPECT_EQ(text::ascii_lowercase("\xC3\x84"
                                  "Bc-Z"),
            "\xC3\x84"
            "bc-z");
  EXPECT_TRUE(text::eq_ignore_ascii_case("WSS", "wss"));
  EXPECT_FALSE(text::eq_ignore_ascii_case("wss", "ws"));
  EXPECT_FALSE(text::eq_ignore_ascii_case("\xC3\x84", "\xC3\xA4"));
}

// The full form (log fields) and the narrow one (the accessibility errors'
// diagnostic text) differ only in NUL, DEL and the C1 controls.
TEST(Lowercase, FullMappingWithTheFinalSigma) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"ROOT", "root"},
      {"ABC xyz", "abc xyz"},
      {"\u00c0\u00c9\u00ce", "\u00e0\u00e9\u00ee"},
      // The one capital whose full lower case is two characters.
      {"\u0130stanbul", "i\u0307stanbul"},
      // Sigma ends a word (a cased letter before it, none after it) or not.
      {"\u039f\u0394\u039f\u03a3", "\u03bf\u03b4\u03bf\u03c2"},
      {"\u03a3\u0391\u03a3", "\u03c3\u03b1\u03c2"},
      {"\u03a3\u039f", "\u03c3\u03bf"},
      {"\u03a3", "\u03c3"},
      {"\u039f\u03a3.", "\u03bf\u03c2."},
      // Case-ignorable characters between are passed over: an apostrophe, a
      // left single quotation mark (word-internal punctuation too).
      {"\u0391\u03a3'\u0391", "\u03b1\u03c3'\u03b1"},
      {"\u0391\u03a3\u2018\u0391", "\u03b1\u03c3\u2018\u03b1"},
      {"\u0391\u03a3\u2018", "\u03b1\u03c2\u2018"},
      // Bytes that are not UTF-8 pass unchanged.
      {"A\xff"
       "B",
       "a\xff"
       "b"},
      {"\xff"
       "A",
       "\xff"
       "a"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(text::to_lowercase(in), want) << in;
}

TEST(Quote, FullAndNarrowEscapes) {
  struct Case {
    std::string input;
    std::string full;
    std::string narrow;
  };
  using namespace std::string_literals;
  const Case cases[] = {
      {"", "\"\"", "\"\""},
      {"a\"b\\c", R"("a\"b\\c")", R"("a\"b\\c")"},
      {"\n\r\t", R"("\n\r\t")", R"("\n\r\t")"},
      {"\x01\x1f", R"("\u{1}\u{1f}")", R"("\u{1}\u{1f}")"},
      {"a\0b"s, R"("a\0b")", R"("a\u{0}b")"},
      {"\x7f", R"("\u{7f}")", "\"\x7f\""},
      {"\xc2\x85\xc2\x9f", R"("\u{85}\u{9f}")", "\"\xc2\x85\xc2\x9f\""},
      // Not controls: U+00A0, é, and a lone lead byte at the end.
      {"\xc2\xa0\xc3\xa9\xc2", "\"\xc2\xa0\xc3\xa9\xc2\"", "\"\xc2\xa0\xc3\xa9\xc2\""},
  };
  for (const Case& c : cases) {
    std::string full = "x";
    text::append_quoted(full, c.input);
    EXPECT_EQ(full, "x" + c.full) << c.full;
    std::string narrow;
    text::append_quoted(narrow, c.input, {.nul_as_zero = false, .del_and_c1 = false});
    EXPECT_EQ(narrow, c.narrow) << c.narrow;
  }
}

}  // namespace
