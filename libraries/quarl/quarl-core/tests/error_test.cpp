// Error display texts, diagnoses, time spans and the diagnostic form.
#include <gtest/gtest.h>

#include "libraries/quarl/quarl-core/src/error/error.hpp"

namespace {

using namespace quarl_core;
using namespace std::chrono_literals;
using error::Diagnosis;
using error::Error;

TEST(QuarlError, DisplayTextOfEveryCase) {
  const std::pair<Error, std::string> cases[] = {
      {error::PermissionDenied{"Enable it"}, "Permission denied: Enable it"},
      {error::AccessibilityNotEnabled{"Mail", "turn it on"},
       "Accessibility not enabled for Mail: turn it on"},
      {error::SelectorNotMatched{"button[name='x']", nullptr},
       "No element matched selector: button[name='x']"},
      {error::ElementStale{"link"}, "Element stale: could not relocate element for selector: link"},
      {error::ActionNotSupported{"press", role::Role::StaticText},
       "Action press not supported on static_text"},
      {error::TextValueNotSupported{}, "Text value input not supported for this element"},
      {error::Timeout{1500ms, nullptr}, "Timeout after 1.5s"},
      {error::InvalidSelector{"a.b", "expected combinator (space or '>') between selectors"},
       "Invalid selector 'a.b': expected combinator (space or '>') between selectors"},
      {error::InvalidActionData{"bad"}, "Invalid action data: bad"},
      {error::InvalidConfig{"depth"}, "Invalid configuration: depth"},
      {error::NoElementBounds{}, "Element has no bounds"},
      {error::Unsupported{"drag"}, "Unsupported: drag"},
      {error::Platform{-25204, "AXUIElementCopyAttributeValue"},
       "Platform error (-25204): AXUIElementCopyAttributeValue"},
      {error::Platform{7, ""}, "Platform error (7): "},
      // Field texts go in as they are: no quoting, no escaping.
      {error::InvalidActionData{"a'b\"c\nd"}, "Invalid action data: a'b\"c\nd"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(cases[i].first.to_string(), cases[i].second);
  }
  EXPECT_EQ(cases[0].first.kind(), error::ErrorKind::PermissionDenied);
  EXPECT_EQ(static_cast<int>(cases[12].first.kind()), 12);
}

TEST(QuarlError, TimeSpansWithOneDecimalRoundedHalfUp) {
  const std::pair<std::chrono::nanoseconds, std::string_view> cases[] = {
      {1500ms, "1.5s"},
      {2s, "2.0s"},
      {250ms, "250.0ms"},
      {1250ms, "1.3s"},
      {1249999999ns, "1.2s"},
      {1s, "1.0s"},
      {999ms, "999.0ms"},
      {999950us, "1000.0ms"},
      {1ms, "1.0ms"},
      {1250us, "1.3ms"},
      {999us, "999.0\xC2\xB5s"},
      {1050ns, "1.1\xC2\xB5s"},
      {999ns, "999.0ns"},
      {0ns, "0.0ns"},
      {std::chrono::nanoseconds(3'600'000'000'000), "3600.0s"},
  };
  for (const auto& [span, want] : cases) EXPECT_EQ(error::format_span(span), want);
}

TEST(QuarlError, DiagnosisDisplayJoinsThePresentParts) {
  Diagnosis both;
  both.condition = "window to open";
  both.candidates = {"button 'Save'", "button 'Cancel'"};
  Diagnosis scope_only;
  scope_only.scope = "app Mail\n  window 1";
  Diagnosis all;
  all.condition = "c";
  all.selector = "s";
  all.last_observed = "l";
  all.candidates = {"x"};
  all.scope = "tree";
  const std::pair<Diagnosis, std::string> cases[] = {
      {Diagnosis{}, ""},
      {both, "; waiting for: window to open; candidates: button 'Save', button 'Cancel'"},
      {scope_only, "\nsearch scope (bounded):\napp Mail\n  window 1"},
      {all,
       "; waiting for: c; selector: s; last observed: l; candidates: x\nsearch scope "
       "(bounded):\ntree"},
  };
  for (const auto& [d, want] : cases) EXPECT_EQ(d.to_string(), want);
  EXPECT_TRUE(Diagnosis{}.empty());
  EXPECT_FALSE(scope_only.empty());
  Diagnosis empty_text;
  empty_text.condition = "";
  EXPECT_FALSE(empty_text.empty());
  EXPECT_EQ(empty_text.to_string(), "; waiting for: ");
}

TEST(QuarlError, DiagnoseAttachesReplacesOrRemovesOnlyOnTheTwoSearchCases) {
  Diagnosis d;
  d.last_observed = "AXUIElementCreateApplication returned NULL while subscribing";
  const Error nm = Error(error::SelectorNotMatched{"application[pid=42]", nullptr}).diagnose(d);
  EXPECT_EQ(nm.to_string(),
            "No element matched selector: application[pid=42]; last observed: "
            "AXUIElementCreateApplication returned NULL while subscribing");
  ASSERT_NE(nm.diagnosis(), nullptr);
  EXPECT_EQ(*nm.diagnosis(), d);

  // Attaching an empty diagnosis removes the one carried before.
  const Error cleared = nm.diagnose(Diagnosis{});
  EXPECT_EQ(cleared.diagnosis(), nullptr);
  EXPECT_EQ(cleared.to_string(), "No element matched selector: application[pid=42]");
  // The original is untouched by the copying overload.
  EXPECT_NE(nm.diagnosis(), nullptr);

  Diagnosis first;
  first.condition = "first";
  Diagnosis second;
  second.selector = "second";
  const Error t = Error(error::Timeout{2s, nullptr}).diagnose(first).diagnose(second);
  EXPECT_EQ(t.to_string(), "Timeout after 2.0s; selector: second");
  EXPECT_EQ(Error(error::Timeout{2s, nullptr}).diagnose(first).diagnose(Diagnosis{}).to_string(),
            "Timeout after 2.0s");

  const Error others[] = {error::InvalidSelector{"a.b", "m"}, error::ElementStale{"x"},
                          error::Platform{-1, "call"}, error::NoElementBounds{}};
  for (const Error& e : others) {
    const Error after = e.diagnose(first);
    EXPECT_EQ(after.to_string(), e.to_string());
    EXPECT_EQ(after.kind(), e.kind());
    EXPECT_EQ(after.diagnosis(), nullptr);
  }
}

TEST(QuarlError, DiagnosticFormNamesTheCaseAndItsFields) {
  EXPECT_EQ(Error(error::TextValueNotSupported{}).debug_string(), "TextValueNotSupported");
  EXPECT_EQ(Error(error::ActionNotSupported{"press", role::Role::CheckBox}).debug_string(),
            "ActionNotSupported { action: \"press\", role: CheckBox }");
  EXPECT_EQ(Error(error::Platform{-25212, "AXValue"}).debug_string(),
            "Platform { code: -25212, message: \"AXValue\" }");
  EXPECT_EQ(Error(error::SelectorNotMatched{"a", nullptr}).debug_string(),
            "SelectorNotMatched { selector: \"a\", diagnosis: None }");
  Diagnosis d;
  d.candidates = {"x\"y"};
  d.scope = "l1\nl2";
  EXPECT_EQ(Error(error::Timeout{1s, nullptr}).diagnose(d).debug_string(),
            "Timeout { elapsed: 1000000000ns, diagnosis: Some(Diagnosis { condition: None, "
            "selector: None, last_observed: None, candidates: [\"x\\\"y\"], scope: "
            "Some(\"l1\\nl2\") }) }");
}

}  // namespace
