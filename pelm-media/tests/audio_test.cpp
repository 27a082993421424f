// System audio on the media side: packets cut into 20 ms blocks of 16-bit
// PCM, linear resampling, the Opus encoder, and the native capture core (its
// start, conversion of delivered layouts, bounded queue and end) over fixture
// streams and, when the daemon is installed, a private PulseAudio server.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <opus/opus.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "linux-host/facilities/pulseaudio/capture_backend.hpp"
#include "linux-host/test_doubles/fixture_audio.hpp"
#include "pelm-base/tests/support/skip_or_fail.hpp"
#include "pelm-media/src/audio/convert.hpp"
#include "pelm-media/src/audio/native_sck_audio.h"
#include "pelm-media/src/audio/opus.hpp"
#include "pelm-media/src/audio/sck.hpp"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using pelm_media::audio::CapturedAudio;
using pelm_media::audio::OpusEncoder;
using pelm_media::audio::resample_pcm16;
using pelm_media::audio::convert::append_packet_frames;
using pelm_media::audio::recording::RecordedPacket;
using pelm_media::audio::recording::SampleFormat;
namespace la = linux_host::audio;

RecordedPacket float_packet(std::uint32_t rate, std::uint16_t channels, std::uint32_t frames,
                            std::uint64_t ts, float value = 0.25f) {
  RecordedPacket p;
  p.sample_rate = rate;
  p.channels = channels;
  p.frames = frames;
  p.timestamp_us = ts;
  p.bits_per_sample = 32;
  p.bytes_per_frame = static_cast<std::uint16_t>(channels * 4);
  p.format = SampleFormat::F32;
  p.bytes.resize(static_cast<std::size_t>(frames) * p.bytes_per_frame);
  for (std::size_t i = 0; i < static_cast<std::size_t>(frames) * channels; ++i) {
    const float v = (i % channels == 0) ? value : -value;
    std::memcpy(p.bytes.data() + i * 4, &v, 4);
  }
  return p;
}

std::int16_t sample(const CapturedAudio& a, std::size_t frame, std::size_t channel) {
  const std::size_t o = (frame * a.channels + channel) * 2;
  return static_cast<std::int16_t>(a.bytes[o] | (a.bytes[o + 1] << 8));
}

TEST(AudioConvert, PacketsBecomeTwentyMillisecondBlocks) {
  std::vector<CapturedAudio> out;
  ASSERT_TRUE(append_packet_frames(float_packet(44100, 2, 882, 1000000), out));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].frames, 882u);
  EXPECT_EQ(out[0].sample_rate, 44100u);
  EXPECT_EQ(out[0].timestamp_us, 1000000u);

  out.clear();
  ASSERT_TRUE(append_packet_frames(float_packet(48000, 2, 1024, 5000000), out));
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].frames, 960u);
  EXPECT_EQ(out[1].frames, 64u);
  EXPECT_EQ(out[1].timestamp_us, 5000000u + 960u * 1000000u / 48000u);
  EXPECT_EQ(sample(out[0], 0, 0), 8192) << "0.25 x 32767, rounded";
  EXPECT_EQ(sample(out[0], 0, 1), -8192);

  out.clear();
  ASSERT_TRUE(append_packet_frames(float_packet(48000, 2, 960, 0), out));
  EXPECT_EQ(out[0].timestamp_us, 0u) << "an unknown time stays unknown";
}

