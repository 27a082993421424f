// The selector grammar: accepted forms with their parsed shape, and every
// refusal with its exact text and the selector text it names.
#include <gtest/gtest.h>

#include <limits>

#include "libraries/quarl/quarl-core/src/selector/selector.hpp"

namespace {

using namespace quarl_core;
using selector::AttrOp;
using selector::Combinator;
using selector::RoleMatch;

// A compact picture of a parsed group: alternatives separated by " | ",
// segments by a space, each segment as its combinator ("" first, "~"
// descendant, ">" child), its role ("*" any, "button" known, "raw:X"), its
// filters as [name op value] and ":n" for nth.
std::string describe(const selector::Selector& s) {
  std::string out;
  for (std::size_t i = 0; i < s.segments.size(); ++i) {
    const auto& seg = s.segments[i];
    if (i) out += ' ';
    if (seg.combinator == Combinator::Descendant) out += '~';
    if (seg.combinator == Combinator::Child) out += '>';
    if (seg.combinator == Combinator::Start && i != 0) out += "!start";
    if (seg.combinator != Combinator::Start && i == 0) out += "!first";
    switch (seg.simple.role.kind) {
      case RoleMatch::Kind::Any:
        out += '*';
        break;
      case RoleMatch::Kind::Known:
        out += role::to_string(seg.simple.role.role);
        break;
      case RoleMatch::Kind::Raw:
        out += "raw:" + seg.simple.role.raw;
        break;
    }
    for (const auto& f : seg.simple.filters) {
      static constexpr const char* kOps[] = {"=", "*=", "^=", "$="};
      out += "[" + f.name + kOps[static_cast<int>(f.op)] + f.value + "]";
    }
    if (seg.simple.nth) out += ":" + std::to_string(*seg.simple.nth);
  }
  return out;
}

std::string describe(const selector::SelectorGroup& g) {
  std::string out;
  for (std::size_t i = 0; i < g.selectors.size(); ++i) {
    if (i) out += " | ";
    out += describe(g.selectors[i]);
  }
  return out;
}

TEST(QuarlSelectorParse, AcceptedFormsHaveTheirParsedShape) {
  struct Case {
    std::string_view input;
    std::string_view shape;
  };
  const Case cases[] = {
      {"button", "button"},
      {"AXButton", "raw:AXButton"},
      {"Button", "raw:Button"},
      {"check_box", "check_box"},
      {"*", "*"},
      {"*[name='x']", "*[name=x]"},
      {"[name='x']", "*[name=x]"},
      {"window > button [name^='Save']", "window >button ~*[name^=Save]"},
      {"a >", "raw:a"},
      {"button > ", "button"},
      {"a>b", "raw:a >raw:b"},
      {"list    list_item", "list ~list_item"},
      {"  button   >   text_field  ", "button >text_field"},
      {"\u3000\tbutton\u00A0\n", "button"},
      {":nth(2)", "*:2"},
      {"static_text:nth(007)", "static_text:7"},
      {"button[name*='x'][value$='y']:nth(10)", "button[name*=x][value$=y]:10"},
      {"button:nth(1) > link", "button:1 >link"},
      {"[name=\"it's\"]", "*[name=it's]"},
      {"[name='say \"hi\"']", "*[name=say \"hi\"]"},
      {"[name='a, b > c [d]']", "*[name=a, b > c [d]]"},
      {"[name='']", "*[name=]"},
      {"[x_1='\xC3\xA9t\xC3\xA9']", "*[x_1=\xC3\xA9t\xC3\xA9]"},
      {"[name='a,b'], link", "*[name=a,b] | link"},
      {" a , b ,c", "raw:a | raw:b | raw:c"},
      {"group:nth(18446744073709551615)", "group:18446744073709551615"},
  };
  for (const auto& c : cases) {
    auto g = selector::SelectorGroup::parse(c.input);
    ASSERT_TRUE(g.has_value()) << c.input << ": " << g.error().to_string();
    EXPECT_EQ(describe(*g), c.shape) << c.input;
  }
}

TEST(QuarlSelectorParse, RefusalsCarryTheirExactTextAndSelector) {
  const std::string kQuote = "expected '\"' or \"'\" to start attribute value";
  struct Case {
    std::string_view input;
    std::string_view selector;  // the text the error names
    std::string message;
  };
  const Case cases[] = {
      {"", "", "empty selector"},
      {"   ", "   ", "empty selector"},
      {"a > > b", "a > > b", "empty simple selector"},
      {">", ">", "empty simple selector"},
      {"\xC3\xB1", "\xC3\xB1", "empty simple selector"},
      {":nth", ":nth", "empty simple selector"},
      {"a.b", "a.b", "expected combinator (space or '>') between selectors"},
      {"  a.b  ", "  a.b  ", "expected combinator (space or '>') between selectors"},
      {"*button", "*button", "expected combinator (space or '>') between selectors"},
      {"a\tb", "a\tb", "expected combinator (space or '>') between selectors"},
      {"a:b", "a:b", "expected combinator (space or '>') between selectors"},
      {"a:\xC3\xA9\xC3\xA9\xC3\xA9", "a:\xC3\xA9\xC3\xA9\xC3\xA9",
       "expected combinator (space or '>') between selectors"},
      {"a:\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9", "a:\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9",
       "unknown pseudo-class ':'"},
      {"button:nth(1)[name='x']", "button:nth(1)[name='x']",
       "expected combinator (space or '>') between selectors"},
      {"button:focus", "button:focus", "unknown pseudo-class ':focus'"},
      {":nthx(1)", ":nthx(1)", "unknown pseudo-class ':nthx'"},
      {":nth-child(1)", ":nth-child(1)", "unknown pseudo-class ':nth'"},
      {":1234", ":1234", "unknown pseudo-class ':'"},
      {":nth(0)", ":nth(0)", ":nth() is 1-based, got 0"},
      {":nth(000)", ":nth(000)", ":nth() is 1-based, got 0"},
      {":nth()", ":nth()", "invalid number in :nth()"},
      {":nth(+1)", ":nth(+1)", "invalid number in :nth()"},
      {":nth(", ":nth(", "invalid number in :nth()"},
      {":nth(18446744073709551616)", ":nth(18446744073709551616)",
       "invalid number in :nth(18446744073709551616)"},
      {":nth(2", ":nth(2", "expected ')' after :nth number"},
      {":nth(2]", ":nth(2]", "expected ')' after :nth number"},
      {"button,", "button,", "empty clause in selector group"},
      {", a", ", a", "empty clause in selector group"},
      {"a,  ,b", "a,  ,b", "empty clause in selector group"},
      {"[]", "[]", "empty attribute name in filter"},
      {"[ name='x']", "[ name='x']", "empty attribute name in filter"},
      {"['x']", "['x']", "empty attribute name in filter"},
      {"[name = 'x']", "[name = 'x']", "expected operator (=, *=, ^=, $=)"},
      {"[name]", "[name]", "expected operator (=, *=, ^=, $=)"},
      {"[name", "[name", "expected operator (=, *=, ^=, $=)"},
      {"[name~='x']", "[name~='x']", "expected operator (=, *=, ^=, $=)"},
      {"[name$", "[name$", "expected operator (=, *=, ^=, $=)"},
      {"[name=x]", "[name=x]", kQuote},
      {"[name=", "[name=", kQuote},
      {"[name*= 'x']", "[name*= 'x']", kQuote},
      {"[name='x]", "[name='x]", "unterminated string in attribute value"},
      {"[name='", "[name='", "unterminated string in attribute value"},
      {"[name=\"x']", "[name=\"x']", "unterminated string in attribute value"},
      {"[name='x'", "[name='x'", "expected ']' to close attribute filter"},
      {"[name='x' ]", "[name='x' ]", "expected ']' to close attribute filter"},
      {"[name='x'][", "[name='x'][", "empty attribute name in filter"},
  };
  for (const auto& c : cases) {
    auto g = selector::SelectorGroup::parse(c.input);
    ASSERT_FALSE(g.has_value()) << c.input << " parsed as " << describe(*g);
    const auto* e = g.error().get_if<error::InvalidSelector>();
    ASSERT_NE(e, nullptr) << c.input;
    // A clause's own error names the trimmed clause; the group's errors name
    // the whole input.
    const std::string_view expect_selector =
        c.message == "empty selector" || c.message == "empty clause in selector group"
            ? c.selector
            : std::string_view(c.selector)
                  .substr(std::string_view(c.selector).find_first_not_of(' '),
                          std::string_view(c.selector).find_last_not_of(' ') -
                              std::string_view(c.selector).find_first_not_of(' ') + 1);
    EXPECT_EQ(e->selector, expect_selector) << c.input;
    EXPECT_EQ(e->message, c.message) << c.input;
    EXPECT_EQ(g.error().to_string(),
              "Invalid selector '" + std::string(expect_selector) + "': " + c.message);
  }
}

TEST(QuarlSelectorParse, AClauseErrorNamesTheTrimmedClauseAndStopsAtTheFirst) {
  auto g = selector::SelectorGroup::parse(" x ,  a.b , [value='b' ");
  ASSERT_FALSE(g.has_value());
  const auto* e = g.error().get_if<error::InvalidSelector>();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->selector, "a.b");
  EXPECT_EQ(e->message, "expected combinator (space or '>') between selectors");

  // The single-selector parser names the empty text, not its input.
  auto s = selector::Selector::parse(" \t ");
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().to_string(), "Invalid selector '': empty selector");
  // It does not split at commas: the comma is not a combinator.
  auto c = selector::Selector::parse("a,b");
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().get_if<error::InvalidSelector>()->message,
            "expected combinator (space or '>') between selectors");
}

TEST(QuarlSelectorParse, SplitTopLevelCommas) {
  using V = std::vector<std::string>;
  const std::pair<std::string_view, V> cases[] = {
      {"", V{""}},
      {"a,b", V{"a", "b"}},
      {",,", V{"", "", ""}},
      {"a ,b ", V{"a ", "b "}},
      {"[name='a,b'], link", V{"[name='a,b']", " link"}},
      {"[name=\"it's, ok\"],x", V{"[name=\"it's, ok\"]", "x"}},
      {"['a\"b,c'],d", V{"['a\"b,c']", "d"}},
      {"'unclosed, a, b", V{"'unclosed, a, b"}},
      {"\xC3\xA9,\xE2\x80\x8E", V{"\xC3\xA9", "\xE2\x80\x8E"}},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(selector::split_top_level_commas(in), want) << in;
}

}  // namespace
