// The system-audio stream end to end: a fixture capture stream, 20 ms Opus
// frames behind their AUDC header on "pelm-audio" to an operator-side peer in
// this process, decoded there with libopus.
#include <gtest/gtest.h>
#include <opus/opus.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <memory>

#include "linux-host/facilities/pulseaudio/capture_backend.hpp"
#include "linux-host/test_doubles/fixture_audio.hpp"
#include "pelm-agent/src/audio_stream/audio_stream.hpp"
#include "pelm-agent/tests/media/loopback.hpp"
#include "pelm-platform/tests/log_lines.hpp"

namespace {

using namespace std::chrono_literals;
using pelm_agent::audio_stream::VdcAudioStream;
namespace la = linux_host::audio;

struct Audc {
  std::uint32_t sequence = 0;
  std::uint32_t rate = 0;
  std::uint16_t channels = 0;
  std::uint32_t samples = 0;
  std::uint64_t timestamp = 0;
  std::vector<std::uint8_t> payload;
};

std::uint64_t le(const std::vector<std::uint8_t>& b, std::size_t at, int n) {
  std::uint64_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = (v << 8) | b[at + static_cast<std::size_t>(i)];
  return v;
}

Audc parse(const std::vector<std::uint8_t>& m) {
  EXPECT_GE(m.size(), 36u);
  EXPECT_EQ(std::memcmp(m.data(), "AUDC", 4), 0);
  EXPECT_EQ(le(m, 4, 2), 1u);
  EXPECT_EQ(le(m, 6, 2), 36u);
  EXPECT_EQ(le(m, 18, 2), 0u);
  Audc a;
  a.sequence = static_cast<std::uint32_t>(le(m, 8, 4));
  a.rate = static_cast<std::uint32_t>(le(m, 12, 4));
  a.channels = static_cast<std::uint16_t>(le(m, 16, 2));
  a.samples = static_cast<std::uint32_t>(le(m, 20, 4));
  a.timestamp = le(m, 24, 8);
  const auto length = le(m, 32, 4);
  EXPECT_EQ(length, m.size() - 36);
  EXPECT_LE(length, 4000u);
  a.payload.assign(m.begin() + 36, m.end());
  return a;
}

class AudioStream : public ::testing::Test {
 protected:
  void SetUp() override { pelm_test::LogLines::get().clear(); }
  void use(la::FixtureBackend::Script script) {
    la::set_backend_factory_for_tests(
        [script] { return std::make_unique<la::FixtureBackend>(script); });
  }
  void TearDown() override { la::set_backend_factory_for_tests(nullptr); }

