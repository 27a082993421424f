// Live remote-control sessions on this machine (bench/support/live_session):
// the session agent's memory across many sessions, across sessions of mixed
// kinds and in a 1080p session, the time from a frame's
// capture to its last A1DC packet on the data channel at 1080p30, and the
// agent's CPU for a static, a typing and a scrolling screen. Each figure
// comes with its yardstick from the same run: the agent's memory after its
// first session, the 33 ms frame interval, and the X server's and the scene
// client's own CPU over the same interval, and a process that holds only
// the agent's AV1 encoder at 1080p (bench/support/aom_yardstick.cpp).
//
// It needs root (or user namespaces), Xvfb and python3-aiortc. LIVE_SESSIONS
// sets the number of sessions of the growth benchmark (50).
#include <benchmark/benchmark.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/live_session.hpp"

namespace {

namespace json = boost::json;
using namespace std::chrono_literals;
using pelm_bench::LiveOptions;
using pelm_bench::LiveSession;
using pelm_bench::ProcSample;

constexpr double kMiB = 1024.0;

// The product build (what an install runs) when the tests' configuration
// names it, else this build; LIVE_PRODUCT names another (a build of the
// tree before a change, to measure beside it: its app/zedeviv, Frameworks
// and linux-host/programs are all that is used).
std::string product_build() {
  if (const char* other = std::getenv("LIVE_PRODUCT"); other != nullptr && *other != '\0') {
    return other;
  }
  const std::filesystem::path product(PELM_PRODUCT_ZEDEVIV);
  if (!product.empty() && std::filesystem::exists(product)) {
    return product.parent_path().parent_path().string();
  }
  return PELM_BINARY_DIR;
}

std::unique_ptr<LiveSession> bring_up(benchmark::State& state, const LiveOptions& options) {
  std::string why;
  auto live = LiveSession::start(options, &why);
  if (!live) state.SkipWithError(("no live session: " + why).c_str());
  return live;
}

// CPU seconds per second of two samples of one process.
double cores(const ProcSample& a, const ProcSample& b, double seconds) {
  return static_cast<double>(b.cpu_ticks - a.cpu_ticks) / pelm_bench::ticks_per_second() / seconds;
}

std::optional<ProcSample> sample(pid_t pid) {
  return pid > 0 ? pelm_bench::sample_process(pid) : std::nullopt;
}

// The agent's memory once a session has ended and the agent has settled:
// the session's threads are gone (at most `idle_threads` are left), or 10 s
// passed.
std::optional<ProcSample> settled_agent(const LiveSession& live, std::uint64_t idle_threads) {
  const auto until = std::chrono::steady_clock::now() + 10s;
  std::optional<ProcSample> now;
  do {
    std::this_thread::sleep_for(500ms);
    now = sample(live.agent_pid());
  } while (now && idle_threads != 0 && now->threads > idle_threads &&
           std::chrono::steady_clock::now() < until);
  std::this_thread::sleep_for(500ms);
  return sample(live.agent_pid());
}

void BM_AgentMemoryAcrossSessions(benchmark::State& state) {
  const char* n = std::getenv("LIVE_SESSIONS");
  const int sessions = n != nullptr ? std::max(2, std::atoi(n)) : 50;
  for (auto _ : state) {
    auto live = bring_up(state, {.build_dir = product_build(), .scene = "typing"});
    if (!live) return;
    const json::object order{{"codec", "vdc"}, {"seconds", 1.5}, {"frames", 10}};
    std::optional<ProcSample> first, last;
    for (int i = 1; i <= sessions; ++i) {
      std::string why;
      if (!live->session(order, {}, &why)) {
        state.SkipWithError(("session " + std::to_string(i) + ": " + why).c_str());
        return;
      }
      auto now = settled_agent(*live, first ? first->threads : 0);
      if (!now) {
        state.SkipWithError("the session agent is gone");
        return;
      }
      if (i == 1) first = now;
      last = now;
      if (i == 1 || i % 10 == 0) {
        std::fprintf(stderr, "  after session %2d: agent RSS %.1f MiB (anon %.1f, file %.1f)\n", i,
                     now->rss_kib / kMiB, now->anon_kib / kMiB, now->file_kib / kMiB);
      }
    }
    state.counters["sessions"] = sessions;
    state.counters["rss_first_MiB"] = first->rss_kib / kMiB;
    state.counters["rss_last_MiB"] = last->rss_kib / kMiB;
    state.counters["growth_MiB"] =
        (static_cast<double>(last->rss_kib) - static_cast<double>(first->rss_kib)) / kMiB;
    state.counters["anon_first_MiB"] = first->anon_kib / kMiB;
    state.counters["anon_last_MiB"] = last->anon_kib / kMiB;
    state.counters["goal_MiB"] = 10;
  }
}
BENCHMARK(BM_AgentMemoryAcrossSessions)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// The agent's RSS, sampled every 100 ms from another thread while it lives.
class PeakSampler {
 public:
  explicit PeakSampler(pid_t pid)
      : thread_([this, pid] {
          while (!stop_.load()) {
            if (auto s = sample(pid)) {
              std::uint64_t seen = peak_kib_.load();
              while (s->rss_kib > seen && !peak_kib_.compare_exchange_weak(seen, s->rss_kib)) {
              }
            }
            std::this_thread::sleep_for(100ms);
          }
        }) {}
  ~PeakSampler() { finish(); }
  std::uint64_t finish() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
    return peak_kib_.load();
  }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> peak_kib_{0};
  std::thread thread_;
};

