// AV1 encode time and size per frame at the custom-video stream's real-time
// settings (start target 2 Mbit/s, speed 9, screen content, CBR), for three
// kinds of screen content at 1080p and 1440p, and the A1DC packetizer's
// throughput over real encoded frames.
//
//   pelm_media_bench                          # every row
//   taskset -c 0,1 pelm_media_bench --benchmark_filter='cpus:2'
//   pelm_media_bench --y4m clip.y4m --y4m-only # a real clip, beside aomenc
//
// Rows are named av1_encode/<scene>/<width>x<height>/cpus:<n> ("all": this
// machine's CPU count), and y4m:<file name> for a clip.
// The layout (threads, tiles) follows the encoder's table from the CPU count
// given as the benchmark's "cpus" argument (0: the machine's online CPUs).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "pelm-core/src/a1dc/packetizer.hpp"
#include "pelm-media/src/encode/av1_encoder.hpp"
#include "pelm-media/tests/support/screen_frames.hpp"

namespace {

using pelm_core::a1dc::packetizer::Packetizer;
using pelm_media::encode::Av1Encoder;
using pelm_media::encode::EncodedFrame;
using pelm_test::media::I420Frame;
using pelm_test::media::SceneKind;
using pelm_test::media::ScreenScene;

constexpr std::uint32_t kStartTargetBps = 2'000'000;
constexpr std::uint64_t kFrameIntervalUs = 33'333;

struct Size {
  std::uint32_t w, h;
};
constexpr Size kSizes[] = {{1920, 1080}, {2560, 1440}};

// A source of encoder input pictures: a synthetic scene, or the frames of a
// Y4M clip (8-bit 4:2:0), read in turn and started again at its end.
class Clip {
 public:
  virtual ~Clip() = default;
  virtual std::uint32_t width() const = 0;
  virtual std::uint32_t height() const = 0;
  // Frame `index` (0, 1, ...); nullptr when the clip cannot be read.
  virtual const I420Frame* frame(int index) = 0;
};

class SceneClip final : public Clip {
 public:
  SceneClip(SceneKind kind, Size s) : size_(s), scene_(kind, s.w, s.h) {}
  std::uint32_t width() const override { return size_.w; }
  std::uint32_t height() const override { return size_.h; }
  const I420Frame* frame(int index) override { return &scene_.frame(index); }

 private:
  Size size_;
  ScreenScene scene_;
};

class Y4mClip final : public Clip {
 public:
  // Reads the stream header; the error text is set when the file is not a
  // clip this benchmark can use.
  explicit Y4mClip(const std::string& path) : in_(path, std::ios::binary) {
    std::string header;
    if (!in_ || !std::getline(in_, header) || header.rfind("YUV4MPEG2 ", 0) != 0) {
      error_ = "not a Y4M file: " + path;
      return;
    }
    std::istringstream fields(header.substr(10));
    std::string field;
    while (fields >> field) {
      if (field[0] == 'W') frame_.width = static_cast<std::uint32_t>(std::stoul(field.substr(1)));
      if (field[0] == 'H') frame_.height = static_cast<std::uint32_t>(std::stoul(field.substr(1)));
      if (field[0] == 'C' && field.rfind("C420", 0) != 0) {
        error_ = "only 8-bit 4:2:0 Y4M clips are supported, not " + field;
      }
    }
    if (frame_.width == 0 || frame_.height == 0) error_ = "Y4M header without a size: " + path;
    first_ = in_.tellg();
  }
  const std::string& error() const { return error_; }
  std::uint32_t width() const override { return frame_.width; }
  std::uint32_t height() const override { return frame_.height; }

  const I420Frame* frame(int) override {
    if (!error_.empty()) return nullptr;
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (read_next()) return &frame_;
      in_.clear();
      in_.seekg(first_);
    }
    return nullptr;
  }

