#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "pelm-agent/src/service_ipc/protocol/clipboard_policy.hpp"
#include "pelm-base/src/json/parse.hpp"

namespace {

namespace json = pelm_base::json;
namespace protocol = pelm_agent::service_ipc::protocol;
using protocol::ClipboardPolicy;

const std::vector<std::string> kNoGrant = {"video", "input"};
const std::vector<std::string> kGrant = {"video", "clipboard"};

ClipboardPolicy disabled() {
  ClipboardPolicy p;
  p.version = 1;
  p.direction = "disabled";
  p.max_text_bytes = 1048576;
  p.max_image_bytes = 8388608;
  p.max_formats = 16;
  p.initial_sync = "none";
  return p;
}

ClipboardPolicy enabled() {
  ClipboardPolicy p = disabled();
  p.enabled = true;
  p.direction = "bidirectional";
  p.formats = {"text/plain;charset=utf-8", "text/html;charset=utf-8", "text/rtf", "image/png"};
  p.files = true;
  return p;
}

TEST(AgentClipboardPolicy, ReaderTakesZeroForMissingKeys) {
  auto empty = protocol::read_clipboard_policy(*json::parse("{}"));
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(*empty, protocol::unset_clipboard_policy());
  EXPECT_FALSE(protocol::clipboard_attempt_policy_valid(*empty, kNoGrant));

  auto full = protocol::read_clipboard_policy(*json::parse(
      R"({"initial_sync":"none","auto_sync":false,"max_formats":16,"max_image_bytes":8388608,)"
      R"("max_text_bytes":1048576,"files":false,"formats":[],"direction":"disabled",)"
      R"("enabled":false,"version":1,"later":true})"));
  ASSERT_TRUE(full.has_value());
  EXPECT_EQ(*full, disabled());

  auto array = protocol::read_clipboard_policy(*json::parse(R"([1,false,"disabled"])"));
  ASSERT_TRUE(array.has_value());
  EXPECT_EQ(array->direction, "disabled");
  EXPECT_EQ(array->max_formats, 0u);

  EXPECT_FALSE(protocol::read_clipboard_policy(*json::parse(R"({"files":1})")));
  EXPECT_FALSE(protocol::read_clipboard_policy(*json::parse(R"({"files":true,"files":true})")));
}

TEST(AgentClipboardPolicy, DefaultsAndProposalAgainstTheGrant) {
  EXPECT_TRUE(protocol::clipboard_attempt_policy_valid(disabled(), kNoGrant));
  EXPECT_FALSE(protocol::clipboard_attempt_policy_valid(disabled(), kGrant));
  EXPECT_TRUE(protocol::clipboard_attempt_policy_valid(enabled(), kGrant));
  EXPECT_FALSE(protocol::clipboard_attempt_policy_valid(enabled(), kNoGrant));
  // A capital C is not the grant.
  EXPECT_FALSE(
      protocol::clipboard_attempt_policy_valid(enabled(), std::vector<std::string>{"Clipboard"}));
  EXPECT_TRUE(
      protocol::clipboard_attempt_policy_valid(disabled(), std::vector<std::string>{"Clipboard"}));
  EXPECT_TRUE(protocol::clipboard_attempt_policy_valid(disabled(), {}));
}

TEST(AgentClipboardPolicy, ValidityRuleTable) {
  struct Row {
    const char* what;
    std::function<void(ClipboardPolicy&)> edit;
    bool from_enabled;
    bool valid;
  };
  const Row rows[] = {
      {"version 2", [](ClipboardPolicy& p) { p.version = 2; }, true, false},
      {"text 16 MiB", [](ClipboardPolicy& p) { p.max_text_bytes = 16777216; }, true, true},
      {"text 16 MiB + 1", [](ClipboardPolicy& p) { p.max_text_bytes = 16777217; }, true, false},
      {"text 0", [](ClipboardPolicy& p) { p.max_text_bytes = 0; }, false, false},
      {"image 64 MiB", [](ClipboardPolicy& p) { p.max_image_bytes = 67108864; }, true, true},
      {"image 64 MiB + 1", [](ClipboardPolicy& p) { p.max_image_bytes = 67108865; }, true, false},
      {"image 0", [](ClipboardPolicy& p) { p.max_image_bytes = 0; }, true, false},
      {"16 formats", [](ClipboardPolicy& p) { p.max_formats = 16; }, true, true},
      {"17 formats", [](ClipboardPolicy& p) { p.max_formats = 17; }, true, false},
      {"0 formats", [](ClipboardPolicy& p) { p.max_formats = 0; }, false, false},
      {"four formats, max 3", [](ClipboardPolicy& p) { p.max_formats = 3; }, true, false},
      {"four formats, max 4", [](ClipboardPolicy& p) { p.max_formats = 4; }, true, true},
      {"repeated format",
       [](ClipboardPolicy& p) {
         p.formats = {"image/png", "image/png"};
       },
       true, false},
      {"plain text without charset", [](ClipboardPolicy& p) { p.formats = {"text/plain"}; }, true,
       false},
      {"rich text in capitals", [](ClipboardPolicy& p) { p.formats = {"TEXT/RTF"}; }, true, false},
      {"space in charset", [](ClipboardPolicy& p) { p.formats = {"text/plain; charset=utf-8"}; },
       true, false},
      {"no formats, no files",
       [](ClipboardPolicy& p) {
         p.formats.clear();
         p.files = false;
       },
       true, false},
      {"no formats, files", [](ClipboardPolicy& p) { p.formats.clear(); }, true, true},
      {"one format, no files",
       [](ClipboardPolicy& p) {
         p.formats = {"text/rtf"};
         p.files = false;
       },
       true, true},
      {"client_to_agent", [](ClipboardPolicy& p) { p.direction = "client_to_agent"; }, true, true},
      {"agent_to_client", [](ClipboardPolicy& p) { p.direction = "agent_to_client"; }, true, true},
      {"enabled but disabled direction", [](ClipboardPolicy& p) { p.direction = "disabled"; }, true,
       false},
      {"unknown direction", [](ClipboardPolicy& p) { p.direction = "both"; }, true, false},
      {"auto_sync", [](ClipboardPolicy& p) { p.auto_sync = true; }, true, false},
      {"auto_sync when disabled", [](ClipboardPolicy& p) { p.auto_sync = true; }, false, false},
      {"initial_sync other", [](ClipboardPolicy& p) { p.initial_sync = "local"; }, true, false},
      {"initial_sync empty", [](ClipboardPolicy& p) { p.initial_sync = ""; }, false, false},
      {"disabled with files", [](ClipboardPolicy& p) { p.files = true; }, false, false},
      {"disabled with a format", [](ClipboardPolicy& p) { p.formats = {"image/png"}; }, false,
       false},
      {"disabled with another direction", [](ClipboardPolicy& p) { p.direction = "bidirectional"; },
       false, false},
  };
  for (const Row& row : rows) {
    ClipboardPolicy p = row.from_enabled ? enabled() : disabled();
    row.edit(p);
    EXPECT_EQ(protocol::clipboard_attempt_policy_valid(p, row.from_enabled ? kGrant : kNoGrant),
              row.valid)
        << row.what;
  }
}

}  // namespace