TEST(AudioConvert, SampleFormatsAndChannelLayouts) {
  // Six channels keep the first two; each format converts to 16 bits.
  struct Row {
    SampleFormat format;
    std::vector<std::uint8_t> first;  // channel 0's bytes
    std::int16_t expected;
  };
  const Row rows[] = {
      {SampleFormat::U8, {0xc0}, static_cast<std::int16_t>((0xc0 - 128) * 256)},
      {SampleFormat::S16, {0x34, 0x12}, 0x1234},
      {SampleFormat::S24, {0x56, 0x34, 0x12}, 0x1234},
      {SampleFormat::S32, {0x78, 0x56, 0x34, 0x12}, 0x1234},
  };
  for (const Row& row : rows) {
    const auto size = static_cast<std::uint16_t>(row.first.size());
    RecordedPacket p;
    p.sample_rate = 48000;
    p.channels = 6;
    p.frames = 2;
    p.format = row.format;
    p.bytes_per_frame = static_cast<std::uint16_t>(6 * size);
    p.bits_per_sample = static_cast<std::uint16_t>(8 * size);
    p.bytes.assign(static_cast<std::size_t>(p.frames) * p.bytes_per_frame, 0);
    for (std::uint32_t f = 0; f < p.frames; ++f) {
      std::memcpy(p.bytes.data() + f * p.bytes_per_frame, row.first.data(), size);
    }
    std::vector<CapturedAudio> out;
    ASSERT_TRUE(append_packet_frames(p, out)) << static_cast<int>(row.format);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].channels, 2u);
    EXPECT_EQ(sample(out[0], 1, 0), row.expected) << static_cast<int>(row.format);
    EXPECT_EQ(sample(out[0], 1, 1),
              static_cast<std::int16_t>(row.format == SampleFormat::U8 ? -128 * 256 : 0));
  }
  // Floats clamp to -1..1.
  std::vector<CapturedAudio> out;
  ASSERT_TRUE(append_packet_frames(float_packet(48000, 1, 1, 0, 3.0f), out));
  EXPECT_EQ(sample(out[0], 0, 0), 32767);
  EXPECT_EQ(out[0].channels, 1u);
}

TEST(AudioConvert, UnusablePacketsAreIgnored) {
  std::vector<CapturedAudio> out;
  RecordedPacket p = float_packet(48000, 2, 10, 0);
  p.sample_rate = 0;
  EXPECT_FALSE(append_packet_frames(p, out));
  p = float_packet(48000, 2, 10, 0);
  p.format = SampleFormat::Unknown;
  EXPECT_FALSE(append_packet_frames(p, out));
  p = float_packet(48000, 2, 10, 0);
  p.bytes_per_frame = 0;
  EXPECT_FALSE(append_packet_frames(p, out));
  p = float_packet(48000, 2, 10, 0);
  p.bytes.pop_back();
  EXPECT_FALSE(append_packet_frames(p, out));
  EXPECT_TRUE(out.empty());
}

TEST(AudioResample, LinearInterpolationToFortyEightKilohertz) {
  std::vector<std::int16_t> in(882 * 2);
  for (std::size_t i = 0; i < 882; ++i) {
    in[i * 2] = static_cast<std::int16_t>(i * 10);
    in[i * 2 + 1] = -static_cast<std::int16_t>(i * 10);
  }
  std::vector<std::int16_t> out;
  EXPECT_EQ(resample_pcm16(in, 882, 2, 44100, 48000, out), 960u);
  ASSERT_EQ(out.size(), 1920u);
  EXPECT_EQ(out[0], 0);
  // Output frame 1 lies at 44100/48000 = 0.91875 of input frame 0..1.
  EXPECT_EQ(out[2], 9);
  EXPECT_EQ(out[3], -9);
  EXPECT_EQ(out[1918], 8810) << "the last frames repeat the last input frame";

  out.clear();
  const std::vector<std::int16_t> one = {100, -100};
  EXPECT_EQ(resample_pcm16(one, 1, 2, 8000, 48000, out), 6u);
  EXPECT_EQ(out, (std::vector<std::int16_t>{100, -100, 100, -100, 100, -100, 100, -100, 100, -100,
                                            100, -100}));
  out.clear();
  EXPECT_EQ(resample_pcm16(one, 1, 0, 8000, 48000, out), 0u);
  EXPECT_EQ(resample_pcm16(one, 1, 2, 0, 48000, out), 0u);
  EXPECT_TRUE(out.empty());
}