 private:
  bool read_next() {
    std::string marker;
    if (!std::getline(in_, marker) || marker.rfind("FRAME", 0) != 0) return false;
    const std::size_t luma = std::size_t(frame_.width) * frame_.height;
    const std::size_t chroma = std::size_t(frame_.chroma_width()) * frame_.chroma_height();
    frame_.y.resize(luma);
    frame_.u.resize(chroma);
    frame_.v.resize(chroma);
    for (auto* plane : {&frame_.y, &frame_.u, &frame_.v}) {
      in_.read(reinterpret_cast<char*>(plane->data()), std::streamsize(plane->size()));
    }
    return bool(in_);
  }

  std::ifstream in_;
  std::streampos first_{};
  I420Frame frame_;
  std::string error_;
};

bool encode_clip(Av1Encoder& enc, Clip& clip, int index, std::uint64_t t, EncodedFrame* out) {
  const std::uint32_t w = clip.width(), h = clip.height();
  const I420Frame* f = clip.frame(index);
  if (f == nullptr || !enc.prepare_image(w, h) || !enc.ensure_configured(w, h)) return false;
  pelm_test::media::copy_into(*f, enc.planes());
  auto e = enc.encode_prepared_timed(w, h, t);
  if (!e) return false;
  if (out) *out = std::move(*e);
  return true;
}

// One row: the clip's frames at the stream's settings with the encoder
// layout for `cpus` CPUs (0: the machine's).
void run_encode(benchmark::State& state, Clip& clip, int cpus) {
  Av1Encoder enc(kStartTargetBps);
  if (cpus > 0) enc.set_cpu_count_for_tests(cpus);
  std::uint64_t t = 1'000'000;
  int index = 0;
  // The key frame and the rate control's first steps are not the steady state.
  for (int i = 0; i < 10; ++i, t += kFrameIntervalUs) {
    if (!encode_clip(enc, clip, index++, t, nullptr)) {
      state.SkipWithError("encode failed");
      return;
    }
  }
  std::uint64_t bytes = 0, frames = 0;
  const std::uint32_t w = clip.width(), h = clip.height();
  for (auto _ : state) {
    state.PauseTiming();
    const I420Frame* input = clip.frame(index++);
    if (input == nullptr || !enc.prepare_image(w, h) || !enc.ensure_configured(w, h)) {
      state.SkipWithError("configure failed");
      break;
    }
    pelm_test::media::copy_into(*input, enc.planes());
    state.ResumeTiming();
    auto f = enc.encode_prepared_timed(w, h, t);
    if (!f) {
      state.SkipWithError("encode failed");
      break;
    }
    t += kFrameIntervalUs;
    bytes += f->data.size();
    ++frames;
  }
  if (frames == 0) return;
  state.counters["bytes_per_frame"] = double(bytes) / double(frames);
  state.counters["fps"] = benchmark::Counter(double(frames), benchmark::Counter::kIsRate);
  state.counters["threads"] = enc.layout().threads;
}

std::string row_name(const std::string& clip, std::uint32_t w, std::uint32_t h, int cpus) {
  return "av1_encode/" + clip + "/" + std::to_string(w) + "x" + std::to_string(h) +
         "/cpus:" + (cpus > 0 ? std::to_string(cpus) : std::string("all"));
}

void register_scenes() {
  for (int cpus : {0, 2}) {
    for (const Size size : kSizes) {
      for (SceneKind kind :
           {SceneKind::StillDesktop, SceneKind::ScrollingText, SceneKind::FullMotion}) {
        benchmark::RegisterBenchmark(
            row_name(pelm_test::media::scene_name(kind), size.w, size.h, cpus).c_str(),
            [kind, size, cpus](benchmark::State& state) {
              SceneClip clip(kind, size);
              run_encode(state, clip, cpus);
            })
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime()
            ->MinTime(3.0);
      }
    }
  }
}

