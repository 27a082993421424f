#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <random>

#include "pelm-base/src/json/parse.hpp"
#include "pelm-base/src/json/write.hpp"

namespace json = pelm_base::json;

namespace {

json::Value sample() {
  return json::Object{
      {"s", "a\"b\\c\n\t\x01\x1f\x7f \xC3\xA9/\b\f\r"},
      {"n", nullptr},
      {"t", true},
      {"f", false},
      {"u", std::numeric_limits<std::uint64_t>::max()},
      {"i", std::numeric_limits<std::int64_t>::min()},
      {"d", 0.1},
      {"arr", json::Array{1, json::Array{}, json::Object{}}},
      {"o", json::Object{{"k", -1}}},
  };
}

TEST(JsonWrite, CompactBytes) {
  auto text = json::write(sample());
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            "{\"s\":\"a\\\"b\\\\c\\n\\t\\u0001\\u001f\x7f \xC3\xA9/\\b\\f\\r\",\"n\":null,"
            "\"t\":true,\"f\":false,\"u\":18446744073709551615,\"i\":-9223372036854775808,"
            "\"d\":0.1,\"arr\":[1,[],{}],\"o\":{\"k\":-1}}");
  // Repeated keys are written as they are held.
  json::Object dup{{"a", 1}, {"a", 2}};
  EXPECT_EQ(*json::write(dup), R"({"a":1,"a":2})");
}

TEST(JsonWrite, PrettyBytes) {
  auto text = json::write_pretty(sample());
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            "{\n"
            "  \"s\": \"a\\\"b\\\\c\\n\\t\\u0001\\u001f\x7f \xC3\xA9/\\b\\f\\r\",\n"
            "  \"n\": null,\n"
            "  \"t\": true,\n"
            "  \"f\": false,\n"
            "  \"u\": 18446744073709551615,\n"
            "  \"i\": -9223372036854775808,\n"
            "  \"d\": 0.1,\n"
            "  \"arr\": [\n"
            "    1,\n"
            "    [],\n"
            "    {}\n"
            "  ],\n"
            "  \"o\": {\n"
            "    \"k\": -1\n"
            "  }\n"
            "}");
  EXPECT_EQ(*json::write_pretty(json::Object{}), "{}");
}

TEST(JsonWrite, DoubleForms) {
  struct Case {
    double value;
    const char* text;
  };
  const Case cases[] = {
      {1.0, "1.0"},
      {0.1, "0.1"},
      {100.0, "100.0"},
      {-2.5, "-2.5"},
      {123.456, "123.456"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e16"},
      {1.5e20, "1.5e20"},
      {0.0001, "0.0001"},
      {1e-5, "0.00001"},
      {1e-6, "1e-6"},
      {1.25e-7, "1.25e-7"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e308"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(*json::write(json::Value(c.value)), c.text) << c.text;
  }
}

TEST(JsonWrite, DoublesReadBackExactly) {
  std::mt19937_64 rng(20240501);
  for (int i = 0; i < 20000; ++i) {
    const double d = std::bit_cast<double>(rng());
    if (!std::isfinite(d)) continue;
    auto text = json::write(json::Value(d));
    ASSERT_TRUE(text);
    auto back = json::parse(*text);
    ASSERT_TRUE(back) << *text;
    ASSERT_TRUE(back->if_double()) << *text;
    ASSERT_EQ(std::bit_cast<std::uint64_t>(*back->if_double()), std::bit_cast<std::uint64_t>(d))
        << *text;
  }
}

TEST(JsonWrite, InvalidUtf8IsAnErrorAndLeavesTheBufferAsItWas) {
  std::string out = "prefix";
  const json::Value bad = json::Object{{"ok", "fine"}, {"bad", "\xff"}};
  auto r = json::write(bad, out);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "invalid UTF-8 in string");
  EXPECT_EQ(out, "prefix");
  EXPECT_FALSE(json::write(json::Object{{"\xC0\xAF", 1}}));

  json::String wiped;
  ASSERT_TRUE(json::write(json::Value("x"), wiped));
  EXPECT_EQ(std::string_view(wiped), "\"x\"");
}

}  // namespace
