// The snapshot walk over a large in-memory tree, and one screenshot of a
// large window in each format.
#include <benchmark/benchmark.h>

#include <memory>

#include "libraries/quarl/quarl-core/tests/support/fixture_tree.hpp"
#include "pelm-accessibility/src/snapshot/snapshot.hpp"
#include "pelm-accessibility/src/uiql_image/image.hpp"

namespace {

using namespace pelm_accessibility;

void BM_SnapshotWalk(benchmark::State& state) {
  auto provider = std::make_shared<quarl_core::test_support::MemoryProvider>();
  quarl_core::test_support::build_fixture_tree(*provider, 20, 30);
  SnapshotOptions options;
  options.max_nodes = 2000;
  for (auto _ : state) {
    auto tree = collect(provider, options);
    benchmark::DoNotOptimize(tree);
  }
}
BENCHMARK(BM_SnapshotWalk)->Unit(benchmark::kMillisecond);

quarl_core::provider::WindowCapture gradient(std::uint32_t w, std::uint32_t h) {
  quarl_core::provider::WindowCapture c;
  c.width = w;
  c.height = h;
  c.frame_width = w / 2;
  c.frame_height = h / 2;
  c.geometry_exact = true;
  c.pixels.resize(static_cast<std::size_t>(w) * h * 4);
  for (std::size_t i = 0; i < c.pixels.size(); ++i) {
    c.pixels[i] = static_cast<std::uint8_t>(i % 4 == 3 ? 255 : (i / 4 % w + i / 4 / w) & 0xFF);
  }
  return c;
}

void BM_Screenshot(benchmark::State& state) {
  const auto capture = gradient(3200, 2400);
  uiql::ImageOptions options;
  options.format = state.range(0) == 0 ? uiql::ImageFormat::Png : uiql::ImageFormat::Jpg;
  for (auto _ : state) {
    auto image = uiql_image::encode(capture, options, std::nullopt);
    benchmark::DoNotOptimize(image);
  }
}
BENCHMARK(BM_Screenshot)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
