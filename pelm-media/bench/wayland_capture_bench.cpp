// Screen capture in a GNOME Wayland session:
//
//   pelm_wayland_capture_bench
//
// Starts a headless mutter (1280x720) with PipeWire and WirePlumber
// (linux-host/test_doubles/headless_mutter.hpp) and a GTK 3 client full
// screen on it (tools/dev-backend/tests/wayland_app.py), and runs the capture
// thread as the custom-video stream does, on the compositor's PipeWire
// stream. Each frame the thread passes on is converted (BGRA to I420) and
// encoded (AV1 at 2 Mbit/s) on the thread that got it, as the frame's way to
// the wire. Two scenes, 6 s each: nothing moves (static), or the client turns
// a square white and black 8 times a second (typing). It prints frames_per_s
// (frames passed on), agent_cpu_pct (this process: capture, conversion and
// encoding, in percent of one core) beside the yardstick mutter_cpu_pct (the
// compositor's own CPU over the same interval), and for the typing scene
// change_to_frame_ms and change_to_encoded_ms: the median time from the
// client's drawing of a change to its frame passed on, and to that frame
// encoded.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "linux-host/facilities/logind/power_assertions.hpp"
#include "linux-host/session/chooser.hpp"
#include "linux-host/test_doubles/fixture_power.hpp"
#include "linux-host/test_doubles/headless_mutter.hpp"
#include "native/src/capture/pelm_capture.h"
#include "pelm-media/src/encode/av1_encoder.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double process_cpu_s() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// A process's CPU from /proc, in seconds.
double cpu_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  const auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string f;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> f; ++i) {
    if (i == 14) utime = std::stoull(f);
    if (i == 15) stime = std::stoull(f);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double now_s() { return std::chrono::duration<double>(Clock::now().time_since_epoch()).count(); }

// The desktop, its client and this process's environment for it.
struct Desktop {
  std::optional<linux_host::wayland::testing::HeadlessMutter> mutter;
  pid_t client = -1;
  fs::path events;
  std::string why;

  static Desktop& get() {
    static Desktop d;
    return d;
  }
  Desktop() {
    auto started = linux_host::wayland::testing::HeadlessMutter::start({}, &why);
    if (!started) return;
    mutter.emplace(std::move(*started));
    events = mutter->home() / "events";
    // This process is the session's agent: the capture layers ask the
    // environment which desktop they are on (once, at their first use).
    for (const auto& [k, v] : mutter->client_environment()) ::setenv(k.c_str(), v.c_str(), 1);
    ::unsetenv("DISPLAY");
    client = ::fork();
    if (client == 0) {
      ::setenv("GDK_BACKEND", "wayland", 1);
      ::setenv("NO_AT_BRIDGE", "1", 1);
      ::setenv("WAYLAND_APP_SCENE", "typing", 1);
      ::setenv("WAYLAND_APP_EVENTS", events.c_str(), 1);
      ::execl("/usr/bin/python3", "python3", PELM_WAYLAND_APP, static_cast<char*>(nullptr));
      ::_exit(127);
    }
    for (int i = 0; i < 300; ++i) {
      if (read().find("ready") != std::string::npos) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    why = "the client did not come up";
  }
  ~Desktop() {
    if (client > 0) {
      ::kill(client, SIGKILL);
      ::waitpid(client, nullptr, 0);
    }
  }
  std::string read() const {
    std::ifstream in(events);
    return std::string((std::istreambuf_iterator<char>(in)), {});
  }
  // The client's changes: number and time.
  std::vector<std::pair<int, double>> changes() const {
    std::vector<std::pair<int, double>> out;
    std::istringstream lines(read());
    for (std::string line; std::getline(lines, line);) {
      if (!line.starts_with("change ")) continue;
      std::istringstream f(line.substr(7));
      int n = 0;
      double t = 0;
      if (f >> n >> t) out.emplace_back(n, t);
    }
    return out;
  }
};

// Each frame passed on: its time, whether the square was white, and the
// time its encode ended.
struct Line {
  std::mutex mu;
  std::vector<std::tuple<double, bool, double>> frames;
  pelm_media::encode::Av1Encoder encoder{2'000'000};
  std::uint64_t t_us = 0;
  std::atomic<bool> ok{true};

  void take(pelm_capture_frame* f) {
    const double got = now_s();
    const auto w = static_cast<std::uint32_t>(pelm_capture_frame_width(f));
    const auto h = static_cast<std::uint32_t>(pelm_capture_frame_height(f));
    const std::uint8_t* px = pelm_capture_frame_data(f);
    const int stride = pelm_capture_frame_stride(f);
    const bool white = w > 120 && h > 120 && px[120 * stride + 120 * 4] > 200;
    if (!encoder.prepare_image(w, h) || !encoder.ensure_configured(w, h)) ok = false;
    const auto p = encoder.planes();
    if (pelm_bgra_to_i420(px, stride, p.y, p.stride_y, p.u, p.stride_u, p.v, p.stride_v,
                          static_cast<std::int32_t>(w), static_cast<std::int32_t>(h)) != 0) {
      ok = false;
    }
    pelm_capture_frame_release(f);
    t_us += 8'333;
    if (!encoder.encode_prepared_timed(w, h, t_us)) ok = false;
    std::lock_guard lock(mu);
    frames.emplace_back(got, white, now_s());
  }
};

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void BM_WaylandCapture(benchmark::State& state, bool typing) {
  Desktop& desk = Desktop::get();
  if (!desk.mutter || !desk.why.empty()) {
    state.SkipWithError(("no headless mutter: " + desk.why).c_str());
    return;
  }
  linux_host::session::replace_for_tests(
      [&](auto& f) { f.power = std::make_shared<linux_host::power::FixturePower>(); });
  constexpr double kSeconds = 6.0;
  double frames_per_s = 0, agent_pct = 0, mutter_pct = 0, to_frame = 0, to_encoded = 0;
  for (auto _ : state) {
    Line line;
    pelm_capture_thread_callbacks table{};
    table.on_frame = [](void* ud, pelm_capture_frame* f) { static_cast<Line*>(ud)->take(f); };
    table.user_data = &line;
    pelm_capture_thread* thread = pelm_capture_thread_create(&table);
    pelm_capture_thread_start(thread);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // the stream's start
    std::size_t f0 = 0;
    {
      std::lock_guard lock(line.mu);
      f0 = line.frames.size();
    }
    const pid_t compositor = desk.mutter->compositor_pid();
    const double cpu0 = process_cpu_s(), m0 = cpu_of(compositor), t0 = now_s();
    // Static: the client stops changing (SIGSTOP); typing: it goes on.
    if (!typing) ::kill(desk.client, SIGSTOP);
    std::this_thread::sleep_for(std::chrono::duration<double>(kSeconds));
    if (!typing) ::kill(desk.client, SIGCONT);
    const double wall = now_s() - t0;
    const double cpu1 = process_cpu_s(), m1 = cpu_of(compositor);
    pelm_capture_thread_release(thread);
    std::vector<std::tuple<double, bool, double>> frames;
    {
      std::lock_guard lock(line.mu);
      frames.assign(line.frames.begin() + static_cast<std::ptrdiff_t>(f0), line.frames.end());
    }
    frames_per_s = static_cast<double>(frames.size()) / wall;
    agent_pct = 100.0 * (cpu1 - cpu0) / wall;
    mutter_pct = 100.0 * (m1 - m0) / wall;
    // Each frame that shows a change's shade first, against that change.
    const auto changes = desk.changes();
    std::vector<double> lat_frame, lat_encoded;
    std::size_t next = 0;
    for (const auto& [n, t] : changes) {
      if (t < t0 || t > t0 + wall) continue;
      const bool white = n % 2 != 0;
      for (std::size_t i = next; i < frames.size(); ++i) {
        const auto& [got, shade, done] = frames[i];
        if (got >= t && shade == white) {
          lat_frame.push_back((got - t) * 1000);
          lat_encoded.push_back((done - t) * 1000);
          next = i + 1;
          break;
        }
      }
    }
    to_frame = median(lat_frame);
    to_encoded = median(lat_encoded);
    if (!line.ok) state.SkipWithError("a conversion or an encode failed");
  }
  linux_host::session::replace_for_tests([&](auto& f) { f.power = nullptr; });
  state.counters["frames_per_s"] = frames_per_s;
  state.counters["agent_cpu_pct"] = agent_pct;
  state.counters["mutter_cpu_pct"] = mutter_pct;
  if (typing) {
    state.counters["change_to_frame_ms"] = to_frame;
    state.counters["change_to_encoded_ms"] = to_encoded;
  }
}
BENCHMARK_CAPTURE(BM_WaylandCapture, static, false)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_WaylandCapture, typing, true)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
