// Remote control over a narrow or lossy link, beside x11vnc over the same
// link. The live-session set-up (bench/support/live_session) runs in a
// network namespace of its own: the agent's side (the Xvfb desktop with the
// scene, the development backend, the service and the agent). The operator
// (bench/support/shaped_operator.py) makes a link from there to a namespace
// of its own through a router namespace that shapes both directions (tc
// tbf: the rate and a queue of 200 ms; nftables: random loss), and plays the
// operator from the far side. Per scene (argument 0 static, 1 typing, 2
// scrolling) and link profile it runs a custom-video session, an H.264
// track session and x11vnc read by an RFB client that asks for continuous
// updates, and prints the figures of all three side by side at the end:
// change-to-shown latency (the scene writes each change's number into a
// patch that the operator reads back from each decoded picture), pictures
// shown per second, the age of the oldest picture shown after the link
// narrows, the bitrate target against the link's rate, key frames asked for
// and recovered under loss, and frames that never decoded.
//
// It needs root (network namespaces), Xvfb, python3-aiortc, python3-av,
// x11vnc, tc and nft. Environment:
//   SHAPED_PROFILES  profiles to run, comma-separated (default: all of
//                    250k,250k-loss,1M,1M-loss,5M,5M-loss,step)
//   SHAPED_SIDES     vdc,h264,vnc (default: all three)
//   SHAPED_SECONDS   measured seconds per run (20; the step profile 30)
//   SHAPED_WARMUP    seconds after the first picture before measuring (5)
//   SHAPED_SCREEN    the desktop (1920x1080x24)
//   SHAPED_JSON      a file to write every report to, one JSON line each
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bench/support/live_session.hpp"