TEST(AudioOpus, EncoderSettingsAndErrors) {
  auto bad_rate = OpusEncoder::create(44100, 2);
  ASSERT_FALSE(bad_rate);
  EXPECT_EQ(bad_rate.error().to_string(), "opus invalid param: unsupported sample_rate 44100");
  auto bad_channels = OpusEncoder::create(48000, 3);
  ASSERT_FALSE(bad_channels);
  EXPECT_EQ(bad_channels.error().to_string(), "opus invalid param: unsupported channel count 3");

  auto enc = OpusEncoder::create(48000, 1);
  ASSERT_TRUE(enc) << enc.error().to_string();
  std::vector<std::int16_t> pcm(960);
  for (std::size_t i = 0; i < pcm.size(); ++i) {
    pcm[i] = static_cast<std::int16_t>(8000 * std::sin(2 * M_PI * 440 * i / 48000.0));
  }
  std::vector<std::uint8_t> out(4000);
  auto short_pcm = enc->encode(std::span(pcm).first(959), 960, out);
  ASSERT_FALSE(short_pcm);
  EXPECT_EQ(short_pcm.error().to_string(), "opus invalid param: pcm too short: have 959 need 960");
  auto n = enc->encode(pcm, 960, out);
  ASSERT_TRUE(n);
  EXPECT_GT(*n, 0u);
  // The packet decodes as one 20 ms frame of one channel.
  EXPECT_EQ(opus_packet_get_nb_channels(out.data()), 1);
  EXPECT_EQ(opus_packet_get_samples_per_frame(out.data(), 48000), 960);
}

// -- the native core over fixture streams --------------------------------------

struct Lines {
  std::mutex mu;
  std::vector<std::string> lines;
  static void log(void* ud, const char* line) {
    auto* self = static_cast<Lines*>(ud);
    std::lock_guard lock(self->mu);
    self->lines.emplace_back(line);
  }
  bool has(const std::string& text) {
    std::lock_guard lock(mu);
    for (const auto& l : lines) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }
};

class NativeAudio : public ::testing::Test {
 protected:
  void use(la::FixtureBackend::Script script) {
    la::set_backend_factory_for_tests(
        [script] { return std::make_unique<la::FixtureBackend>(script); });
  }
  void TearDown() override { la::set_backend_factory_for_tests(nullptr); }

  struct Read {
    int result = 0;
    std::vector<float> samples;
    std::uint32_t frames = 0;
    std::int32_t rate = 0;
    std::uint16_t channels = 0;
    std::uint64_t ts = 0;
  };
  static Read read(pelm_sck_audio* a, std::uint32_t max = 4800) {
    Read r;
    r.samples.assign(9600, -7.0f);
    r.result =
        pelm_sck_audio_read(a, r.samples.data(), max, &r.frames, &r.rate, &r.channels, &r.ts);
    r.samples.resize(static_cast<std::size_t>(r.frames) * r.channels);
    return r;
  }
};

