// Selector parsing, and matching over a 10 000-element tree.
#include <benchmark/benchmark.h>

#include "libraries/quarl/quarl-core/src/selector/selector.hpp"
#include "libraries/quarl/quarl-core/tests/support/fixture_tree.hpp"

namespace {

using namespace quarl_core;

constexpr const char* kSelectors[] = {
    "button",
    "window > list list_item > static_text[name^='item 1']",
    "[name*='save'], text_field[value$='1'], AXCheckBox[checked='on']:nth(3)",
};

struct Tree {
  test_support::MemoryProvider provider;
  test_support::FixtureTree fixture;
  std::vector<element::ElementData> records;
  Tree() {
    // 10 windows of 331 items: 1 + 10 * (9 + 3 * 331) = 10 021 elements.
    fixture = test_support::build_fixture_tree(provider, 10, 331);
    for (std::uint64_t h = 1; h <= provider.size(); ++h) records.push_back(provider.record(h));
  }
};

Tree& tree() {
  static Tree t;
  return t;
}

void BM_Parse(benchmark::State& state) {
  const char* text = kSelectors[state.range(0)];
  for (auto _ : state) {
    auto group = selector::SelectorGroup::parse(text);
    benchmark::DoNotOptimize(group);
  }
}
BENCHMARK(BM_Parse)->DenseRange(0, 2);

// matches_simple over every record of the tree, one filter of each kind.
void BM_MatchAll(benchmark::State& state) {
  static constexpr const char* kSimple[] = {"button", "static_text[name*='ITEM 33']",
                                            "AXCheckBox[checked='on']", "[bounds*='\"x\":-5']"};
  auto parsed = selector::Selector::parse(kSimple[state.range(0)]);
  const auto& simple = parsed->segments.front().simple;
  const auto& records = tree().records;
  for (auto _ : state) {
    std::size_t hits = 0;
    for (const auto& r : records) hits += selector::matches_simple(r, simple) ? 1 : 0;
    benchmark::DoNotOptimize(hits);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * records.size()));
}
BENCHMARK(BM_MatchAll)->DenseRange(0, 3);

// A full search through the provider's walk and the provided descendant and
// child steps.
void BM_Search(benchmark::State& state) {
  Tree& t = tree();
  auto group = selector::SelectorGroup::parse(kSelectors[state.range(0)]);
  const auto root = t.provider.record(t.fixture.app);
  for (auto _ : state) {
    auto found = t.provider.find_elements_group(root, *group, std::nullopt, std::nullopt);
    benchmark::DoNotOptimize(found);
  }
}
BENCHMARK(BM_Search)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