// The yardstick process's figures (aom_yardstick's line), or nothing.
std::optional<json::object> aom_yardstick(int width, int height) {
  const std::string command = std::string(PELM_AOM_YARDSTICK) + " " + std::to_string(width) + " " +
                              std::to_string(height) + " 90";
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return std::nullopt;
  std::string out;
  char chunk[512];
  while (std::fgets(chunk, sizeof chunk, p) != nullptr) out += chunk;
  if (::pclose(p) != 0) return std::nullopt;
  boost::system::error_code ec;
  auto v = json::parse(out, ec);
  if (ec || !v.is_object()) return std::nullopt;
  return v.as_object();
}

// Attempt `i` (from 1) of the mixed benchmark: the custom video and the H.264
// track, each with a clipboard text sent to the device and read back, then a
// UIQL query; and so on. (The AV1 track is not among them: the operator,
// aiortc, negotiates no AV1.)
json::object mixed_order(int i) {
  const int k = (i - 1) % 3;
  if (k == 2) return {{"cmd", "uiql"}, {"query", {{"op", "context"}}}};
  return {{"codec", k == 0 ? "vdc" : "h264"},
          {"seconds", 2.0},
          {"frames", 5},
          {"clipboard", "bench clipboard text " + std::to_string(i) + std::string(4096, 'x')}};
}

void BM_AgentMemoryMixedSessions(benchmark::State& state) {
  constexpr int kAttempts = 12;
  for (auto _ : state) {
    auto live = bring_up(
        state, {.build_dir = product_build(), .scene = "typing", .screen = "1920x1080x24"});
    if (!live) return;
    std::optional<ProcSample> first, fifth, last;
    double highest_after_fifth = 0, highest_after_first = 0;
    std::uint64_t peak_kib = 0;
    int failed = 0;
    for (int i = 1; i <= kAttempts; ++i) {
      const json::object order = mixed_order(i);
      std::string why;
      std::unique_ptr<PeakSampler> peak;
      auto report = live->session(
          order,
          [&](std::string_view event) {
            if (event == "streaming") peak = std::make_unique<PeakSampler>(live->agent_pid());
          },
          &why);
      if (peak) peak_kib = std::max(peak_kib, peak->finish());
      const std::string kind = order.contains("codec") ? std::string(order.at("codec").as_string())
                                                       : std::string("uiql");
      if (!report) {
        // The agent did the attempt's work all the same; its memory is what
        // is measured here. (On a loaded machine the operator's H.264
        // decoder sometimes gets no picture in time.)
        ++failed;
        std::fprintf(stderr, "  attempt %2d (%s) failed: %s\n", i, kind.c_str(),
                     why.substr(0, why.find('\n')).c_str());
      }
      auto now = settled_agent(*live, first ? first->threads : 0);
      if (!now) {
        state.SkipWithError("the session agent is gone");
        return;
      }
      if (i == 1) first = now;
      if (i == 5) fifth = now;
      if (i > 1) highest_after_first = std::max(highest_after_first, now->rss_kib / kMiB);
      if (i > 5) highest_after_fifth = std::max(highest_after_fifth, now->rss_kib / kMiB);
      last = now;
      std::fprintf(stderr,
                   "  after attempt %2d (%s): agent RSS %.1f MiB (anon %.1f, file %.1f), "
                   "%llu threads\n",
                   i, kind.c_str(), now->rss_kib / kMiB, now->anon_kib / kMiB, now->file_kib / kMiB,
                   static_cast<unsigned long long>(now->threads));
    }
    if (failed == kAttempts) {
      state.SkipWithError("no attempt succeeded");
      return;
    }
    state.counters["attempts"] = kAttempts;
    state.counters["failed_attempts"] = failed;
    state.counters["rss_first_MiB"] = first->rss_kib / kMiB;
    state.counters["rss_fifth_MiB"] = fifth->rss_kib / kMiB;
    state.counters["rss_last_MiB"] = last->rss_kib / kMiB;
    state.counters["growth_after_fifth_MiB"] = highest_after_fifth - fifth->rss_kib / kMiB;
    state.counters["growth_after_first_MiB"] = highest_after_first - first->rss_kib / kMiB;
    state.counters["session_peak_MiB"] = peak_kib / kMiB;
    state.counters["goal_growth_MiB"] = 10;
  }
}
BENCHMARK(BM_AgentMemoryMixedSessions)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// The agent's memory in one 1080p session of the custom video on a typing
// screen (the highest RSS while the operator holds it) and at rest after it,
// beside a process that holds only the agent's AV1 encoder for 1080p and has
// encoded 90 frames of a typing scene.
void BM_AgentMemory1080p(benchmark::State& state) {
  for (auto _ : state) {
    auto live = bring_up(
        state, {.build_dir = product_build(), .scene = "typing", .screen = "1920x1080x24"});
    if (!live) return;
    std::unique_ptr<PeakSampler> peak;
    std::string why;
    auto report = live->session(
        {{"codec", "vdc"}, {"seconds", 10.0}, {"frames", 10}},
        [&](std::string_view event) {
          if (event == "streaming") peak = std::make_unique<PeakSampler>(live->agent_pid());
        },
        &why);
    const std::uint64_t session_kib = peak ? peak->finish() : 0;
    if (!report || session_kib == 0) {
      state.SkipWithError(("no session: " + why).c_str());
      return;
    }
    auto rest = settled_agent(*live, 0);
    // What the agent holds a while after the session.
    std::this_thread::sleep_for(5s);
    rest = sample(live->agent_pid());
    auto yardstick = aom_yardstick(1920, 1080);
    if (!rest || !yardstick) {
      state.SkipWithError("the agent or the yardstick could not be measured");
      return;
    }
    const double yard_mib = yardstick->at("rss_kib").to_number<double>() / kMiB;
    state.counters["session_MiB"] = session_kib / kMiB;
    state.counters["resting_MiB"] = rest->rss_kib / kMiB;
    state.counters["resting_anon_MiB"] = rest->anon_kib / kMiB;
    state.counters["yardstick_MiB"] = yard_mib;
    state.counters["session_per_yardstick"] = session_kib / kMiB / yard_mib;
    state.counters["goal_ratio"] = 1.5;
    state.counters["goal_resting_MiB"] = 100;
  }
}
BENCHMARK(BM_AgentMemory1080p)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// The line that says how many processors the set-up's programs saw online
// (their thread layouts follow it), beside the host's count; the figure is
// the one they all saw, -1 when they differ or none could be read.
int print_online(const std::vector<std::pair<std::string, int>>& seen) {
  int all = seen.empty() ? -1 : seen.front().second;
  std::string each;
  for (const auto& [who, n] : seen) {
    if (n != all) all = -1;
    each += (each.empty() ? "" : ", ") + who + " " + std::to_string(n);
  }
  std::fprintf(stderr, "    online processors seen by the set-up: %s (%s; the host has %ld)\n",
               all > 0 ? std::to_string(all).c_str() : "differing", each.c_str(),
               sysconf(_SC_NPROCESSORS_ONLN));
  return all;
}

