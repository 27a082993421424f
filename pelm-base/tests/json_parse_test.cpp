#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <string>

#include "pelm-base/src/json/parse.hpp"
#include "pelm-base/src/json/write.hpp"

namespace json = pelm_base::json;

namespace {

std::string nested_arrays(std::size_t depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

std::string error_text(std::string_view input) {
  auto r = json::parse(input);
  return r ? std::string("ok") : r.error().to_string();
}

TEST(JsonParse, RefusesWhatRfc8259Refuses) {
  struct Case {
    std::string input;
    std::string error;
  };
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 1"},
      {"  \n ", "EOF while parsing a value at line 2 column 2"},
      {"{} x", "trailing characters at line 1 column 4"},
      {"{}\n\n  }", "trailing characters at line 3 column 3"},
      {"1 2", "trailing characters at line 1 column 3"},
      {"{} \f", "trailing characters at line 1 column 4"},
      {std::string("{}\0", 3), "trailing characters at line 1 column 3"},
      {"01", "trailing characters at line 1 column 2"},
      {"\xEF\xBB\xBF{}", "unexpected byte order mark at line 1 column 1"},
      {"[1,\n2,]", "unexpected character `]` at line 2 column 3"},
      {"[1,]", "unexpected character `]` at line 1 column 4"},
      {"{\"a\":1,}", "unexpected character `}` at line 1 column 8"},
      {"/* c */ 1", "unexpected character `/` at line 1 column 1"},
      {"NaN", "unexpected character `N` at line 1 column 1"},
      {"+1", "unexpected character `+` at line 1 column 1"},
      {".5", "unexpected character `.` at line 1 column 1"},
      {"[1", "EOF while parsing a value at line 1 column 3"},
      {"tru", "EOF while parsing a value at line 1 column 4"},
      {"\"a\x01\"",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"a\tb\"",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"\xC0\xAF\"", "invalid UTF-8 in string at line 1 column 2"},
      {"\"\xED\xA0\x80\"", "invalid UTF-8 in string at line 1 column 2"},
      {"\"\xF4\x90\x80\x80\"", "invalid UTF-8 in string at line 1 column 2"},
      {"\"ab\xE2\x82\"", "invalid UTF-8 in string at line 1 column 4"},
      {"\"\\ud800\"", "lone leading surrogate in hex escape at line 1 column 8"},
      {"\"\\ud800x\"", "lone leading surrogate in hex escape at line 1 column 8"},
      {"\"\\udc00\"", "lone trailing surrogate in hex escape at line 1 column 8"},
      {"\"\\x\"", "invalid escape at line 1 column 3"},
      {"1e400", "number out of range at line 1 column 6"},
      {"-1e400", "number out of range at line 1 column 7"},
      {"1e99999999999999999999", "number out of range at line 1 column 12"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(error_text(c.input), c.error) << "input: " << c.input;
  }
}

TEST(JsonParse, AcceptsSurroundingWhiteSpaceAndValidText) {
  const std::string ok[] = {" \t\r\n{}\r\n\t ",
                            "\"\x7f\"",
                            "\"\xF0\x9F\x98\x80\"",
                            "null",
                            "[true,false]",
                            "\"\\ud83d\\ude00\"",
                            "-0.0e+1",
                            "0"};
  for (const auto& s : ok) EXPECT_EQ(error_text(s), "ok") << s;
}

TEST(JsonParse, NestingLimit) {
  EXPECT_TRUE(json::parse(nested_arrays(json::kDefaultMaxDepth)));
  auto deep = json::parse(nested_arrays(json::kDefaultMaxDepth + 1));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().message, "recursion limit exceeded");
  EXPECT_EQ(deep.error().column, 128u);

  // Objects count as well, and the limit is a parameter.
  const std::string three = "{\"a\":[{\"b\":1}]}";
  EXPECT_TRUE(json::parse(three, {.max_depth = 3}));
  EXPECT_FALSE(json::parse(three, {.max_depth = 2}));
}

TEST(JsonParse, NumberKindsAtTheEdges) {
  struct Case {
    const char* input;
    json::Kind kind;
  };
  const Case cases[] = {
      {"0", json::Kind::u64},
      {"9223372036854775807", json::Kind::u64},
      {"9223372036854775808", json::Kind::u64},
      {"18446744073709551615", json::Kind::u64},
      {"18446744073709551616", json::Kind::double_},
      {"-1", json::Kind::i64},
      {"-9223372036854775808", json::Kind::i64},
      {"-9223372036854775809", json::Kind::double_},
      {"-0", json::Kind::double_},
      {"1e2", json::Kind::double_},
      {"1E2", json::Kind::double_},
      {"1.0", json::Kind::double_},
      {"1e-400", json::Kind::double_},
  };
  for (const Case& c : cases) {
    auto v = json::parse(c.input);
    ASSERT_TRUE(v) << c.input;
    EXPECT_EQ(v->kind(), c.kind) << c.input;
  }
  EXPECT_EQ(*json::parse("18446744073709551615")->if_u64(), 18446744073709551615ULL);
  EXPECT_EQ(*json::parse("-9223372036854775808")->if_i64(), INT64_MIN);
  EXPECT_EQ(*json::parse("1e2")->if_double(), 100.0);
  const double neg_zero = *json::parse("-0")->if_double();
  EXPECT_EQ(neg_zero, 0.0);
  EXPECT_TRUE(std::signbit(neg_zero));
  EXPECT_EQ(*json::parse("1e-400")->if_double(), 0.0);
}

TEST(JsonParse, DoublesAreCorrectlyRounded) {
  const char* texts[] = {"0.1",
                         "2.2250738585072011e-308",
                         "4.9406564584124654e-324",
                         "1.7976931348623157e308",
                         "9007199254740993.0",
                         "1.00000000000000011102230246251565404236316680908203125",
                         "1.00000000000000011102230246251565404236316680908203126",
                         "0.30000000000000004",
                         "123456789012345678901234567890e-10"};
  for (const char* t : texts) {
    double expected = 0;
    const std::string_view sv(t);
    ASSERT_EQ(std::from_chars(sv.data(), sv.data() + sv.size(), expected).ec, std::errc()) << t;
    auto v = json::parse(t);
    ASSERT_TRUE(v) << t;
    EXPECT_EQ(*v->if_double(), expected) << t;
  }
}

TEST(JsonParse, ObjectsKeepOrderAndRepeatedKeys) {
  auto v = json::parse(R"({"b":1,"a":2,"b":[3],"c":{}})");
  ASSERT_TRUE(v);
  const json::Object& o = *v->if_object();
  ASSERT_EQ(o.size(), 4u);
  EXPECT_EQ(std::string_view(o[0].key), "b");
  EXPECT_EQ(std::string_view(o[1].key), "a");
  EXPECT_EQ(std::string_view(o[2].key), "b");
  EXPECT_EQ(o.count("b"), 2u);
  EXPECT_EQ(*o.find("b"), json::Value(1));
  EXPECT_TRUE(o[2].value.is_array());
}

TEST(JsonParse, StringsAreDecoded) {
  auto v = json::parse(R"("a\/b\u0041\n\"\\\u00e9\ud83d\ude00")");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->as_string(), "a/bA\n\"\\\xC3\xA9\xF0\x9F\x98\x80");