namespace {

namespace json = boost::json;
using pelm_bench::LiveOptions;
using pelm_bench::LiveSession;

struct Profile {
  std::string name;
  double rate_kbit;
  int loss_pct;
  // (seconds into the measurement, new rate)
  std::vector<std::pair<double, double>> steps;
};

const std::vector<Profile>& all_profiles() {
  static const std::vector<Profile> profiles{
      {"250k", 250, 0, {}},
      {"250k-loss", 250, 2, {}},
      {"1M", 1000, 0, {}},
      {"1M-loss", 1000, 2, {}},
      {"5M", 5000, 0, {}},
      {"5M-loss", 5000, 2, {}},
      {"step", 5000, 0, {{10, 300}, {20, 5000}}},
  };
  return profiles;
}

std::vector<std::string> split(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream in(text);
  std::string item;
  while (std::getline(in, item, ',')) {
    if (!item.empty()) out.push_back(item);
  }
  return out;
}

std::vector<std::string> env_list(const char* name, std::vector<std::string> fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? split(v) : fallback;
}

double env_number(const char* name, double fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::atof(v) : fallback;
}

std::string product_build() {
  const std::filesystem::path product(PELM_PRODUCT_ZEDEVIV);
  if (!product.empty() && std::filesystem::exists(product)) {
    return product.parent_path().parent_path().string();
  }
  return PELM_BINARY_DIR;
}

struct Row {
  std::string scene, profile, side;
  json::object report;
  double load = 0;
};
std::vector<Row>& rows() {
  static std::vector<Row> r;
  return r;
}

const json::value* at(const json::object& o, std::initializer_list<const char*> path) {
  const json::value* v = nullptr;
  const json::object* cur = &o;
  for (const char* key : path) {
    if (cur == nullptr) return nullptr;
    v = cur->if_contains(key);
    if (v == nullptr) return nullptr;
    cur = v->is_object() ? &v->as_object() : nullptr;
  }
  return v;
}

double number(const json::object& o, std::initializer_list<const char*> path,
              double fallback = NAN) {
  const json::value* v = at(o, path);
  return v != nullptr && v->is_number() ? v->to_number<double>() : fallback;
}

// A figure for the table: "-" when there is none.
std::string cell(double v, int decimals = 0) {
  if (std::isnan(v)) return "-";
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  return buf;
}

std::string step_cell(const json::object& r, std::size_t i, const char* key, int decimals) {
  const json::value* steps = r.if_contains("steps");
  if (steps == nullptr || !steps->is_array() || steps->as_array().size() <= i) return "-";
  const auto& step = steps->as_array()[i].as_object();
  const json::value* v = step.if_contains(key);
  if (v == nullptr || v->is_null()) return std::string(key).starts_with("target") ? "never" : "-";
  return cell(v->to_number<double>(), decimals);
}

void print_table(std::FILE* out) {
  if (rows().empty()) return;
  std::fprintf(out,
               "\n| scene | link | side | p50 ms | p95 ms | max ms | never shown | pictures/s | "
               "max age ms | kbit/s | key req | recovered | recovery max ms | never decoded | "
               "first picture ms | load |\n|---|---|---|---|---|---|---|---|---|---|---|---|---|"
               "---|---|---|\n");
  for (const Row& row : rows()) {
    const auto& r = row.report;
    const bool vnc = row.side == "vnc";
    std::fprintf(
        out, "| %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s |\n",
        row.scene.c_str(), row.profile.c_str(), row.side.c_str(),
        cell(number(r, {"latency", "p50_ms"})).c_str(),
        cell(number(r, {"latency", "p95_ms"})).c_str(),
        cell(number(r, {"latency", "max_ms"})).c_str(),
        cell(number(r, {"latency", "never_shown"})).c_str(),
        cell(number(r, {vnc ? "updates_per_s" : "pictures_per_s"}), 1).c_str(),
        cell(number(r, {"max_age_ms"})).c_str(), cell(number(r, {"kbit_per_s"})).c_str(),
        vnc ? "-" : cell(number(r, {"key_requests"})).c_str(),
        vnc ? "-" : cell(number(r, {"recovered"})).c_str(),
        vnc ? "-" : cell(number(r, {"recovery_max_ms"})).c_str(),
        vnc ? "-" : cell(number(r, {"never_decoded"})).c_str(),
        cell(number(r, {"first_picture_ms"})).c_str(), cell(row.load, 1).c_str());
  }
  // The step: 5 Mbit/s, then 300 kbit/s from 10 s, then 5 Mbit/s from 20 s.
  bool header = false;
  for (const Row& row : rows()) {
    if (row.profile != "step") continue;
    const auto& r = row.report;
    if (!header) {
      std::fprintf(out,
                   "\n| scene | side | max age after the step down, ms | target within 20 %% "
                   "of 300 kbit/s after, s | max age after the step up, ms | target within 20 "
                   "%% of 5 Mbit/s after, s |\n|---|---|---|---|---|---|\n");
      header = true;
    }
    const bool vnc = row.side == "vnc";
    std::fprintf(out, "| %s | %s | %s | %s | %s | %s |\n", row.scene.c_str(), row.side.c_str(),
                 step_cell(r, 0, "max_age_ms", 0).c_str(),
                 vnc ? "-" : step_cell(r, 0, "target_within_20pct_s", 1).c_str(),
                 step_cell(r, 1, "max_age_ms", 0).c_str(),
                 vnc ? "-" : step_cell(r, 1, "target_within_20pct_s", 1).c_str());
  }
  // Over time: each second's link rate, target (the agent's for the custom
  // video; aiortc's REMB estimate for the track), what arrived, pictures
  // shown and the oldest picture's age.
  for (const Row& row : rows()) {
    if (row.profile != "step") continue;
    const json::value* t = row.report.if_contains("timeline");
    if (t == nullptr || !t->is_object()) continue;
    std::fprintf(out, "\nstep, %s, %s, per second:\n", row.scene.c_str(), row.side.c_str());
    for (const char* key : {"link_kbit", "target_kbit", "kbit", "pictures", "max_age_ms"}) {
      const json::value* series = t->as_object().if_contains(key);
      if (series == nullptr || !series->is_array()) continue;
      std::fprintf(out, "  %-11s", key);
      for (const auto& v : series->as_array()) {
        std::fprintf(out, " %6s", v.is_number() ? cell(v.to_number<double>()).c_str() : "-");
      }
      std::fprintf(out, "\n");
    }
  }
}

void BM_ShapedLink(benchmark::State& state) {
  static const char* const kScenes[] = {"static", "typing", "scrolling"};
  const std::string scene = kScenes[state.range(0)];
  state.SetLabel(scene);
  if (geteuid() != 0) {
    state.SkipWithError("needs root: the link is made of network namespaces");
    return;
  }
  std::vector<const Profile*> profiles;
  for (const auto& name : env_list("SHAPED_PROFILES", {})) {
    for (const auto& p : all_profiles()) {
      if (p.name == name) profiles.push_back(&p);
    }
  }
  if (profiles.empty()) {
    for (const auto& p : all_profiles()) profiles.push_back(&p);
  }
  const auto sides = env_list("SHAPED_SIDES", {"vdc", "h264", "vnc"});
  const double seconds = std::max(5.0, env_number("SHAPED_SECONDS", 20));
  const double warmup = std::max(0.0, env_number("SHAPED_WARMUP", 5));
  const char* screen_env = std::getenv("SHAPED_SCREEN");
  const std::string screen =
      screen_env != nullptr && *screen_env != '\0' ? screen_env : "1920x1080x24";
  const char* json_path = std::getenv("SHAPED_JSON");
  for (auto _ : state) {
    LiveOptions options{.build_dir = product_build(),
                        .scene = scene,
                        .fps = 30,
                        .screen = screen,
                        .operator_script = "shaped_operator.py",
                        .env = {"LIVE_SCENE_PATCH=1"},
                        .own_network = true};
    std::string why;
    auto live = LiveSession::start(options, &why);
    if (!live) {
      state.SkipWithError(("no live session: " + why).c_str());
      return;
    }
    for (const Profile* p : profiles) {
      json::array steps;
      for (const auto& [t, r] : p->steps) steps.push_back(json::array{t, r});
      const json::object profile{{"rate_kbit", p->rate_kbit},
                                 {"loss_pct", p->loss_pct},
                                 {"queue_ms", 200},
                                 {"steps", steps}};
      const double held = p->steps.empty() ? seconds : std::max(seconds, 30.0);
      for (const auto& side : sides) {
        json::object order{{"cmd", side == "vnc" ? "vnc" : "session"},
                           {"codec", side},
                           {"profile", profile},
                           {"warmup", warmup},
                           {"seconds", held},
                           {"screen", screen}};
        auto report = live->session(order, {}, &why);
        if (!report) {
          std::fprintf(stderr, "  %s %s %s: %s\n", scene.c_str(), p->name.c_str(), side.c_str(),
                       why.c_str());
          json::object failed{{"error", why}};
          rows().push_back({scene, p->name, side, failed, -1});
          continue;
        }
        double load[3] = {0, 0, 0};
        if (getloadavg(load, 3) < 1) load[0] = -1;
        std::fprintf(
            stderr,
            "  %-9s %-9s %-4s p50 %s ms p95 %s ms, %s pictures/s, max age %s ms, %s "
            "kbit/s, load %.1f\n",
            scene.c_str(), p->name.c_str(), side.c_str(),
            cell(number(*report, {"latency", "p50_ms"})).c_str(),
            cell(number(*report, {"latency", "p95_ms"})).c_str(),
            cell(number(*report, {side == "vnc" ? "updates_per_s" : "pictures_per_s"}), 1).c_str(),
            cell(number(*report, {"max_age_ms"})).c_str(),
            cell(number(*report, {"kbit_per_s"})).c_str(), load[0]);
        if (json_path != nullptr && *json_path != '\0') {
          json::object line = *report;
          line["scene"] = scene;
          line["profile"] = p->name;
          line["side"] = side;
          line["load"] = load[0];
          std::ofstream(json_path, std::ios::app) << json::serialize(line) << "\n";
        }
        if (p->name == "1M" && side == "vdc") {
          state.counters["vdc_1M_p95_ms"] = number(*report, {"latency", "p95_ms"});
        }
        if (p->name == "1M" && side == "vnc") {
          state.counters["vnc_1M_p95_ms"] = number(*report, {"latency", "p95_ms"});
        }
        rows().push_back({scene, p->name, side, std::move(*report), load[0]});
      }
    }
  }
}
BENCHMARK(BM_ShapedLink)->DenseRange(0, 2)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // Interrupted, it ends its set-ups at once: no namespace, queue or
  // process of theirs outlives it.
  LiveSession::end_with_signals();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  print_table(stdout);
  return 0;
}
