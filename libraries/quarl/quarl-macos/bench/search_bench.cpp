// The selector search over a large fixture tree: a wide, deep window of
// groups, buttons and texts.
#include <benchmark/benchmark.h>

#include <string>

#include "libraries/quarl/quarl-macos/src/ax/provider.hpp"
#include "linux-host/facilities/atspi/ax_system.hpp"

namespace {

namespace sys = linux_host::accessibility;
namespace ax = quarl_macos::ax;

// `fanout` children per group down to `depth` levels.
std::string subtree(int depth, int fanout, int& counter) {
  std::string out;
  for (int i = 0; i < fanout; ++i) {
    const int n = counter++;
    if (!out.empty()) out += ",";
    if (depth == 0) {
      out += (n % 3 == 0) ? R"({"attrs":{"AXRole":"AXButton","AXTitle":"Button )" +
                                std::to_string(n) + R"("}})"
                          : R"({"attrs":{"AXRole":"AXStaticText","AXValue":"Label )" +
                                std::to_string(n) + R"("}})";
    } else {
      out += R"({"attrs":{"AXRole":"AXGroup"},"children":[)" + subtree(depth - 1, fanout, counter) +
             "]}";
    }
  }
  return out;
}

void load_tree(int depth, int fanout) {
  int counter = 0;
  const std::string fixture =
      R"({"trusted":true,"window_list":[{"kCGWindowLayer":0,"kCGWindowOwnerPID":9,)"
      R"("kCGWindowOwnerName":"Big"}],"apps":[{"pid":9,"attrs":{"AXRole":"AXApplication"},)"
      R"("children":[{"id":"win","attrs":{"AXRole":"AXWindow","AXTitle":"Big"},"children":[)" +
      subtree(depth, fanout, counter) + "]}]}]}";
  if (!sys::load_fixture(fixture)) std::abort();
}

void BM_SelectorSearch(benchmark::State& state) {
  load_tree(static_cast<int>(state.range(0)), 6);
  auto provider = ax::MacOSProvider::create();
  if (!provider) std::abort();
  auto app = (*provider)->app_by_pid(9);
  auto group = quarl_core::selector::SelectorGroup::parse(
      state.range(1) == 0 ? "button[name$=\"7\"]" : "group > static_text[value*=\"Label 1\"]");
  if (!app || !group) std::abort();
  for (auto _ : state) {
    auto found = (*provider)->find_elements_group(*app, *group, std::nullopt, std::nullopt);
    benchmark::DoNotOptimize(found);
    (*provider)->retain_handles({app->handle});
  }
}
// Depth 3 and 4 with fan-out 6: about 1,500 and 9,300 elements.
BENCHMARK(BM_SelectorSearch)
    ->Args({3, 0})
    ->Args({4, 0})
    ->Args({3, 1})
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
