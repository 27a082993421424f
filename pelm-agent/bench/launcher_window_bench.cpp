// One property change of the launcher window, laid out and drawn with the
// software scene graph on the offscreen platform.
#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QQuickWindow>
#include <cstdlib>
#include <string>

#include "pelm-agent/src/ui/launcher_window/agent_launcher_window.hpp"
#include "pelm-agent/src/ui/qt/qt_platform.hpp"

namespace {

void BM_StatusLineUpdateAndFrame(benchmark::State& state) {
  auto window = pelm_agent::ui::AgentLauncherWindow::create();
  if (!window) {
    state.SkipWithError(window.error().c_str());
    return;
  }
  auto& w = **window;
  w.set_computer_id("123 456 789");
  w.set_unattended_available(true);
  w.set_permissions_required(true);
  w.show();
  int n = 0;
  for (auto _ : state) {
    w.set_status_line("Online. Waiting for a connection " + std::to_string(++n));
    QImage frame = w.window()->grabWindow();
    benchmark::DoNotOptimize(frame.constBits());
  }
}
BENCHMARK(BM_StatusLineUpdateAndFrame)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  auto app = pelm_agent::ui::start_toolkit();
  if (!app) return 1;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
