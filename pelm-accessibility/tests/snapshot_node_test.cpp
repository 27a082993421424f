// The element summary: password redaction, text and action cuts, and the
// exact JSON form of a node.
#include <gtest/gtest.h>

#include <string>

#include "pelm-accessibility/src/snapshot/node.hpp"
#include "pelm-base/src/json/parse.hpp"
#include "pelm-base/src/json/write.hpp"
#include "pelm-base/src/text/utf8.hpp"

namespace pelm_accessibility {
namespace {

namespace json = pelm_base::json;
using quarl_core::element::CheckState;
using quarl_core::element::ElementData;
using quarl_core::element::Rect;
using quarl_core::role::Role;

ElementData field_with_raw(std::vector<std::pair<std::string, json::Value>> raw) {
  ElementData e;
  e.role = Role::TextField;
  e.name = "Password";
  e.value = "hunter2";
  e.description = "secret field";
  e.stable_id = "pw";
  for (auto& [k, v] : raw) e.raw.emplace(k, std::move(v));
  return e;
}

TEST(NodeFromElement, PasswordTestReadsTheRawAttributes) {
  struct Case {
    const char* label;
    std::vector<std::pair<std::string, json::Value>> raw;
    bool password;
  };
  const std::vector<Case> cases = {
      {"no raw attributes", {}, false},
      {"secure role", {{"ax_role", "AXSecureTextField"}}, true},
      {"secure subrole", {{"ax_role", "AXTextField"}, {"ax_subrole", "AXSecureTextField"}}, true},
      {"is_password true", {{"is_password", true}}, true},
      {"is_password false", {{"is_password", false}}, false},
      {"is_password text is no boolean", {{"is_password", "true"}}, false},
      {"is_password number is no boolean", {{"is_password", 1}}, false},
      {"role text differs in case", {{"ax_role", "axsecuretextfield"}}, false},
      {"secure role beats is_password false",
       {{"ax_role", "AXSecureTextField"}, {"is_password", false}},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const Node n = Node::from_element(field_with_raw(c.raw), 3, "n1", 2);
    EXPECT_EQ(n.value_redacted, c.password);
    EXPECT_EQ(n.name, std::optional<std::string>("Password"));
    EXPECT_EQ(n.platform_id, std::optional<std::string>("pw"));
    if (c.password) {
      EXPECT_EQ(n.value, std::nullopt);
      EXPECT_EQ(n.description, std::nullopt);
    } else {
      EXPECT_EQ(n.value, std::optional<std::string>("hunter2"));
      EXPECT_EQ(n.description, std::optional<std::string>("secret field"));
    }
    EXPECT_FALSE(n.text_truncated);
  }
}

TEST(NodeFromElement, TextsAreCutByBytesAtCharacterBoundaries) {
  // "é" is two bytes: 300 of them are 600 bytes, and 512 is even, so an
  // odd offset shows a cut that would split a character.
  const std::string e600(300, 'x');
  std::string accents;
  for (int i = 0; i < 300; ++i) accents += "\xC3\xA9";
  const std::string odd = "a" + accents;  // 601 bytes; 512 lands inside a character

  struct Case {
    const char* label;
    std::optional<std::string> name, value, description, stable_id;
    std::size_t name_len, value_len, description_len, id_len;
    bool truncated;
  };
  const std::vector<Case> cases = {
      {"all at their limits", std::string(512, 'n'), std::string(2048, 'v'), std::string(512, 'd'),
       std::string(256, 'p'), 512, 2048, 512, 256, false},
      {"name one over", std::string(513, 'n'), std::nullopt, std::nullopt, std::nullopt, 512, 0, 0,
       0, true},
      {"odd multi-byte name", odd, std::nullopt, std::nullopt, std::nullopt, 511, 0, 0, 0, true},
      {"value over", std::nullopt, std::string(2049, 'v'), std::nullopt, std::nullopt, 0, 2048, 0,
       0, true},
      {"description over", std::nullopt, std::nullopt, accents, std::nullopt, 0, 0, 512, 0, true},
      {"platform id over", std::nullopt, std::nullopt, std::nullopt, odd, 0, 0, 0, 255, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ElementData e;
    e.name = c.name;
    e.value = c.value;
    e.description = c.description;
    e.stable_id = c.stable_id;
    const Node n = Node::from_element(e, 0, std::nullopt, 0);
    const auto len = [](const std::optional<std::string>& s) { return s ? s->size() : 0; };
    EXPECT_EQ(len(n.name), c.name_len);
    EXPECT_EQ(len(n.value), c.value_len);
    EXPECT_EQ(len(n.description), c.description_len);
    EXPECT_EQ(len(n.platform_id), c.id_len);
    EXPECT_EQ(n.name.has_value(), c.name.has_value());
    EXPECT_EQ(n.value.has_value(), c.value.has_value());
    for (const auto* s : {&n.name, &n.value, &n.description, &n.platform_id}) {
      if (*s) {
        EXPECT_TRUE(pelm_base::text::is_valid_utf8(**s));
      }
    }
    EXPECT_EQ(n.text_truncated, c.truncated);
  }
}

TEST(NodeFromElement, ActionsKeepTheFirst32EachCutTo128Characters) {
  ElementData e;
  for (int i = 0; i < 40; ++i) e.actions.push_back("a" + std::to_string(i));
  std::string long_action;
  for (int i = 0; i < 130; ++i) long_action += "\xE2\x82\xAC";  // the euro sign, 3 bytes
  e.actions[1] = long_action;
  const Node n = Node::from_element(e, 0, std::nullopt, 0);
  ASSERT_EQ(n.actions.size(), 32u);
  EXPECT_EQ(n.actions[0], "a0");
  EXPECT_EQ(n.actions[31], "a31");
  EXPECT_EQ(n.actions[1].size(), 128u * 3);
  EXPECT_FALSE(n.text_truncated);
}

TEST(NodeFromElement, IllFormedProviderTextStillGivesWritableJson) {
  ElementData e;
  e.name = std::string("bad\xFF");
  e.actions = {std::string("\xC3")};
  const Node n = Node::from_element(e, 0, std::nullopt, 0);
  std::string out;
  n.append_json(out);
  EXPECT_TRUE(json::parse(out).has_value()) << out;
  EXPECT_TRUE(json::write(n.to_json()).has_value());
}

TEST(NodeFromElement, WritesEveryMemberInDeclaredOrder) {
  ElementData e;
  e.role = Role::CheckBox;
  e.name = "Done \"now\"";
  e.bounds = Rect{-5, 20, 800, 600};
  e.actions = {"press", "show_menu"};
  e.pid = 100;
  e.enabled = true;
  e.focused = true;
  e.busy = true;
  e.minimized = false;
  e.checked = CheckState::Mixed;
  e.expanded = true;
  e.handle = 77;
  const Node n = Node::from_element(e, 12, "n3", 2);
  const std::string expected =
      R"({"id":"n12","parent_id":"n3","depth":2,"role":"check_box","name":"Done \"now\"",)"
      R"("value":null,"description":null,"bounds":{"x":-5,"y":20,"width":800,"height":600},)"
      R"("actions":["press","show_menu"],"states":{"enabled":true,"visible":false,)"
      R"("focused":true,"active":false,"minimized":false,"maximized":null,"fullscreen":null,)"
      R"("checked":"Mixed","selected":false,"expanded":true,"editable":false,)"
      R"("focusable":false,"modal":false,"required":false,"busy":true},"platform_id":null,)"
      R"("pid":100,"value_redacted":false,"text_truncated":false,"children_status":"not_loaded"})";
  std::string out;
  n.append_json(out);
  EXPECT_EQ(out, expected);
  // The value form is the same object.
  EXPECT_EQ(json::write(n.to_json()).value(), expected);

  const Node root = Node::from_element(ElementData{}, 0, std::nullopt, 0);
  std::string root_json;
  root.append_json(root_json);
  EXPECT_TRUE(root_json.starts_with(R"({"id":"n0","parent_id":null,"depth":0,"role":"unknown",)"))
      << root_json;
  EXPECT_NE(root_json.find(R"("bounds":null,"actions":[],)"), std::string::npos);
}

}  // namespace
}  // namespace pelm_accessibility