// One order of the operator held on `live` (a session, or the x11vnc
// yardstick): `process`'s (asked for once the hold starts), the X server's
// and the scene's CPU per second over the hold.
struct Held {
  json::object report;
  // CPU in cores: the process, the display server (the X server, sway or
  // mutter), the scene, and the desktop's screen-cast helpers (PipeWire
  // and WirePlumber under mutter).
  double process = 0, xserver = 0, scene = 0, helpers = 0, seconds = 0;
  // The online processors that the process and the display server saw
  // (-1: not read).
  int process_online = -1, xserver_online = -1;
};
std::optional<Held> hold_order(benchmark::State& state, LiveSession& live,
                               const json::object& order, const std::function<pid_t()>& process) {
  std::optional<ProcSample> a0, x0, s0, a1, x1, s1;
  std::vector<std::optional<ProcSample>> h0, h1;
  std::chrono::steady_clock::time_point t0, t1;
  const pid_t xserver = live.xserver_pid();
  const pid_t scene = live.scene_pid();
  const std::vector<pid_t> helpers = live.cast_helper_pids();
  pid_t pid = 0;
  int process_online = -1;
  std::string why;
  auto report = live.session(
      order,
      [&](std::string_view event) {
        if (event == "streaming") {
          pid = process();
          process_online = pelm_bench::online_processors_of(pid);
          t0 = std::chrono::steady_clock::now();
          a0 = sample(pid), x0 = sample(xserver), s0 = sample(scene);
          for (pid_t h : helpers) h0.push_back(sample(h));
        } else if (event == "held") {
          t1 = std::chrono::steady_clock::now();
          a1 = sample(pid), x1 = sample(xserver), s1 = sample(scene);
          for (pid_t h : helpers) h1.push_back(sample(h));
        }
      },
      &why);
  if (!report) {
    state.SkipWithError(why.c_str());
    return std::nullopt;
  }
  if (!a0 || !a1 || !x0 || !x1) {
    state.SkipWithError("the measured process or the display server could not be sampled");
    return std::nullopt;
  }
  Held h;
  h.report = std::move(*report);
  h.seconds = std::chrono::duration<double>(t1 - t0).count();
  h.process_online = process_online;
  h.xserver_online = pelm_bench::online_processors_of(xserver);
  h.process = cores(*a0, *a1, h.seconds);
  h.xserver = cores(*x0, *x1, h.seconds);
  if (s0 && s1) h.scene = cores(*s0, *s1, h.seconds);
  for (std::size_t i = 0; i < h0.size() && i < h1.size(); ++i) {
    if (h0[i] && h1[i]) h.helpers += cores(*h0[i], *h1[i], h.seconds);
  }
  return h;
}

// One session held `seconds` from `warmup` seconds after its first
// frames, measuring the agent.
std::optional<Held> hold(benchmark::State& state, LiveSession& live, double seconds,
                         const std::string& codec = "vdc", double warmup = 0) {
  return hold_order(state, live,
                    {{"codec", codec}, {"seconds", seconds}, {"frames", 10}, {"warmup", warmup}},
                    [&live] { return live.agent_pid(); });
}

// A field of a log line, " key=value".
std::uint64_t field_us(const std::string& line, std::string_view key) {
  const std::string name = " " + std::string(key) + "=";
  const auto at = line.find(name);
  return at == std::string::npos ? 0 : std::strtoull(line.c_str() + at + name.size(), nullptr, 10);
}

