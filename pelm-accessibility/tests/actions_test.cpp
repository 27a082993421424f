// Element actions: actionability, the focus procedure, key sequences, error
// translation, and the action branch of execution.
#include <gtest/gtest.h>

#include "pelm-accessibility/src/uiql_action/execute.hpp"
#include "pelm-accessibility/tests/support/engine.hpp"

namespace pelm_accessibility::uiql_action {
namespace {

using quarl_core::error::Error;
using quarl_core::input::Key;
using quarl_core::role::Role;
using test_support::at;
using test_support::Engine;
using test_support::error_code;
using test_support::result;
using test_support::text;
using uiql::QueryError;

uiql::Query query(std::string_view text) { return *uiql::read_query(text); }

TEST(ActionErrors, LibraryErrorsTranslate) {
  namespace e = quarl_core::error;
  const std::pair<Error, std::string_view> cases[] = {
      {e::PermissionDenied{"x"}, "permission_denied"},
      {e::ElementStale{"x"}, "stale_ref"},
      {e::ActionNotSupported{"press", Role::Button}, "unsupported_action"},
      {e::TextValueNotSupported{}, "unsupported_action"},
      {e::Unsupported{"x"}, "unsupported_action"},
      {e::AccessibilityNotEnabled{"a", "b"}, "action_outcome_unknown"},
      {e::Timeout{}, "action_outcome_unknown"},
      {e::NoElementBounds{}, "action_outcome_unknown"},
      {e::Platform{-25200, "AXError"}, "action_outcome_unknown"},
  };
  for (const auto& [error, code] : cases) {
    const QueryError q = map_error(error);
    EXPECT_EQ(q.code, code) << error.to_string();
    EXPECT_EQ(q.message.find("AXError"), std::string::npos);
  }
  EXPECT_EQ(map_error(e::ElementStale{"x"}).message, kStaleMessage);
}

TEST(Actions, UnactionableElementsAreRefusedBeforeAnyCall) {
  struct Case {
    bool enabled, visible;
    std::optional<bool> minimized;
    bool ok;
  };
  const Case cases[] = {{true, true, std::nullopt, true},
                        {true, true, false, true},
                        {false, true, std::nullopt, false},
                        {true, false, std::nullopt, false},
                        {true, true, true, false}};
  for (const Case& c : cases) {
    Engine e;
    auto el = e.provider->node(e.desktop.save);
    el.enabled = c.enabled;
    el.visible = c.visible;
    el.minimized = c.minimized;
    auto r = execute(*e.provider, nullptr, el, query(R"({"op":"click","ref":"r"})"));
    EXPECT_EQ(r.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(r.error(), QueryError::create("element_not_actionable", kNotActionableMessage));
      EXPECT_TRUE(e.provider->log.empty());
    } else {
      EXPECT_EQ(e.provider->log,
                std::vector<std::string>{"press " + std::to_string(e.desktop.save)});
    }
  }
}

TEST(Actions, FocusProcedure) {
  Engine e;
  const auto main = std::to_string(e.desktop.main), field = std::to_string(e.desktop.field);
  // An element inside the window: walk up, activate, focus, confirm.
  auto r = focus_in_window(*e.provider, e.provider->node(e.desktop.field));
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_EQ(e.provider->log,
            (std::vector<std::string>{"get_parent " + field, "activate " + main, "focus " + field,
                                      "refresh " + field, "refresh " + main}));
  // A window is its own window: no walk.
  e.provider->log.clear();
  e.provider->node(e.desktop.other).active = false;
  EXPECT_TRUE(focus_in_window(*e.provider, e.provider->node(e.desktop.other)).has_value());
  EXPECT_EQ(e.provider->log.front(), "activate " + std::to_string(e.desktop.other));

  // Focus that does not stick is reported.
  e.provider->before_call = [&](const std::string& op, std::uint64_t) {
    if (op == "refresh") e.provider->node(e.desktop.field).focused = false;
  };
  auto unconfirmed = focus_in_window(*e.provider, e.provider->node(e.desktop.field));
  ASSERT_FALSE(unconfirmed.has_value());
  EXPECT_EQ(unconfirmed.error().message, kFocusUnconfirmedMessage);
  e.provider->before_call = nullptr;

  // A hidden window refuses; an element with no window above it fails.
  e.provider->node(e.desktop.main).visible = false;
  EXPECT_EQ(focus_in_window(*e.provider, e.provider->node(e.desktop.field)).error().code,
            "element_not_actionable");
  auto lone = focus_in_window(*e.provider, e.provider->node(e.desktop.mail));
  EXPECT_EQ(lone.error(), QueryError::create("focus_failed", kNoWindowMessage));
}

TEST(Actions, WindowWithinTwentyFourParentSteps) {
  for (int depth : {24, 25}) {
    Engine e;
    std::uint64_t at = e.desktop.main;
    for (int i = 0; i < depth; ++i)
      at = e.provider->add(at, test_support::element(Role::Group, "g"));
    auto r = focus_in_window(*e.provider, e.provider->node(at));
    if (depth == 24) {
      EXPECT_TRUE(r.has_value()) << r.error().to_string();
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), QueryError::create("focus_failed", kAncestryMessage));
    }
  }
}