TEST_F(NativeAudio, LayoutsBecomeInterleavedFloatsOfAtMostTwoChannels) {
  struct Row {
    const char* name;
    la::StreamFormat format;
    bool planar;
    bool silent;
  };
  const Row rows[] = {
      {"planar stereo float", {true, 48000, 2, 32, la::SampleKind::Float}, true, false},
      {"interleaved stereo s16", {true, 48000, 2, 16, la::SampleKind::SignedInteger}, false, false},
      {"interleaved s32", {true, 44100, 2, 32, la::SampleKind::SignedInteger}, false, false},
      {"six channels", {true, 48000, 6, 32, la::SampleKind::Float}, false, false},
      {"24-bit integers", {true, 48000, 2, 24, la::SampleKind::SignedInteger}, false, true},
  };
  for (const Row& row : rows) {
    la::FixtureBackend::Script script;
    script.format = row.format;
    script.planar = row.planar;
    script.frames_per_buffer = 480;
    script.buffers = 3;
    script.paced = false;
    script.gate = std::make_shared<std::atomic<bool>>(false);
    use(script);
    Lines lines;
    pelm_sck_audio* a = pelm_sck_audio_create(&Lines::log, &lines);
    ASSERT_EQ(pelm_sck_audio_start(a, 5000, nullptr, nullptr), 1) << row.name;
    script.gate->store(true);
    EXPECT_TRUE(lines.has("ScreenCaptureKit system audio opened: sample_rate=48000 channels=2"));
    ASSERT_EQ(pelm_sck_audio_wait(a, 5000), 1);
    Read r;
    for (int i = 0; i < 100 && r.result != 1; ++i) {
      r = read(a);
      if (r.result == 0) std::this_thread::sleep_for(10ms);
    }
    ASSERT_EQ(r.result, 1) << row.name;
    EXPECT_EQ(r.frames, 480u);
    EXPECT_EQ(r.channels, 2u);
    EXPECT_EQ(r.rate, static_cast<std::int32_t>(row.format.sample_rate));
    EXPECT_GT(r.ts, 0u);
    script.format = row.format;
    for (std::uint32_t f = 0; f < 480; f += 37) {
      for (std::uint32_t c = 0; c < 2; ++c) {
        const double want = row.silent ? 0.0 : la::FixtureBackend::tone(script, f, c);
        EXPECT_NEAR(r.samples[f * 2 + c], want, 1e-3) << row.name << " frame " << f;
      }
    }
    pelm_sck_audio_release(a);
  }
}

TEST_F(NativeAudio, TheQueueKeepsTheNewestSixtyFourPackets) {
  la::FixtureBackend::Script script;
  script.frames_per_buffer = 100;
  script.buffers = 70;
  script.paced = false;
  script.stop_error = "";
  script.gate = std::make_shared<std::atomic<bool>>(false);
  use(script);
  Lines lines;
  pelm_sck_audio* a = pelm_sck_audio_create(&Lines::log, &lines);
  ASSERT_EQ(pelm_sck_audio_start(a, 5000, nullptr, nullptr), 1);
  // Released only now: a stream that ended before the start returned would
  // count as a failed start.
  script.gate->store(true);
  // The fixture stops by itself after its 70 buffers, as the system may.
  for (int i = 0; i < 500 && !lines.has("packets=1 "); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(pelm_sck_audio_wait(a, 5000), 1);
  std::this_thread::sleep_for(200ms);
  int packets = 0;
  for (;;) {
    const Read r = read(a);
    if (r.result != 1) {
      EXPECT_EQ(r.result, -1) << "the stopped stream's queue is empty";
      break;
    }
    ++packets;
  }
  EXPECT_EQ(packets, 64);
  EXPECT_EQ(pelm_sck_audio_wait(a, 10), 0) << "stopped and empty";
  pelm_sck_audio_release(a);
  EXPECT_TRUE(
      lines.has("ScreenCaptureKit system audio closed: packets=70 frames=7000 "
                "non_silent_packets=70"));
  EXPECT_TRUE(lines.has("dropped=6"));
}

TEST_F(NativeAudio, AReadTakesAtMostItsMaximumAndDiscardsTheRest) {
  la::FixtureBackend::Script script;
  script.frames_per_buffer = 1024;
  script.buffers = 2;
  script.paced = false;
  script.gate = std::make_shared<std::atomic<bool>>(false);
  use(script);
  pelm_sck_audio* a = pelm_sck_audio_create(nullptr, nullptr);
  ASSERT_EQ(pelm_sck_audio_start(a, 5000, nullptr, nullptr), 1);
  script.gate->store(true);
  auto next = [&](std::uint32_t max) {
    Read r;
    for (int i = 0; i < 500; ++i) {
      if (pelm_sck_audio_wait(a, 5000) != 1) break;
      r = read(a, max);
      if (r.result == 1) break;
    }
    return r;
  };
  Read r;
  r = next(4800);
  EXPECT_EQ(r.frames, 1024u);
  r = next(512);
  EXPECT_EQ(r.result, 1);
  EXPECT_EQ(r.frames, 512u);
  EXPECT_NE(read(a).result, 1) << "the rest of the second packet is gone";
  float f[2];
  EXPECT_EQ(pelm_sck_audio_read(a, nullptr, 1, nullptr, nullptr, nullptr, nullptr), -1);
  EXPECT_EQ(pelm_sck_audio_read(nullptr, f, 1, nullptr, nullptr, nullptr, nullptr), -1);
  pelm_sck_audio_release(a);
}

TEST_F(NativeAudio, StartFailuresCancelAndTimeout) {
  {
    la::FixtureBackend::Script script;
    script.start_error = "PulseAudio: Connection refused";
    use(script);
    Lines lines;
    pelm_sck_audio* a = pelm_sck_audio_create(&Lines::log, &lines);
    EXPECT_EQ(pelm_sck_audio_start(a, 5000, nullptr, nullptr), 0);
    EXPECT_TRUE(
        lines.has("ScreenCaptureKit system audio open failed: PulseAudio: Connection refused"));
    pelm_sck_audio_release(a);
  }
  {
    la::FixtureBackend::Script script;
    script.never_start = true;
    use(script);
    Lines lines;
    std::atomic<bool> cancel{false};
    pelm_sck_audio* a = pelm_sck_audio_create(&Lines::log, &lines);
    std::thread canceller([&] {
      std::this_thread::sleep_for(300ms);
      cancel = true;
    });
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(
        pelm_sck_audio_start(
            a, 60000, [](void* ud) { return static_cast<std::atomic<bool>*>(ud)->load() ? 1 : 0; },
            &cancel),
        0);
    canceller.join();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 20s) << "the cancel ends the start";
    EXPECT_TRUE(
        lines.has("ScreenCaptureKit system audio open failed: start timed out or was "
                  "cancelled"));
    pelm_sck_audio_release(a);
  }
  {
    la::FixtureBackend::Script script;
    script.never_start = true;
    use(script);
    pelm_sck_audio* a = pelm_sck_audio_create(nullptr, nullptr);
    EXPECT_EQ(pelm_sck_audio_start(a, 50, nullptr, nullptr), 0) << "the time limit ends it";
    pelm_sck_audio_release(a);
  }
  EXPECT_EQ(pelm_sck_audio_start(nullptr, 10, nullptr, nullptr), 0);
  EXPECT_EQ(pelm_sck_audio_wait(nullptr, 10), 0);
  pelm_sck_audio_flush(nullptr);
  pelm_sck_audio_stop(nullptr);
  pelm_sck_audio_release(nullptr);
}