void BM_CaptureToWire1080p30(benchmark::State& state) {
  const std::string scene = state.range(0) == 0 ? "typing" : "scrolling";
  state.SetLabel(scene);
  for (auto _ : state) {
    // This build's agent: the time stamps are reported by the tests' build only.
    auto live = bring_up(
        state, {.build_dir = PELM_BINARY_DIR, .scene = scene, .fps = 30, .screen = "1920x1080x24"});
    if (!live) return;
    auto held = hold(state, *live, 20.0);
    if (!held) return;
    // The agent writes the figures once its stream is gone, which may be
    // after the backend saw the attempt end.
    std::vector<std::string> lines;
    for (int i = 0; i < 60 && lines.empty(); ++i) {
      lines = live->agent_log_lines("vdc capture to wire");
      if (lines.empty()) std::this_thread::sleep_for(250ms);
    }
    if (lines.empty()) {
      state.SkipWithError("the agent reported no capture-to-wire times (not a tests' build?)");
      return;
    }
    const std::string& line = lines.back();
    state.counters["frames"] = static_cast<double>(field_us(line, "frames"));
    state.counters["p50_ms"] = field_us(line, "p50_us") / 1000.0;
    state.counters["p99_ms"] = field_us(line, "p99_us") / 1000.0;
    state.counters["max_ms"] = field_us(line, "max_us") / 1000.0;
    state.counters["queued_p50_ms"] = field_us(line, "queued_p50_us") / 1000.0;
    state.counters["queued_p99_ms"] = field_us(line, "queued_p99_us") / 1000.0;
    state.counters["interval_ms"] = 1000.0 / 30;
    state.counters["agent_cores"] = held->process;
    state.counters["xserver_cores"] = held->xserver;
    state.counters["first_frame_ms"] = held->report.at("first_frame_ms").to_number<double>();
  }
}
BENCHMARK(BM_CaptureToWire1080p30)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

// Second argument: 0 the custom video over the data channel, 1 the H.264
// track (frames drawn with the cursor, at the pace of the WebRTC library's
// capture requests).
void BM_AgentCpuPerScene(benchmark::State& state) {
  static const char* const kScenes[] = {"static", "typing", "scrolling"};
  static const char* const kCodecs[] = {"vdc", "h264"};
  const std::string scene = kScenes[state.range(0)];
  const std::string codec = kCodecs[state.range(1)];
  state.SetLabel(scene + " " + codec);
  for (auto _ : state) {
    auto live = bring_up(state, {.build_dir = product_build(), .scene = scene});
    if (!live) return;
    auto held = hold(state, *live, 10.0, codec);
    if (!held) return;
    state.counters["agent_cores"] = held->process;
    state.counters["xserver_cores"] = held->xserver;
    state.counters["scene_cores"] = held->scene;
    state.counters["video_msgs_per_s"] =
        held->report.at("held_messages").to_number<double>() /
        std::max(held->report.at("streamed_s").to_number<double>(), 1e-3);
    state.counters["track_frames_per_s"] =
        held->report.at("held_frames").to_number<double>() /
        std::max(held->report.at("streamed_s").to_number<double>(), 1e-3);
    state.counters["goal_static_cores"] = 0.05;
  }
}
BENCHMARK(BM_AgentCpuPerScene)
    ->ArgsProduct({{0, 1, 2}, {0, 1}})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

// The agent beside x11vnc on one 1920x1080 desktop, a pair in the same
// minute: a custom-video session to the aiortc operator, then x11vnc read
// by an RFB client that keeps one update request outstanding
// (bench/support/vnc_yardstick.py), each held LIVE_PAIR_SECONDS (20). Per
// side: its CPU, the X server's CPU, the bytes that arrived (every data
// channel message; every byte read from the RFB socket) and the time from a
// change the scene noted to the next whole frame or update (the static
// scene changes one glyph a second for it); the session is held from 3 s
// after its first frames, x11vnc from 1 s after its first update.
// Argument: 0 static, 1 typing, 2 scrolling.
// What one side of the pair sent: kbit/s of what arrived, and the
// change-to-arrival figure `key` in ms (-1 without one).
double kbit_per_s(const Held& held) {
  if (held.report.contains("held_bytes")) {
    return held.report.at("held_bytes").to_number<double>() * 8 / 1000 /
           std::max(held.report.at("streamed_s").to_number<double>(), 1e-3);
  }
  return held.report.at("kbit_per_s").to_number<double>();
}
double latency_ms(const Held& held, const char* key) {
  const auto* latency = held.report.if_contains("latency");
  if (latency == nullptr || !latency->is_object()) return -1;
  const auto* v = latency->as_object().if_contains(key);
  return v != nullptr && v->is_number() ? v->to_number<double>() : -1;
}

