// Testing records against simple selectors: attribute texts, operators with
// Unicode lowercase, and raw roles.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "libraries/quarl/quarl-core/src/selector/selector.hpp"

namespace {

using namespace quarl_core;
using element::ElementData;
using pelm_base::json::Value;
using selector::AttrOp;

ElementData save_button() {
  ElementData r;
  r.role = role::Role::Button;
  r.name = "Save As";
  r.description = "Saves the document";
  r.enabled = true;
  r.visible = true;
  r.bounds = element::Rect{-5, 12, 80, 24};
  r.actions = {"press"};
  r.pid = 42;
  r.handle = 7;
  r.raw.emplace("ax_role", Value("AXButton"));
  r.raw.emplace("ax_subrole", Value("AXCloseButton"));
  r.raw.emplace("ax_identifier", Value("save-as"));
  r.raw.emplace("tag", Value(nullptr));
  r.raw.emplace("level", Value(3));
  r.raw.emplace("offset", Value(-2));
  r.raw.emplace("ratio", Value(0.5));
  r.raw.emplace("flag", Value(true));
  r.raw.emplace("list", Value(pelm_base::json::Array{Value(1), Value("a")}));
  r.raw.emplace("obj", Value(pelm_base::json::Object{{"k", Value("v")}}));
  return r;
}

ElementData slider(double value) {
  ElementData r;
  r.role = role::Role::Slider;
  r.numeric_value = value;
  r.min_value = 0.0;
  r.max_value = 100.0;
  return r;
}

bool matches(const ElementData& r, std::string_view text) {
  auto s = selector::Selector::parse(text);
  EXPECT_TRUE(s.has_value()) << text;
  if (!s) return false;
  EXPECT_EQ(s->segments.size(), 1u) << text;
  return selector::matches_simple(r, s->segments.front().simple);
}

TEST(QuarlSelectorMatch, SimpleSelectorsAgainstARecord) {
  const ElementData b = save_button();
  ElementData disclosure;
  disclosure.role = role::Role::TreeItem;
  disclosure.raw.emplace("atspi_role", Value("tree item"));
  disclosure.raw.emplace("class_name", Value("QTreeWidgetItem"));
  disclosure.raw.emplace("ax_role", Value(5));
  ElementData check;
  check.role = role::Role::CheckBox;
  check.checked = element::CheckState::Mixed;
  check.expanded = true;

  struct Case {
    const ElementData* record;
    std::string_view selector;
    bool want;
  };
  const ElementData s5 = slider(5);
  const ElementData squarter = slider(0.25);
  const ElementData snan = slider(std::nan(""));
  const ElementData sinf = slider(std::numeric_limits<double>::infinity());
  const ElementData sbig = slider(1e21);
  const Case cases[] = {
      {&b, "*", true},
      {&b, "button", true},
      {&b, "link", false},
      {&b, "AXButton", true},
      {&b, "AXCloseButton", true},
      {&b, "axbutton", false},
      {&b, "Button", false},
      {&disclosure, "QTreeWidgetItem", true},
      {&disclosure, "tree_item", true},
      {&disclosure, "AXTreeItem", false},
      {&b, "[name*='SAVE']", true},
      {&b, "[name='SAVE']", false},
      {&b, "[name='Save As']", true},
      {&b, "[name^='save']", true},
      {&b, "[name$='AS']", true},
      {&b, "[name$='save']", false},
      {&b, "[name*='']", true},
      {&b, "[value*='']", false},
      {&b, "[value='']", false},
      {&b, "[description*='document']", true},
      {&b, "[stable_id*='']", false},
      {&b, "[role='button']", true},
      {&b, "[role='Button']", false},
      {&b, "[enabled='true'][visible='true'][focused='false']", true},
      {&b, "[enabled='true'][busy='true']", false},
      {&b, "[expanded='false']", false},
      {&b, "[checked*='']", false},
      {&check, "[checked='mixed'][expanded='true']", true},
      {&check, "[minimized='false']", false},
      {&b, "[bounds*='\"x\":-5']", true},
      {&b, "[bounds='{\"height\":24,\"width\":80,\"x\":-5,\"y\":12}']", true},
      {&s5, "[numeric_value='5.0']", true},
      {&s5, "[numeric_value='5']", false},
      {&s5, "[max_value='100.0'][min_value='0.0']", true},
      {&squarter, "[numeric_value='0.25']", true},
      {&snan, "[numeric_value*='']", false},
      {&sinf, "[numeric_value*='']", false},
      {&sbig, "[numeric_value='1e21']", true},
      {&b, "[ax_identifier='save-as']", true},
      {&b, "[tag*='']", false},
      {&b, "[level='3']", true},
      {&b, "[offset='-2']", true},
      {&b, "[ratio='0.5']", true},
      {&b, "[flag='true']", true},
      {&b, "[list='[1,\"a\"]']", true},
      {&b, "[obj='{\"k\":\"v\"}']", true},
      {&b, "[actions*='press']", false},
      {&b, "[pid='42']", false},
      {&b, "[handle='7']", false},
      {&b, "[Name='Save As']", false},
      {&b, "button[name^='Save'][name$='xyz']", false},
      {&b, ":nth(5)", true},
  };
  for (const auto& c : cases) EXPECT_EQ(matches(*c.record, c.selector), c.want) << c.selector;
}

TEST(QuarlSelectorMatch, OperatorsUseFullUnicodeLowercaseExceptEquals) {
  struct Case {
    AttrOp op;
    std::string_view expected;
    std::optional<std::string_view> actual;
    bool want;
  };
  const Case cases[] = {
      {AttrOp::Equals, "", std::nullopt, false},
      {AttrOp::Contains, "", std::nullopt, false},
      {AttrOp::StartsWith, "", std::nullopt, false},
      {AttrOp::EndsWith, "", std::nullopt, false},
      {AttrOp::Equals, "", "", true},
      {AttrOp::Contains, "", "", true},
      {AttrOp::Equals, "Ünïcode", "Ünïcode", true},
      {AttrOp::Equals, "ünïcode", "Ünïcode", false},
      {AttrOp::Contains, "ÜNÏ", "Ünïcode", true},
      {AttrOp::StartsWith, "ΟΔ", "οδός", true},
      // A capital sigma at the end of a word lowers to the final form.
      {AttrOp::EndsWith, "ς", "ΟΔΟΣ", true},
      {AttrOp::EndsWith, "σ", "ΟΔΟΣ", false},
      {AttrOp::Contains, "σο", "ΟΔΟΣΟ", true},
      // İ lowers to i followed by a combining dot above.
      {AttrOp::Contains, "i\u0307s", "İSTANBUL", true},
      {AttrOp::StartsWith, "is", "İSTANBUL", false},
      {AttrOp::EndsWith, "STRASSE", "strasse", true},
      {AttrOp::Contains, "ß", "STRAẞE", true},
      {AttrOp::Contains, "save", "Save\xFF As", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(selector::match_op(c.op, c.expected, c.actual), c.want)
        << static_cast<int>(c.op) << " " << c.expected << " in "
        << (c.actual ? *c.actual : "(absent)");
  }
}

TEST(QuarlSelectorMatch, AttributeTextsOfTheFixedNames) {
  const ElementData b = save_button();
  EXPECT_EQ(selector::attribute_text(b, "bounds"),
            "{\"height\":24,\"width\":80,\"x\":-5,\"y\":12}");
  EXPECT_EQ(selector::attribute_text(b, "role"), "button");
  EXPECT_EQ(selector::attribute_text(b, "modal"), "false");
  EXPECT_EQ(selector::attribute_text(b, "expanded"), std::nullopt);
  EXPECT_EQ(selector::attribute_text(slider(5), "numeric_value"), "5.0");
  EXPECT_EQ(selector::attribute_text(slider(-0.1), "numeric_value"), "-0.1");
  ElementData none;
  EXPECT_EQ(selector::attribute_text(none, "bounds"), std::nullopt);
  EXPECT_EQ(selector::attribute_text(none, "name"), std::nullopt);
  EXPECT_EQ(selector::attribute_text(none, "role"), "unknown");
}

}  // namespace
