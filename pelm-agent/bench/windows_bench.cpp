// The conditional sub-trees of the registration and settings windows: one
// panel or page made anew, laid out and drawn with the software scene graph
// on the offscreen platform.
#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QQuickWindow>
#include <cstdlib>

#include "pelm-agent/src/ui/qt/qt_platform.hpp"
#include "pelm-agent/src/ui/windows/agent_registration_window.hpp"
#include "pelm-agent/src/ui/windows/agent_settings_window.hpp"

namespace {

void BM_RegistrationStageSwitchAndFrame(benchmark::State& state) {
  auto window = pelm_agent::ui::AgentRegistrationWindow::create();
  if (!window) {
    state.SkipWithError(window.error().c_str());
    return;
  }
  auto& w = **window;
  w.set_gateway_url("wss://gateway.example.com/register");
  w.set_agent_register_id("AB12-CD34-EF56");
  (void)w.show();
  int stage = 0;
  for (auto _ : state) {
    stage = stage == 0 ? 2 : 0;
    w.set_stage(stage);
    QImage frame = w.window()->grabWindow();
    benchmark::DoNotOptimize(frame.constBits());
  }
}
BENCHMARK(BM_RegistrationStageSwitchAndFrame)->Unit(benchmark::kMicrosecond);

void BM_SettingsPageSwitchAndFrame(benchmark::State& state) {
  auto window = pelm_agent::ui::AgentSettingsWindow::create();
  if (!window) {
    state.SkipWithError(window.error().c_str());
    return;
  }
  auto& w = **window;
  w.show();
  int page = 0;
  for (auto _ : state) {
    page = (page + 1) % 4;
    w.window()->setProperty("current_page", page);
    QImage frame = w.window()->grabWindow();
    benchmark::DoNotOptimize(frame.constBits());
  }
}
BENCHMARK(BM_SettingsPageSwitchAndFrame)->Unit(benchmark::kMicrosecond);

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