void BM_AgentBesideVnc1080p(benchmark::State& state) {
  static const char* const kScenes[] = {"static", "typing", "scrolling"};
  const std::string scene = kScenes[state.range(0)];
  state.SetLabel(scene);
  const char* s = std::getenv("LIVE_PAIR_SECONDS");
  const double seconds = s != nullptr ? std::max(2.0, std::atof(s)) : 20.0;
  // Unpinned unless LIVE_CORES names the set-up's cores (the operator then
  // on LIVE_CLIENT_CORES, 2,3), as its first figures were taken.
  const std::string cores = pelm_bench::cores_from_environment("LIVE_CORES", "");
  const std::string client_cores =
      cores.empty() ? "" : pelm_bench::cores_from_environment("LIVE_CLIENT_CORES", "2,3");
  for (auto _ : state) {
    auto live = bring_up(state, {.build_dir = product_build(),
                                 .scene = scene,
                                 .fps = 30,
                                 .screen = "1920x1080x24",
                                 .cores = cores,
                                 .client_cores = client_cores});
    if (!live) return;
    // From 3 s after the first frames: the session's start (its key frame
    // and the frames that refine it) is no part of the screen's cost.
    auto agent = hold(state, *live, seconds, "vdc", 3.0);
    if (!agent) return;
    auto vnc = hold_order(state, *live, {{"cmd", "vnc"}, {"seconds", seconds}},
                          [&] { return live->process_named("x11vnc"); });
    if (!vnc) return;
    const double agent_kbit = kbit_per_s(*agent), vnc_kbit = kbit_per_s(*vnc);
    state.counters["agent_cores"] = agent->process;
    state.counters["agent_xserver_cores"] = agent->xserver;
    state.counters["agent_kbit_s"] = agent_kbit;
    state.counters["agent_latency_p50_ms"] = latency_ms(*agent, "p50_ms");
    state.counters["agent_latency_p90_ms"] = latency_ms(*agent, "p90_ms");
    state.counters["vnc_cores"] = vnc->process;
    state.counters["vnc_xserver_cores"] = vnc->xserver;
    state.counters["vnc_kbit_s"] = vnc_kbit;
    state.counters["vnc_latency_p50_ms"] = latency_ms(*vnc, "p50_ms");
    state.counters["vnc_latency_p90_ms"] = latency_ms(*vnc, "p90_ms");
    state.counters["cpu_ratio"] = agent->process / std::max(vnc->process, 1e-6);
    state.counters["bytes_ratio"] = agent_kbit / std::max(vnc_kbit, 1e-6);
    double load[3] = {0, 0, 0};
    if (getloadavg(load, 3) < 1) load[0] = -1;
    state.counters["load_avg_1m"] = load[0];
    std::fprintf(stderr,
                 "  %-9s agent %.3f cores (X %.3f) %.1f kbit/s latency p50 %.1f ms p90 %.1f ms | "
                 "x11vnc %.3f cores (X %.3f) %.1f kbit/s latency p50 %.1f ms p90 %.1f ms | "
                 "ratios cpu %.2fx bytes %.2fx | load %.1f\n",
                 scene.c_str(), agent->process, agent->xserver, agent_kbit,
                 latency_ms(*agent, "p50_ms"), latency_ms(*agent, "p90_ms"), vnc->process,
                 vnc->xserver, vnc_kbit, latency_ms(*vnc, "p50_ms"), latency_ms(*vnc, "p90_ms"),
                 state.counters["cpu_ratio"].value, state.counters["bytes_ratio"].value, load[0]);
    // Where the agent's bytes went, and how many video frames carried them.
    const double streamed = std::max(agent->report.at("streamed_s").to_number<double>(), 1e-3);
    std::string channels;
    if (const auto* by = agent->report.if_contains("held_bytes_by_channel");
        by != nullptr && by->is_object()) {
      for (const auto& [label, bytes] : by->as_object()) {
        channels += " " + std::string(label) + " " +
                    std::to_string(bytes.to_number<double>() * 8 / 1000 / streamed).substr(0, 6);
      }
    }
    double frames = 0;
    if (const auto* f = agent->report.if_contains("held_video_frames"); f != nullptr) {
      frames = f->to_number<double>() / streamed;
    }
    state.counters["agent_video_frames_per_s"] = frames;
    // The frames that brought a change, and those that followed one (its
    // refinements, follow-ups and refreshes), each with their bytes.
    std::string kinds;
    if (const auto* k = agent->report.if_contains("held_frame_kinds");
        k != nullptr && k->is_object()) {
      for (const char* kind : {"change", "after"}) {
        const auto* v = k->as_object().if_contains(kind);
        if (v == nullptr || !v->is_object()) continue;
        const double n = v->as_object().at("frames").to_number<double>();
        const double b = v->as_object().at("bytes").to_number<double>();
        char one[128];
        std::snprintf(one, sizeof one, " | %s %.2f/s of %.0f bytes", kind, n / streamed,
                      n > 0 ? b / n : 0.0);
        kinds += one;
        state.counters[std::string("agent_") + kind + "_bytes_per_s"] = b / streamed;
        if (const auto* d = v->as_object().if_contains("delay_ms"); d != nullptr && d->is_array()) {
          std::string at;
          for (const auto& ms : d->as_array()) {
            at += (at.empty() ? "" : "/") + std::to_string(ms.to_number<double>()).substr(0, 5);
          }
          kinds += " (" + at + " ms after the change's, p10/p50/p90)";
        }
      }
    }
    std::fprintf(stderr, "  %-9s agent kbit/s by channel:%s | video frames %.1f/s%s\n",
                 scene.c_str(), channels.c_str(), frames, kinds.c_str());
    state.counters["online_processors"] = print_online({{"agent", agent->process_online},
                                                        {"Xvfb", agent->xserver_online},
                                                        {"x11vnc", vnc->process_online}});
  }
}
BENCHMARK(BM_AgentBesideVnc1080p)
    ->DenseRange(0, 2)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

// Processes that keep the set-up's cores busy while they live: each spins
// on all of the given cores (taskset's list) at the default priority, as
// other work on a loaded machine would.
class Spinners {
 public:
  Spinners(int count, const std::string& cores) {
    for (int i = 0; i < count; ++i) {
      const pid_t pid = ::fork();
      if (pid == 0) {
        cpu_set_t set;
        CPU_ZERO(&set);
        for (const int c : pelm_bench::cpu_list(cores)) CPU_SET(c, &set);
        if (!cores.empty()) sched_setaffinity(0, sizeof set, &set);
        for (std::uint64_t n = 0;; ++n) asm volatile("" : "+r"(n));
      }
      if (pid > 0) pids_.push_back(pid);
    }
  }
  ~Spinners() {
    for (const pid_t pid : pids_) ::kill(pid, SIGKILL);
    for (const pid_t pid : pids_) ::waitpid(pid, nullptr, 0);
  }
  Spinners(const Spinners&) = delete;
  Spinners& operator=(const Spinners&) = delete;