  // Packets by sequence number.
  std::map<std::uint32_t, Audc> receive(pelm_test::media::LoopbackPeers& peers, std::size_t n) {
    std::map<std::uint32_t, Audc> got;
    EXPECT_TRUE(peers.pump(
        [&] {
          for (const auto& m : peers.op.messages) {
            if (m.label != "pelm-audio") continue;
            EXPECT_TRUE(m.binary);
            Audc a = parse(m.bytes);
            got[a.sequence] = std::move(a);
          }
          peers.op.messages.clear();
          return got.size() >= n;
        },
        30s));
    return got;
  }
};

TEST_F(AudioStream, StereoToneArrivesAsOpusFramesTwentyMillisecondsApart) {
  la::FixtureBackend::Script script;
  script.frames_per_buffer = 512;  // not a multiple of the 960-frame frame
  use(script);
  pelm_test::media::LoopbackPeers peers;
  ASSERT_TRUE(peers.connect({pelm_test::media::kAudio}));
  auto stream = VdcAudioStream::start(peers.agent.channels["pelm-audio"], "attempt-audio-1");
  const auto got = receive(peers, 12);
  stream.reset();
  ASSERT_GE(got.size(), 12u);
  EXPECT_EQ(got.begin()->first, 0u) << "numbered from 0";
  int err = 0;
  OpusDecoder* dec = opus_decoder_create(48000, 2, &err);
  ASSERT_EQ(err, OPUS_OK);
  std::optional<std::uint64_t> previous;
  double energy = 0;
  std::uint32_t expect_seq = 0;
  for (const auto& [seq, a] : got) {
    if (seq >= 12) break;
    EXPECT_EQ(seq, expect_seq++) << "no gaps while the channel keeps up";
    EXPECT_EQ(a.rate, 48000u);
    EXPECT_EQ(a.channels, 2u);
    EXPECT_EQ(a.samples, 960u);
    if (previous) {
      EXPECT_EQ(a.timestamp, *previous + 20000);
    }
    previous = a.timestamp;
    std::vector<opus_int16> pcm(960 * 2);
    const int n = opus_decode(dec, a.payload.data(), static_cast<opus_int32>(a.payload.size()),
                              pcm.data(), 960, 0);
    ASSERT_EQ(n, 960);
    if (seq >= 3) {
      for (int i = 0; i < 960; ++i) energy += std::abs(pcm[static_cast<std::size_t>(i) * 2]);
    }
  }
  opus_decoder_destroy(dec);
  EXPECT_GT(energy / (960.0 * 9), 2000.0) << "the tone (amplitude 0.5) is audible";
}

TEST_F(AudioStream, MonoAt44100IsResampledAndSentAsOneChannel) {
  la::FixtureBackend::Script script;
  script.format = la::StreamFormat{true, 44100.0, 1, 16, la::SampleKind::SignedInteger};
  script.frames_per_buffer = 441;
  use(script);
  pelm_test::media::LoopbackPeers peers;
  ASSERT_TRUE(peers.connect({pelm_test::media::kAudio}));
  auto stream = VdcAudioStream::start(peers.agent.channels["pelm-audio"], "attempt-audio-2");
  const auto got = receive(peers, 4);
  stream.reset();
  for (const auto& [seq, a] : got) {
    EXPECT_EQ(a.channels, 1u);
    EXPECT_EQ(opus_packet_get_nb_channels(a.payload.data()), 1);
    EXPECT_EQ(opus_packet_get_samples_per_frame(a.payload.data(), 48000), 960);
  }
  EXPECT_TRUE(pelm_test::LogLines::get().has("system audio opus encoder created"));
}

TEST_F(AudioStream, TheThreadEndsWhenTheCaptureEndsOrCannotOpen) {
  auto& log = pelm_test::LogLines::get();
  log.clear();
  la::FixtureBackend::Script ends;
  ends.buffers = 10;
  ends.paced = false;
  ends.gate = std::make_shared<std::atomic<bool>>(false);
  use(ends);
  pelm_test::media::LoopbackPeers peers;
  ASSERT_TRUE(peers.connect({pelm_test::media::kAudio}));
  auto stream = VdcAudioStream::start(peers.agent.channels["pelm-audio"], "attempt-audio-3");
  // The stream flows, and ends, once the start has been seen to succeed.
  for (int i = 0; i < 1000 && !log.has("system audio recording started"); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  ends.gate->store(true);
  for (int i = 0; i < 500 && !stream->finished(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(stream->finished());
  EXPECT_TRUE(log.has("system audio recording started"));
  EXPECT_TRUE(log.has("system audio recording wait failed") ||
              log.has("system audio recording read failed"));
  EXPECT_TRUE(log.has("system audio capture stopped"));
  stream.reset();

  la::FixtureBackend::Script refused;
  refused.start_error = "PulseAudio: Connection refused";
  use(refused);
  stream = VdcAudioStream::start(peers.agent.channels["pelm-audio"], "attempt-audio-4");
  for (int i = 0; i < 500 && !stream->finished(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(stream->finished());
  EXPECT_TRUE(log.has("system audio recording backend is unavailable on this platform"));
}

TEST_F(AudioStream, StoppingDuringALongStartDoesNotWaitForIt) {
  la::FixtureBackend::Script never;
  never.never_start = true;
  use(never);
  pelm_test::media::LoopbackPeers peers;
  ASSERT_TRUE(peers.connect({pelm_test::media::kAudio}));
  auto stream = VdcAudioStream::start(peers.agent.channels["pelm-audio"], "attempt-audio-5");
  std::this_thread::sleep_for(100ms);
  const auto t0 = std::chrono::steady_clock::now();
  stream.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s) << "the stop flag cancels the start";
}

TEST(AudcHeader, Layout) {
  const auto h = pelm_agent::audio_stream::audc_header(7, 2, 0x0102030405060708ULL, 99);
  ASSERT_EQ(h.size(), 36u);
  const std::vector<std::uint8_t> want = {'A',  'U',  'D', 'C', 1, 0, 36, 0, 7,    0, 0, 0,
                                          0x80, 0xbb, 0,   0,   2, 0, 0,  0, 0xc0, 3, 0, 0,
                                          8,    7,    6,   5,   4, 3, 2,  1, 99,   0, 0, 0};
  EXPECT_EQ(h, want);
}

}  // namespace
