// The element record, roles, shell kinds, keys and the bidi filter.
#include <gtest/gtest.h>

#include <set>

#include "libraries/quarl/quarl-core/src/element/element.hpp"
#include "libraries/quarl/quarl-core/src/input/input.hpp"
#include "libraries/quarl/quarl-core/src/role/role.hpp"
#include "libraries/quarl/quarl-core/src/shell/shell.hpp"
#include "libraries/quarl/quarl-core/src/text/bidi.hpp"

namespace {

using namespace quarl_core;
using role::Role;

TEST(QuarlRole, EveryRoleRoundTripsThroughItsTextAndTheTextsAreDistinct) {
  std::set<std::string_view> texts;
  std::set<std::string_view> names;
  for (std::size_t i = 0; i < role::kRoleCount; ++i) {
    const Role r = role::all_roles()[i];
    EXPECT_EQ(static_cast<std::size_t>(r), i);
    const auto back = role::from_snake_case(role::to_string(r));
    ASSERT_TRUE(back.has_value()) << role::to_string(r);
    EXPECT_EQ(*back, r);
    texts.insert(role::to_string(r));
    names.insert(role::enumerator_name(r));
  }
  EXPECT_EQ(texts.size(), 40u);
  EXPECT_EQ(names.size(), 40u);
}

TEST(QuarlRole, NumbersTextsAndEnumeratorNamesAreFixed) {
  struct Case {
    std::size_t number;
    std::string_view text;
    std::string_view enumerator;
  };
  const Case cases[] = {{0, "unknown", "Unknown"},          {4, "check_box", "CheckBox"},
                        {8, "static_text", "StaticText"},   {14, "menu_bar", "MenuBar"},
                        {21, "scroll_bar", "ScrollBar"},    {30, "web_area", "WebArea"},
                        {34, "switch", "Switch"},           {35, "spin_button", "SpinButton"},
                        {39, "scroll_thumb", "ScrollThumb"}};
  for (const auto& c : cases) {
    const auto r = static_cast<Role>(c.number);
    EXPECT_EQ(role::to_string(r), c.text);
    EXPECT_EQ(role::enumerator_name(r), c.enumerator);
  }
}

TEST(QuarlRole, FromSnakeCaseIsExactAndCaseSensitive) {
  const std::pair<std::string_view, std::optional<Role>> cases[] = {
      {"unknown", Role::Unknown},
      {"scroll_thumb", Role::ScrollThumb},
      {"check_box", Role::CheckBox},
      {"Unknown", std::nullopt},
      {"CheckBox", std::nullopt},
      {"Check_box", std::nullopt},
      {"checkbox", std::nullopt},
      {"check box", std::nullopt},
      {"check_box ", std::nullopt},
      {" check_box", std::nullopt},
      {"", std::nullopt},
      {"AXButton", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(role::from_snake_case(text), want) << text;
}

TEST(QuarlShell, KindTextsAndCheckStateTexts) {
  const std::string_view kinds[] = {"menu_bar", "status_items", "taskbar", "panel",
                                    "dock",     "desktop",      "flyout",  "unknown"};
  for (std::size_t i = 0; i < 8; ++i) {
    EXPECT_EQ(shell::to_string(static_cast<shell::ShellSurfaceKind>(i)), kinds[i]);
  }
  EXPECT_EQ(element::to_string(element::CheckState::Off), "off");
  EXPECT_EQ(element::to_string(element::CheckState::On), "on");
  EXPECT_EQ(element::to_string(element::CheckState::Mixed), "mixed");
  EXPECT_EQ(static_cast<int>(element::CheckState::Mixed), 2);
}

TEST(QuarlInput, KeysCarryTheirPayloadAndModifiersAreTheFourModifierKeys) {
  EXPECT_EQ(static_cast<int>(input::KeyKind::F), 20);
  EXPECT_EQ(input::Key::ch(U'é').character, U'é');
  EXPECT_EQ(input::Key::f(12).function, 12);
  EXPECT_NE(input::Key::ch(U'a'), input::Key::ch(U'b'));
  int modifiers = 0;
  for (int k = 0; k <= 20; ++k) {
    modifiers += input::Key::named(static_cast<input::KeyKind>(k)).is_modifier() ? 1 : 0;
  }
  EXPECT_EQ(modifiers, 4);
  EXPECT_TRUE(input::Key::named(input::KeyKind::Meta).is_modifier());
  EXPECT_EQ(static_cast<int>(input::MouseButton::Middle), 2);
}

TEST(QuarlElement, AFreshRecordHasEveryOptionalFieldAbsent) {
  element::ElementData r;
  r.role = Role::Button;
  EXPECT_FALSE(r.bounds.has_value());
  EXPECT_FALSE(r.checked.has_value());
  EXPECT_FALSE(r.expanded.has_value());
  EXPECT_FALSE(r.minimized.has_value());
  EXPECT_FALSE(r.maximized.has_value());
  EXPECT_FALSE(r.fullscreen.has_value());
  EXPECT_FALSE(r.name.has_value());
  EXPECT_FALSE(r.numeric_value.has_value());
  EXPECT_EQ(r.handle, 0u);
  element::ElementData copy = r;
  EXPECT_EQ(copy, r);
  copy.raw.emplace("ax_role", pelm_base::json::Value("AXButton"));
  EXPECT_NE(copy, r);
}

TEST(QuarlBidi, StripRemovesExactlyTheElevenControls) {
  using O = std::optional<std::string>;
  const std::pair<O, O> cases[] = {
      {std::nullopt, std::nullopt},
      {"abc", "abc"},
      {"\u200E", ""},
      {"a\u2065b", "a\u2065b"},
      {"a\u061Cb", "a\u061Cb"},
      {"\u200Fx\u202Ay\u202Bz\u202C\u202D\u202E!", "xyz!"},
      {"\u2066\u2067\u2068\u2069", ""},
      {"\u2066Save\u2069 As", "Save As"},
      {"\u2010\u2028\u202F\u2070", "\u2010\u2028\u202F\u2070"},
      {"caf\xC3\xA9\u200E", "caf\xC3\xA9"},
      {"\xE2\x80", "\xE2\x80"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(text::strip_bidi_opt(in), want);
}

TEST(QuarlBidi, ATextWithoutControlsIsPassedThroughNotRebuilt) {
  std::optional<std::string> in(std::string(200, 'x'));
  const char* data = in->data();
  const auto out = text::strip_bidi_opt(std::move(in));
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->data(), data);
}

}  // namespace
