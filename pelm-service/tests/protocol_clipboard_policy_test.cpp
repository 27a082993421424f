#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "pelm-base/src/json/parse.hpp"
#include "pelm-service/src/protocol/clipboard_policy.hpp"
#include "pelm-service/src/protocol/json_writer.hpp"

namespace {

namespace json = pelm_base::json;
namespace protocol = pelm_service::protocol;

std::string written(const protocol::ClipboardPolicy& p) {
  json::String out;
  protocol::ObjectWriter o(out);
  protocol::write_clipboard_policy(o, p);
  o.close();
  return std::string(out.data(), out.size());
}

std::expected<protocol::ClipboardPolicy, json::Error> read(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return protocol::read_clipboard_policy(*v);
}

TEST(ServiceClipboardPolicy, DefaultIsWrittenInKeyOrder) {
  EXPECT_EQ(written(protocol::ClipboardPolicy{}),
            R"({"clipboard_policy":{"version":1,"enabled":false,"direction":"disabled",)"
            R"("formats":[],"files":false,"max_text_bytes":1048576,"max_image_bytes":8388608,)"
            R"("max_formats":16,"auto_sync":false,"initial_sync":"none"}})");
}

TEST(ServiceClipboardPolicy, ProposalFollowsTheClipboardGrant) {
  const std::vector<std::string> with = {"video", "clipboard"};
  const std::vector<std::string> without = {"video", "Clipboard"};
  EXPECT_EQ(protocol::proposed_clipboard_policy(without), protocol::ClipboardPolicy{});
  const protocol::ClipboardPolicy p = protocol::proposed_clipboard_policy(with);
  EXPECT_EQ(written(p),
            R"({"clipboard_policy":{"version":1,"enabled":true,"direction":"bidirectional",)"
            R"("formats":["text/plain;charset=utf-8","text/html;charset=utf-8","text/rtf",)"
            R"("image/png"],"files":true,"max_text_bytes":1048576,"max_image_bytes":8388608,)"
            R"("max_formats":16,"auto_sync":false,"initial_sync":"none"}})");
}

TEST(ServiceClipboardPolicy, ReaderKeepsTheDefaultForMissingKeys) {
  auto empty = read("{}");
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(*empty, protocol::ClipboardPolicy{});

  auto some = read(R"({"enabled":true,"formats":["image/png"],"x-unknown":{"a":[1]}})");
  ASSERT_TRUE(some.has_value());
  protocol::ClipboardPolicy expected;
  expected.enabled = true;
  expected.formats = {"image/png"};
  EXPECT_EQ(*some, expected);

  auto array = read(R"([2,true,"bidirectional"])");
  ASSERT_TRUE(array.has_value());
  EXPECT_EQ(array->version, 2u);
  EXPECT_EQ(array->direction, "bidirectional");
  EXPECT_EQ(array->max_formats, 16u);
}

TEST(ServiceClipboardPolicy, ReaderRefusals) {
  struct Row {
    std::string_view text;
    std::string_view error;
  };
  const Row rows[] = {
      {R"({"version":1,"version":1})", "duplicate field `version`"},
      {R"({"max_formats":4294967296})",
       "invalid value: integer out of range, expected u32 in `max_formats`"},
      {R"({"max_text_bytes":-1})",
       "invalid value: negative integer, expected u64 in `max_text_bytes`"},
      {R"({"enabled":"true"})", "invalid type: string, expected a boolean in `enabled`"},
      {R"({"formats":["image/png",7]})",
       "invalid type: integer, expected a string in `formats[1]`"},
      {R"({"direction":null})", "invalid type: null, expected a string in `direction`"},
      {R"("disabled")", "invalid type: string, expected struct ClipboardPolicy"},
  };
  for (const Row& row : rows) {
    auto r = read(row.text);
    ASSERT_FALSE(r.has_value()) << row.text;
    EXPECT_EQ(r.error().to_string(), row.error) << row.text;
  }
}

}  // namespace