TEST_F(NativeAudio, RecordingSourceReadsFloatStereoPackets) {
  la::FixtureBackend::Script script;
  script.frames_per_buffer = 480;
  use(script);
  std::atomic<bool> stop{false};
  auto source = pelm_media::audio::sck::SckRecordingSource::open(stop);
  ASSERT_TRUE(source);
  EXPECT_EQ(source->backend_name(), "screencapturekit");
  EXPECT_EQ(source->format().sample_rate, 48000u);
  ASSERT_TRUE(source->wait());
  RecordedPacket p;
  auto r = pelm_media::audio::recording::RecordResult::Nothing;
  for (int i = 0; i < 100 && r != pelm_media::audio::recording::RecordResult::Data; ++i) {
    r = source->record(p);
    if (r != pelm_media::audio::recording::RecordResult::Data) source->wait();
  }
  ASSERT_EQ(r, pelm_media::audio::recording::RecordResult::Data);
  EXPECT_EQ(p.frames, 480u);
  EXPECT_EQ(p.channels, 2u);
  EXPECT_EQ(p.bytes_per_frame, 8u);
  EXPECT_EQ(p.format, SampleFormat::F32);
  EXPECT_EQ(p.bytes.size(), 480u * 8u);
}

// -- a real PulseAudio server -------------------------------------------------