// Rows for a Y4M clip; false (with a message) when it cannot be read.
bool register_y4m(const std::string& path) {
  auto probe = std::make_shared<Y4mClip>(path);
  if (!probe->error().empty()) {
    std::fprintf(stderr, "pelm_media_bench: %s\n", probe->error().c_str());
    return false;
  }
  const std::string name = "y4m:" + std::filesystem::path(path).stem().string();
  for (int cpus : {0, 2}) {
    benchmark::RegisterBenchmark(row_name(name, probe->width(), probe->height(), cpus).c_str(),
                                 [path, cpus](benchmark::State& state) {
                                   Y4mClip clip(path);
                                   run_encode(state, clip, cpus);
                                 })
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->MinTime(3.0);
  }
  return true;
}

// Real 1080p frames: a key frame of the still desktop and 60 frames of
// full-screen motion at a high target, the largest frames the stream makes.
const std::vector<EncodedFrame>& sample_frames() {
  static const std::vector<EncodedFrame> frames = [] {
    std::vector<EncodedFrame> out;
    const Size s{1920, 1080};
    SceneClip still(SceneKind::StillDesktop, s);
    Av1Encoder key_enc(12'000'000);
    EncodedFrame f;
    if (encode_clip(key_enc, still, 0, 1'000'000, &f)) out.push_back(f);
    SceneClip motion(SceneKind::FullMotion, s);
    Av1Encoder enc(12'000'000);
    std::uint64_t t = 1'000'000;
    for (int i = 0; i < 60; ++i, t += kFrameIntervalUs) {
      if (encode_clip(enc, motion, i, t, &f)) out.push_back(f);
    }
    return out;
  }();
  return frames;
}

// arg: max message size
void BM_Packetize(benchmark::State& state) {
  const auto& frames = sample_frames();
  Packetizer packetizer(static_cast<std::size_t>(state.range(0)));
  std::uint64_t bytes = 0, packets = 0;
  std::size_t i = 0;
  for (auto _ : state) {
    const EncodedFrame& f = frames[i++ % frames.size()];
    auto r = packetizer.packetize(f);
    if (!r) {
      state.SkipWithError("packetize failed");
      break;
    }
    benchmark::DoNotOptimize(r->data());
    bytes += f.data.size();
    packets += r->size();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  state.counters["messages"] = benchmark::Counter(double(packets), benchmark::Counter::kIsRate);
  std::uint64_t total = 0;
  for (const auto& f : frames) total += f.data.size();
  state.counters["avg_frame_bytes"] = double(total) / double(frames.size());
}
BENCHMARK(BM_Packetize)
    ->Name("a1dc_packetize/motion/1920x1080")
    ->ArgName("max_message")
    ->Arg(131072)
    ->Arg(65536)
    ->Arg(16384)
    ->Arg(1200)
    ->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  // --y4m FILE adds rows for that clip (may be given more than once); the
  // synthetic scenes run unless --y4m-only is given too.
  std::vector<char*> rest;
  std::vector<std::string> clips;
  bool only = false;
  for (int i = 0; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--y4m" && i + 1 < argc) {
      clips.emplace_back(argv[++i]);
    } else if (arg.rfind("--y4m=", 0) == 0) {
      clips.emplace_back(arg.substr(6));
    } else if (arg == "--y4m-only") {
      only = true;
    } else {
      rest.push_back(argv[i]);
    }
  }
  if (!only) register_scenes();
  for (const auto& clip : clips) {
    if (!register_y4m(clip)) return 2;
  }
  // What an aomenc run needs to match these rows.
  benchmark::AddCustomContext("encoder",
                              "libaom realtime, speed 9, screen content, CBR, start 2000 kbit/s, "
                              "30 fps, key frames on demand only");
  int count = int(rest.size());
  rest.push_back(nullptr);
  benchmark::Initialize(&count, rest.data());
  if (benchmark::ReportUnrecognizedArguments(count, rest.data())) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