TEST(Actions, KeySequencesReleaseInReverse) {
  test_support::RecordingInput input;
  using uiql::Modifier;
  ASSERT_TRUE(press_keys(input, Key::ch(U'a'), {Modifier::Meta, Modifier::Shift}).has_value());
  EXPECT_EQ(input.events, (std::vector<std::string>{"down meta", "down shift", "down a", "up a",
                                                    "up shift", "up meta"}));
  // The second press fails: both pressed keys are released, nothing more pressed.
  test_support::RecordingInput failing;
  failing.fail_at = 2;
  auto r = press_keys(failing, Key::ch(U'a'), {Modifier::Ctrl, Modifier::Alt});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), QueryError::create("action_outcome_unknown", kKeyboardFailedMessage));
  EXPECT_EQ(failing.events,
            (std::vector<std::string>{"down control", "down alt", "up alt", "up control"}));
  // A failed release does not stop the others.
  test_support::RecordingInput release;
  release.fail_at = 3;
  EXPECT_FALSE(press_keys(release, Key::ch(U'x'), {Modifier::Ctrl}).has_value());
  EXPECT_EQ(release.events.size(), 4u);
}

TEST(Actions, ExecutionThroughTheEngine) {
  Engine granted(true);
  const std::string field =
      granted.session.register_(granted.provider->node(granted.desktop.field), {}, {});
  granted.provider->node(granted.desktop.main).active = false;
  const auto typed = granted.answer(R"({"op":"type","ref":")" + field + R"(","text":"hi"})");
  ASSERT_EQ(error_code(typed), "") << text(typed);
  EXPECT_EQ(text(at(result(typed), "kind")), "action");
  EXPECT_EQ(text(at(result(typed), "op")), "type");
  EXPECT_EQ(text(at(result(typed), "observation")), "ep:o1");
  EXPECT_EQ(granted.provider->log.back(),
            "type_text " + std::to_string(granted.desktop.field) + " hi");

  const auto keyed = granted.answer(R"({"op":"key","ref":")" + field +
                                    R"(","key":"Enter","modifiers":["shift"]})");
  ASSERT_EQ(error_code(keyed), "") << text(keyed);
  EXPECT_EQ(granted.input->events,
            (std::vector<std::string>{"down shift", "down enter", "up enter", "up shift"}));

  const auto set = granted.answer(R"({"op":"set_value","ref":")" + field + R"(","value":"v"})");
  EXPECT_EQ(text(at(result(set), "observation")), "ep:o3");
  // A failed action uses no observation.
  granted.provider->fail("press",
                         Error(quarl_core::error::ActionNotSupported{"press", Role::Button}));
  EXPECT_EQ(error_code(granted.answer(R"({"op":"click","ref":")" + field + "\"}")),
            "unsupported_action");
  const auto again = granted.answer(R"({"op":"focus","ref":")" + field + "\"}");
  EXPECT_EQ(text(at(result(again), "observation")), "ep:o4");

  // Without the grant every action is refused, a malformed one too.
  Engine plain;
  for (std::string_view q : {R"({"op":"click"})", R"({"op":"key","ref":"x","key":"bad"})"}) {
    const auto a = plain.answer(q);
    EXPECT_EQ(error_code(a), "permission_denied") << q;
    EXPECT_EQ(text(at(at(a, "error"), "message")), uiql::errors::kInputGrantMessage);
  }

  // With the grant but no keyboard, a key action is unsupported.
  Engine no_keys(true);
  uiql::Session session("ep", no_keys.provider, nullptr, true);
  const std::string ref = session.register_(no_keys.provider->node(no_keys.desktop.field), {}, {});
  auto out = session.execute(query(R"({"op":"key","ref":")" + ref + R"(","key":"a"})"));
  EXPECT_EQ(std::get<QueryError>(out),
            QueryError::create("unsupported_action", kNoKeyboardMessage));

  // set_value on an element the library no longer has.
  auto gone = no_keys.provider->node(no_keys.desktop.save);
  no_keys.provider->remove(no_keys.desktop.save);
  auto r = execute(*no_keys.provider, nullptr, gone,
                   query(R"({"op":"set_value","ref":"r","value":"v"})"));
  EXPECT_EQ(r.error(), QueryError::create("stale_ref", kStaleMessage));
}

}  // namespace
}  // namespace pelm_accessibility::uiql_action