// A private PulseAudio daemon with a null sink, on a socket of its own.
class PulseServer {
 public:
  static std::optional<PulseServer> start(std::string* why) {
    char tmpl[] = "/tmp/pelm-pulse-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) return std::nullopt;
    PulseServer s;
    s.dir_ = tmpl;
    const std::string socket = s.dir_ + "/native";
    std::vector<std::string> env_strings = {"HOME=" + s.dir_, "PULSE_RUNTIME_PATH=" + s.dir_,
                                            "XDG_RUNTIME_DIR=" + s.dir_, "PATH=/usr/bin:/bin"};
    std::vector<std::string> args = {
        "pulseaudio",
        "-n",
        "--daemonize=no",
        "--exit-idle-time=-1",
        "--disallow-exit",
        "--disable-shm=yes",
        "-L",
        "module-native-protocol-unix socket=" + socket + " auth-anonymous=1",
        "-L",
        "module-null-sink sink_name=pelm_test"};
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env_strings) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const std::string log = s.dir_ + "/log";
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT, 0600);
    const int rc =
        ::posix_spawnp(&s.pid_, "pulseaudio", &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
      *why = "pulseaudio is not installed";
      std::filesystem::remove_all(s.dir_);
      s.dir_.clear();
      return std::nullopt;
    }
    // Long enough for a loaded machine.
    for (int i = 0; i < 1200 && !std::filesystem::exists(socket); ++i) {
      std::this_thread::sleep_for(25ms);
    }
    if (!std::filesystem::exists(socket)) {
      std::ifstream said(log);
      *why = "pulseaudio did not come up in 30 s; its log:\n" +
             std::string((std::istreambuf_iterator<char>(said)), {}).substr(0, 8000);
      return std::nullopt;
    }
    s.server_ = "unix:" + socket;
    return s;
  }
  PulseServer() = default;
  PulseServer(PulseServer&& o) noexcept
      : pid_(std::exchange(o.pid_, -1)), dir_(std::move(o.dir_)), server_(std::move(o.server_)) {
    o.dir_.clear();
  }
  ~PulseServer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  const std::string& server() const { return server_; }

 private:
  pid_t pid_ = -1;
  std::string dir_;
  std::string server_;
};

TEST(PulseAudio, TheMonitorOfTheDefaultSinkDeliversFloatStereo) {
  std::string why;
  auto server = PulseServer::start(&why);
  if (!server) PELM_SKIP_OR_FAIL_UNDER_CI() << why;
  ::setenv("PULSE_SERVER", server->server().c_str(), 1);
  Lines lines;
  pelm_sck_audio* a = pelm_sck_audio_create(&Lines::log, &lines);
  ASSERT_EQ(pelm_sck_audio_start(a, 10000, nullptr, nullptr), 1);
  std::uint64_t frames = 0;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  float buf[9600];
  while (frames < 4800 && std::chrono::steady_clock::now() < deadline) {
    if (pelm_sck_audio_wait(a, 200) == 0) break;
    std::uint32_t n = 0;
    std::int32_t rate = 0;
    std::uint16_t ch = 0;
    std::uint64_t ts = 0;
    while (pelm_sck_audio_read(a, buf, 4800, &n, &rate, &ch, &ts) == 1) {
      EXPECT_EQ(rate, 48000);
      EXPECT_EQ(ch, 2u);
      frames += n;
    }
  }
  EXPECT_GE(frames, 4800u) << "a tenth of a second of the null sink's silence";
  pelm_sck_audio_release(a);
  ::unsetenv("PULSE_SERVER");
}

TEST(PulseAudio, NoServerFailsTheStart) {
  ::setenv("PULSE_SERVER", "unix:/nonexistent/pelm-test/native", 1);
  Lines lines;
  pelm_sck_audio* a = pelm_sck_audio_create(&Lines::log, &lines);
  EXPECT_EQ(pelm_sck_audio_start(a, 5000, nullptr, nullptr), 0);
  EXPECT_TRUE(lines.has("ScreenCaptureKit system audio open failed: PulseAudio: "));
  pelm_sck_audio_release(a);
  ::unsetenv("PULSE_SERVER");
}

}  // namespace