  // Escapes spread over more than the parser's internal buffer, and keys
  // built from several pieces.
  std::string big = "{\"";
  std::string expected_key;
  for (int i = 0; i < 5000; ++i) {
    big += "k\\n";
    expected_key += "k\n";
  }
  big += "\":\"";
  std::string expected_value;
  for (int i = 0; i < 20000; ++i) {
    big += "\\u00e9x";
    expected_value += "\xC3\xA9x";
  }
  big += "\"}";
  auto b = json::parse(big);
  ASSERT_TRUE(b);
  const json::Object& o = *b->if_object();
  ASSERT_EQ(o.size(), 1u);
  EXPECT_EQ(std::string_view(o[0].key), expected_key);
  EXPECT_EQ(o[0].value.as_string(), expected_value);
}

TEST(JsonParse, LargeDocumentRoundTrips) {
  std::string text = "[";
  for (int i = 0; i < 20000; ++i) {
    if (i != 0) text += ',';
    text += R"({"id":)" + std::to_string(i) + R"(,"name":"item )" + std::to_string(i) +
            R"(","tags":["a","b"],"ratio":0.5,"neg":-)" + std::to_string(i + 1) +
            R"(,"ok":true,"none":null})";
  }
  text += "]";
  auto v = json::parse(text);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->if_array()->size(), 20000u);
  auto back = json::write(*v);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, text);
}

}  // namespace
