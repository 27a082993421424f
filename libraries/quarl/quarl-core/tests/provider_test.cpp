// The provided operations of the Provider interface, and selector searches
// over a realistic in-memory tree.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>

#include "libraries/quarl/quarl-core/tests/support/fixture_tree.hpp"
#include "libraries/quarl/quarl-core/tests/support/memory_provider.hpp"

namespace {

using namespace quarl_core;
using element::ElementData;
using test_support::MemoryProvider;

ElementData node(role::Role r, std::string name) {
  ElementData d;
  d.role = r;
  d.name = std::move(name);
  return d;
}

std::vector<std::string> names(const std::vector<ElementData>& records) {
  std::vector<std::string> out;
  for (const auto& r : records) out.push_back(r.name.value_or("?"));
  return out;
}

selector::SelectorSegment segment(std::string_view simple, selector::Combinator comb) {
  auto s = selector::Selector::parse(simple);
  EXPECT_TRUE(s.has_value()) << simple;
  return {s->segments.front().simple, comb};
}

// app
//   outer (group)
//     b1 (button)
//     inner (group)
//       b2 (button)
//       b3 (button)
//   other (group)
//     b4 (button)
struct QuarlNested : ::testing::Test {
  MemoryProvider p;
  std::uint64_t app, outer, inner, other, b1, b2, b3, b4;
  void SetUp() override {
    app = p.add(0, node(role::Role::Application, "app"));
    outer = p.add(app, node(role::Role::Group, "outer"));
    b1 = p.add(outer, node(role::Role::Button, "b1"));
    inner = p.add(outer, node(role::Role::Group, "inner"));
    b2 = p.add(inner, node(role::Role::Button, "b2"));
    b3 = p.add(inner, node(role::Role::Button, "b3"));
    other = p.add(app, node(role::Role::Group, "other"));
    b4 = p.add(other, node(role::Role::Button, "b4"));
  }
  std::vector<ElementData> records(std::initializer_list<std::uint64_t> hs) {
    std::vector<ElementData> out;
    for (auto h : hs) out.push_back(p.record(h));
    return out;
  }
};

TEST_F(QuarlNested, FindElementsInStepsThroughDescendantAndChildSegments) {
  using selector::Combinator;
  using V = std::vector<std::string>;
  struct Case {
    std::vector<std::uint64_t> candidates;
    std::vector<selector::SelectorSegment> segments;
    std::optional<std::size_t> limit;
    V want;
  };
  const Case cases[] = {
      // No segments: the candidates as they are, repeats kept, cut to the limit.
      {{b1, b1, b2}, {}, std::nullopt, V{"b1", "b1", "b2"}},
      {{b1, b1, b2}, {}, 2, V{"b1", "b1"}},
      // One candidate contains the other: each match once, first appearance first.
      {{outer, inner},
       {segment("button", Combinator::Descendant)},
       std::nullopt,
       V{"b1", "b2", "b3"}},
      {{inner, outer},
       {segment("button", Combinator::Descendant)},
       std::nullopt,
       V{"b2", "b3", "b1"}},
      {{outer, other}, {segment("button", Combinator::Child)}, std::nullopt, V{"b1", "b4"}},
      {{app},
       {segment("group", Combinator::Child), segment("button", Combinator::Child)},
       std::nullopt,
       V{"b1", "b4"}},
      // nth picks from the last segment's final list.
      {{outer, inner}, {segment("button:nth(3)", Combinator::Child)}, std::nullopt, V{"b3"}},
      {{outer}, {segment("button:nth(2)", Combinator::Child)}, std::nullopt, V{}},
      // A descendant step's own search honours nth as well, under each
      // candidate: outer gives its third button b3, other has none, and the
      // final list of one is shorter than 3.
      {{outer, other}, {segment("button:nth(3)", Combinator::Descendant)}, std::nullopt, V{}},
      {{outer, other}, {segment("button:nth(1)", Combinator::Descendant)}, std::nullopt, V{"b1"}},
      {{app},
       {segment("group:nth(1)", Combinator::Child), segment("button", Combinator::Descendant)},
       std::nullopt,
       V{"b1", "b2", "b3", "b4"}},
      {{app}, {segment("button", Combinator::Descendant)}, 0, V{}},
      {{app}, {segment("button", Combinator::Descendant)}, 2, V{"b1", "b2"}},
      {{app}, {segment("button", Combinator::Descendant)}, 99, V{"b1", "b2", "b3", "b4"}},
      {{app}, {segment("button:nth(2)", Combinator::Descendant)}, 0, V{}},
  };
  // Position 0 cannot come from the parser; built by hand it names nothing.
  auto zero = segment("button", Combinator::Child);
  zero.simple.nth = 0;
  auto none = p.find_elements_in(records({outer}), {zero}, 50, std::nullopt);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    std::vector<ElementData> cands;
    for (auto h : cases[i].candidates) cands.push_back(p.record(h));
    auto got = p.find_elements_in(std::move(cands), cases[i].segments, 50, cases[i].limit);
    ASSERT_TRUE(got.has_value()) << i << ": " << got.error().to_string();
    EXPECT_EQ(names(*got), cases[i].want) << "case " << i;
  }
}