 private:
  std::vector<pid_t> pids_;
};

// The load average and the cores of a run, for its printout.
std::string load_and_cores(const std::string& cores, const std::string& client_cores) {
  double load[3] = {-1, -1, -1};
  if (getloadavg(load, 3) < 3) load[0] = load[1] = load[2] = -1;
  char out[160];
  std::snprintf(out, sizeof out, "load average %.2f %.2f %.2f; set-up on cores %s, clients on %s",
                load[0], load[1], load[2], cores.empty() ? "(any)" : cores.c_str(),
                client_cores.empty() ? "(any)" : client_cores.c_str());
  return out;
}

double load_1m() {
  double load[1] = {-1};
  return getloadavg(load, 1) == 1 ? load[0] : -1;
}

// The H.264 track of a changing 1920x1080 screen (typing and scrolling at
// 30 changes a second): frames per second that reached the aiortc operator,
// beside the scene's 30. Arguments: the scene (0 typing, 1 scrolling), the
// desktop (0 Xvfb, 1 headless sway) and the spinners that share the
// set-up's cores (0: none; 2: the cores are half the set-up's).
void BM_TrackFrames1080p(benchmark::State& state) {
  const std::string scene = state.range(0) == 0 ? "typing" : "scrolling";
  const std::string desktop = state.range(1) == 0 ? "x11" : "sway";
  const int busy = static_cast<int>(state.range(2));
  const std::string cores = pelm_bench::cores_from_environment("LIVE_CORES", "0,1");
  const std::string client_cores = pelm_bench::cores_from_environment("LIVE_CLIENT_CORES", "2,3");
  state.SetLabel(scene + " " + desktop + (busy != 0 ? " busy" : ""));
  for (auto _ : state) {
    auto live = bring_up(state, {.build_dir = product_build(),
                                 .scene = scene,
                                 .fps = 30,
                                 .screen = "1920x1080x24",
                                 .desktop = desktop,
                                 .cores = cores,
                                 .client_cores = client_cores});
    if (!live) return;
    std::unique_ptr<Spinners> spinners;
    if (busy != 0) spinners = std::make_unique<Spinners>(busy, cores);
    auto held = hold(state, *live, 20.0, "h264");
    spinners.reset();
    if (!held) return;
    const double fps = held->report.at("held_frames").to_number<double>() /
                       std::max(held->report.at("streamed_s").to_number<double>(), 1e-3);
    state.counters["track_frames_per_s"] = fps;
    state.counters["scene_changes_per_s"] = 30;
    state.counters["goal_frames_per_s"] = 25;
    state.counters["agent_cores"] = held->process;
    state.counters["display_server_cores"] = held->xserver;
    state.counters["first_frame_ms"] = held->report.at("first_frame_ms").to_number<double>();
    state.counters["spinners"] = busy;
    state.counters["load_avg_1m"] = load_1m();
    std::fprintf(
        stderr,
        "  H.264 track, %s on %s%s: %.1f frames/s at the operator (goal 25, the scene "
        "changes 30 times a second); agent %.3f cores, %s %.3f | %s\n",
        scene.c_str(), desktop.c_str(),
        busy != 0 ? (" with " + std::to_string(busy) + " spinners on its cores").c_str() : "", fps,
        held->process, desktop == "x11" ? "Xvfb" : desktop.c_str(), held->xserver,
        load_and_cores(cores, client_cores).c_str());
    state.counters["online_processors"] =
        print_online({{"agent", held->process_online},
                      {desktop == "x11" ? "Xvfb" : desktop, held->xserver_online}});
  }
}
BENCHMARK(BM_TrackFrames1080p)
    ->ArgsProduct({{0, 1}, {0, 1}, {0, 2}})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