TEST_F(QuarlNested, FindElementsInHonoursMaxDepthOnDescendantSteps) {
  auto got = p.find_elements_in(
      records({app}), {segment("button", selector::Combinator::Descendant)}, 2, std::nullopt);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(names(*got), (std::vector<std::string>{"b1", "b4"}));
}

TEST_F(QuarlNested, AFailingChildrenReadEndsTheWholeCallWithItsError) {
  p.fail_children(other, error::Error(error::Platform{-25202, "AXChildren"}));
  auto got = p.find_elements_in(records({outer, other}),
                                {segment("button", selector::Combinator::Child)}, 50, std::nullopt);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().to_string(), "Platform error (-25202): AXChildren");

  // A descendant step fails with the search's error, unchanged.
  p.fail_search(error::Error(error::Timeout{std::chrono::seconds(1), nullptr}));
  auto d = p.find_elements_in(records({outer}), {segment("*", selector::Combinator::Descendant)},
                              50, std::nullopt);
  ASSERT_FALSE(d.has_value());
  EXPECT_EQ(d.error().kind(), error::ErrorKind::Timeout);
}

// Checks that find_elements passes everything through to the group search.
class RecordingProvider : public MemoryProvider {
 public:
  MOCK_METHOD(provider::Result<provider::Records>, find_elements_group,
              (const ElementData&, const selector::SelectorGroup&, std::optional<std::size_t>,
               std::optional<std::uint32_t>),
              (override));
};

TEST(QuarlProvider, FindElementsIsTheGroupSearchOfOneSelector) {
  RecordingProvider p;
  const auto root = p.record(p.add(0, node(role::Role::Application, "app")));
  auto sel = selector::Selector::parse("window > button[name='OK']:nth(2)");
  ASSERT_TRUE(sel.has_value());
  selector::SelectorGroup expected_group;
  expected_group.selectors.push_back(*sel);
  provider::Records answer{node(role::Role::Button, "OK")};
  EXPECT_CALL(p, find_elements_group(::testing::_, expected_group, std::optional<std::size_t>(3),
                                     std::optional<std::uint32_t>(7)))
      .WillOnce(::testing::Return(answer))
      .WillOnce(::testing::Return(
          std::unexpected(error::Error(error::SelectorNotMatched{"x", nullptr}))));
  auto ok = p.find_elements(root, *sel, 3, 7);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(*ok, answer);
  auto err = p.find_elements(root, *sel, 3, 7);
  ASSERT_FALSE(err.has_value());
  EXPECT_EQ(err.error().to_string(), "No element matched selector: x");
}

TEST(QuarlProvider, ProvidedNoOpsSucceedForAnyElement) {
  std::shared_ptr<provider::Provider> p = std::make_shared<MemoryProvider>();
  ElementData gone;
  gone.handle = 999;
  EXPECT_TRUE(p->scroll_into_view(gone).has_value());
  EXPECT_FALSE(p->reserved_query());
  // Operations that resolve the handle do fail on it.
  EXPECT_EQ(p->press(gone).error().kind(), error::ErrorKind::ElementStale);
}

TEST(QuarlProvider, SelectorSearchesOverAFixtureTree) {
  MemoryProvider p;
  const auto tree = test_support::build_fixture_tree(p, 3, 20);
  EXPECT_EQ(tree.elements, p.size());
  EXPECT_EQ(tree.elements, 1u + 3u * (9u + 3u * 20u));
  const auto root = p.record(tree.app);
  struct Case {
    std::string_view selector;
    std::optional<std::size_t> limit;
    std::size_t count;
    std::string first;
  };
  const Case cases[] = {
      {"button", std::nullopt, 12, "Back"},
      {"window > toolbar > button[name='Share']", std::nullopt, 3, "Share"},
      {"window > button", std::nullopt, 0, ""},
      {"list list_item static_text[name$=' 2']", std::nullopt, 3, "Item 2"},
      {"list_item > static_text[name^='item 1']", std::nullopt, 3 * 11, "Item 1"},
      {"AXCheckBox[checked='on']", std::nullopt, 30, "Done"},
      {"window[bounds*='\"x\":-5'] text_field", std::nullopt, 1, "File name"},
      {"text_field[value='Untitled 2'], button[name='Save']", std::nullopt, 4, "File name"},
      {"button[name='Save'], group button", std::nullopt, 3, "Save"},
      {"window:nth(2) button[name='Save']", std::nullopt, 3, "Save"},
      {"window > group > button:nth(3)", std::nullopt, 1, "Save"},
      // Each window has one Save button, so the second under each is none.
      {"window button[name='Save']:nth(2)", std::nullopt, 0, ""},
      {"static_text", 5, 5, "Item 1"},
      {"list_item[selected='true'] check_box", std::nullopt, 9, "Done"},
  };
  for (const auto& c : cases) {
    auto group = selector::SelectorGroup::parse(c.selector);
    ASSERT_TRUE(group.has_value()) << c.selector;
    auto found = p.find_elements_group(root, *group, c.limit, std::nullopt);
    ASSERT_TRUE(found.has_value()) << c.selector;
    EXPECT_EQ(found->size(), c.count) << c.selector;
    if (!found->empty()) {
      EXPECT_EQ(found->front().name, c.first) << c.selector;
    }
  }
}

}  // namespace