// The agent beside the yardstick of a desktop at 1920x1080, in alternating
// pairs on one set-up (LIVE_PAIRS, 2; each side held LIVE_PAIR_SECONDS,
// 20): on headless sway wayvnc and on Xvfb x11vnc (read by the RFB client
// of vnc_yardstick.py), on headless mutter gnome-remote-desktop (read by
// xfreerdp on an Xvfb of its own, rdp_yardstick.py). The set-up (the
// display server, the scene, the service, the agent, the yardstick's
// server) runs on LIVE_CORES (0,1), the operator and the viewers on
// LIVE_CLIENT_CORES (2,3). Per side: its CPU and the display server's (with
// PipeWire's and WirePlumber's under mutter), the bytes that arrived, and
// the time from each change of the scene to the first picture the viewer
// showed with it (the scene's patch read from every picture: the agent's
// custom video decoded with dav1d, the RFB updates, what xfreerdp drew),
// p50 and p99, and the online processors that the agent, the display server
// and the yardstick's server saw. Arguments: the desktop (0 sway, 1 mutter,
// 2 Xvfb), the scene (0 static, 1 typing, 2 scrolling).
void BM_DesktopBesideYardstick1080p(benchmark::State& state) {
  static const char* const kScenes[] = {"static", "typing", "scrolling"};
  static const char* const kDesktops[] = {"sway", "mutter", "x11"};
  static const char* const kYardsticks[] = {"wayvnc", "gnome-remote-desktop", "x11vnc"};
  const bool gnome = state.range(0) == 1;
  const bool x11 = state.range(0) == 2;
  const std::string desktop = kDesktops[state.range(0)];
  // What the lines call the display server.
  const std::string server = x11 ? "Xvfb" : desktop;
  const std::string scene = kScenes[state.range(1)];
  const std::string yardstick = kYardsticks[state.range(0)];
  state.SetLabel(desktop + " " + scene);
  const char* s = std::getenv("LIVE_PAIR_SECONDS");
  const double seconds = s != nullptr ? std::max(2.0, std::atof(s)) : 20.0;
  const char* p = std::getenv("LIVE_PAIRS");
  const int pairs = p != nullptr ? std::max(1, std::atoi(p)) : 2;
  // LIVE_SPINNERS: processes that spin on the set-up's cores through every
  // pair (a busy machine), as BM_TrackFrames1080p's third argument.
  const char* b = std::getenv("LIVE_SPINNERS");
  const int busy = b != nullptr ? std::max(0, std::atoi(b)) : 0;
  const std::string cores = pelm_bench::cores_from_environment("LIVE_CORES", "0,1");
  const std::string client_cores = pelm_bench::cores_from_environment("LIVE_CLIENT_CORES", "2,3");
  for (auto _ : state) {
    auto live = bring_up(state, {.build_dir = product_build(),
                                 .scene = scene,
                                 .fps = 30,
                                 .screen = "1920x1080x24",
                                 .env = {"LIVE_SCENE_PATCH=1"},
                                 .desktop = desktop,
                                 .cores = cores,
                                 .client_cores = client_cores});
    if (!live) return;
    std::unique_ptr<Spinners> spinners;
    if (busy != 0) spinners = std::make_unique<Spinners>(busy, cores);
    // On the still screen (a probe a second), what the frames after each
    // change add to its picture as well.
    const json::object agent_order{{"cmd", "shown"},
                                   {"codec", "vdc"},
                                   {"screen", "1920x1080"},
                                   {"seconds", seconds},
                                   {"sharpness", scene == "static"}};
    json::object yard_order{
        {"cmd", gnome ? "rdp" : yardstick}, {"screen", "1920x1080"}, {"seconds", seconds}};
    if (gnome) yard_order["watch"] = PELM_SCREEN_WATCH;
    struct Side {
      double cores = 0, compositor = 0, helpers = 0, scene = 0, kbit = 0, p50 = 0, p99 = 0;
      double never = 0, shown_per_s = 0, arrived = 0;
    };
    auto side_of = [](const Held& h) {
      Side out;
      out.cores = h.process;
      out.compositor = h.xserver;
      out.helpers = h.helpers;
      out.scene = h.scene;
      out.kbit = h.report.at("kbit_per_s").to_number<double>();
      const auto& l = h.report.at("latency").as_object();
      auto num = [&](const char* key) {
        const auto* v = l.if_contains(key);
        return v != nullptr && v->is_number() ? v->to_number<double>() : -1.0;
      };
      out.p50 = num("p50_ms");
      out.p99 = num("p99_ms");
      out.never = num("never_shown");
      out.shown_per_s = h.report.at("shown_per_s").to_number<double>();
      return out;
    };
    Side agent_sum, yard_sum;
    auto add = [](Side& sum, const Side& one) {
      sum.cores += one.cores, sum.compositor += one.compositor, sum.helpers += one.helpers;
      sum.scene += one.scene, sum.kbit += one.kbit, sum.p50 += one.p50, sum.p99 += one.p99;
      sum.never += one.never, sum.shown_per_s += one.shown_per_s;
    };
    auto line = [&](const char* who, const Side& x) {
      char cast[64] = "";
      if (gnome) std::snprintf(cast, sizeof cast, " + PipeWire/WirePlumber %.3f", x.helpers);
      std::fprintf(stderr,
                   "    %-20s %.3f cores (%s %.3f%s, scene %.3f) %8.1f kbit/s, change to shown "
                   "p50 %6.1f ms p99 %6.1f ms (%g never shown), %.1f pictures with a change/s\n",
                   who, x.cores, server.c_str(), x.compositor, cast, x.scene, x.kbit, x.p50, x.p99,
                   x.never, x.shown_per_s);
    };
    std::size_t wire_lines = 0;
    for (int i = 1; i <= pairs; ++i) {
      auto agent = hold_order(state, *live, agent_order, [&] { return live->agent_pid(); });
      if (!agent) return;
      auto yard = hold_order(state, *live, yard_order, [&] {
        return live->process_named(gnome ? "gnome-remote-desktop-daemon" : yardstick);
      });
      if (!yard) return;
      const Side a = side_of(*agent), y = side_of(*yard);
      add(agent_sum, a);
      add(yard_sum, y);
      std::fprintf(
          stderr, "  %s %s, pair %d of %d (%.0f s a side; %s%s):\n", desktop.c_str(), scene.c_str(),
          i, pairs, seconds, load_and_cores(cores, client_cores).c_str(),
          busy != 0 ? ("; " + std::to_string(busy) + " spinners on its cores").c_str() : "");
      line("agent (custom video)", a);
      // Change to the arrival of the frame that showed it: the rest of the
      // agent's figure is the operator's decode.
      if (const auto* l = agent->report.if_contains("latency_arrived");
          l != nullptr && l->is_object()) {
        const auto* v = l->as_object().if_contains("p50_ms");
        if (v != nullptr && v->is_number()) {
          const double arrived = v->to_number<double>();
          agent_sum.arrived += arrived;
          std::fprintf(stderr, "    %-20s change to the frame's arrival p50 %6.1f ms\n", "",
                       arrived);
        }
      }
      // A tests' build (LIVE_PRODUCT naming one) says, once the session is
      // gone, its frames' time from capture to the wire (the product says
      // nothing): the part of the figure spent in the agent after a frame
      // was taken.
      if (const auto wire = live->agent_log_lines("vdc capture to wire");
          wire.size() > wire_lines) {
        wire_lines = wire.size();
        std::fprintf(stderr,
                     "    %-20s capture to wire p50 %6.1f ms p99 %6.1f ms (queued at the pacer "
                     "p50 %.1f ms), %llu frames\n",
                     "", field_us(wire.back(), "p50_us") / 1000.0,
                     field_us(wire.back(), "p99_us") / 1000.0,
                     field_us(wire.back(), "queued_p50_us") / 1000.0,
                     static_cast<unsigned long long>(field_us(wire.back(), "frames")));
      }
      line(yardstick.c_str(), y);
      state.counters["online_processors"] =
          print_online({{"agent", agent->process_online},
                        {server, agent->xserver_online},
                        {gnome ? "gnome-remote-desktop-daemon" : yardstick, yard->process_online}});
      // What the agent's frames after a change (its refinements) added to
      // the change's first picture.
      if (const auto* r = agent->report.if_contains("refinement"); r != nullptr && r->is_object()) {
        auto num = [&](const char* key) {
          const auto* v = r->as_object().if_contains(key);
          return v != nullptr && v->is_number() ? v->to_number<double>() : -1.0;
        };
        std::fprintf(stderr,
                     "    %-20s %g changes, %g of them changed by the pictures after their "
                     "first: first against last p50 %.1f dB (lowest %.1f); %g had pictures "
                     "after the first, %g in all (p50 %g)\n",
                     "agent refinement", num("changes"), num("refined"), num("refined_p50_db"),
                     num("refined_min_db"), num("with_pictures_after"), num("pictures_after"),
                     num("pictures_after_p50"));
      }
    }
    auto mean = [&](Side x) {
      for (double* v : {&x.cores, &x.compositor, &x.helpers, &x.scene, &x.kbit, &x.p50, &x.p99,
                        &x.never, &x.shown_per_s, &x.arrived}) {
        *v /= pairs;
      }
      return x;
    };
    const Side a = mean(agent_sum), y = mean(yard_sum);
    const double cpu_ratio = a.cores / std::max(y.cores, 1e-6);
    const double p50_ratio = a.p50 / std::max(y.p50, 1e-6);
    const double bytes_ratio = a.kbit / std::max(y.kbit, 1e-6);
    // The goals: on sway the typing CPU at most 2.5x wayvnc's and p50 at
    // most 1.2x its on every scene; on GNOME the CPU at most 1.5x grd's
    // and p50 at most grd's; on X11 a still screen's bytes at most 3x
    // x11vnc's.
    char goals[96];
    if (x11) {
      std::snprintf(goals, sizeof goals, "CPU %.2fx, p50 %.2fx, bytes %.2fx (goal 3x static)",
                    cpu_ratio, p50_ratio, bytes_ratio);
    } else {
      std::snprintf(goals, sizeof goals,
                    "CPU %.2fx (goal %.1fx%s), p50 %.2fx (goal %.1fx), bytes %.2fx", cpu_ratio,
                    gnome ? 1.5 : 2.5, gnome ? "" : " typing", p50_ratio, gnome ? 1.0 : 1.2,
                    bytes_ratio);
    }
    std::fprintf(stderr,
                 "  %s %s, mean of %d pairs: agent %.3f cores, %.1f kbit/s, p50 %.1f p99 %.1f ms | "
                 "%s %.3f cores, %.1f kbit/s, p50 %.1f p99 %.1f ms | %s with the agent %.3f, with "
                 "%s %.3f | %s\n",
                 desktop.c_str(), scene.c_str(), pairs, a.cores, a.kbit, a.p50, a.p99,
                 yardstick.c_str(), y.cores, y.kbit, y.p50, y.p99, server.c_str(),
                 a.compositor + a.helpers, yardstick.c_str(), y.compositor + y.helpers, goals);
    state.counters["agent_cores"] = a.cores;
    state.counters["agent_kbit_s"] = a.kbit;
    state.counters["agent_p50_ms"] = a.p50;
    state.counters["agent_p99_ms"] = a.p99;
    state.counters["agent_arrived_p50_ms"] = a.arrived;
    state.counters["agent_compositor_cores"] = a.compositor + a.helpers;
    state.counters["yard_cores"] = y.cores;
    state.counters["yard_kbit_s"] = y.kbit;
    state.counters["yard_p50_ms"] = y.p50;
    state.counters["yard_p99_ms"] = y.p99;
    state.counters["yard_compositor_cores"] = y.compositor + y.helpers;
    state.counters["cpu_ratio"] = cpu_ratio;
    state.counters["p50_ratio"] = p50_ratio;
    state.counters["bytes_ratio"] = bytes_ratio;
    state.counters["load_avg_1m"] = load_1m();
    state.counters["spinners"] = busy;
  }
}
BENCHMARK(BM_DesktopBesideYardstick1080p)
    ->ArgsProduct({{0, 1, 2}, {0, 1, 2}})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
