#include "pelm-agent/src/audio_stream/audio_stream.hpp"

#include <cstring>
#include <optional>
#include <stdexcept>

#include "native/src/webrtc/pelm_webrtc.h"
#include "pelm-agent/src/video_stream/thread_name.hpp"
#include "pelm-base/src/log/log.hpp"
#include "pelm-media/src/audio/convert.hpp"
#include "pelm-media/src/audio/opus.hpp"
#include "pelm-media/src/audio/sck.hpp"

namespace pelm_agent::audio_stream {

namespace {

constexpr std::string_view kTarget = "pelm_agent::audio_stream";
using pelm_base::log::display;
namespace media = pelm_media::audio;

void put_le(std::vector<std::uint8_t>& out, std::size_t at, std::uint64_t v, int n) {
  for (int i = 0; i < n; ++i)
    out[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
}

struct Loop {
  std::string ac;
  std::string driver;
  pelm_webrtc::DataChannel channel;
  const std::atomic<bool>& stop;

  std::optional<media::OpusEncoder> encoder;
  bool unsupported_logged = false;
  std::uint32_t sequence = 0;
  std::optional<std::pair<std::uint32_t, std::uint16_t>> format;  // rate, channels
  std::vector<std::int16_t> accumulation = std::vector<std::int16_t>(kFrameSamples * 2);
  std::uint32_t accumulated = 0;
  std::optional<std::uint64_t> current_ts;
  std::optional<std::uint64_t> next_ts;
  std::vector<std::uint8_t> opus_out = std::vector<std::uint8_t>(kMaxOpusPacket);
  std::vector<std::uint8_t> packet = std::vector<std::uint8_t>(kHeaderSize + kMaxOpusPacket);
  std::vector<std::int16_t> resampled;

  void reset_accumulation() {
    accumulated = 0;
    current_ts.reset();
    next_ts.reset();
  }

  void send(std::size_t n, std::uint16_t channels) {
    const std::vector<std::uint8_t> header =
        audc_header(sequence, channels, *current_ts, static_cast<std::uint32_t>(n));
    ++sequence;
    std::memcpy(packet.data(), header.data(), kHeaderSize);
    std::memcpy(packet.data() + kHeaderSize, opus_out.data(), n);
    if (channel.state() != 1) return;  // not open: dropped silently
    const std::uint64_t buffered = channel.buffered_amount();
    if (buffered > kBackpressureBytes) {
      PELM_DEBUG(kTarget, "system audio packet dropped (DC over backpressure cap)", {"ac", ac},
                 {"buffered", buffered});
      return;
    }
    auto sent = channel.send(std::span(packet).first(kHeaderSize + n), true);
    if (!sent)
      PELM_INFO(kTarget, "pelm-audio send failed", {"ac", ac}, {"error", display(sent.error())});
  }

  void complete_frame(std::uint16_t channels) {
    if (!encoder || encoder->channels() != channels) {
      auto created = media::OpusEncoder::create(48000, channels);
      if (created) {
        encoder.emplace(std::move(*created));
        unsupported_logged = false;
        PELM_INFO(kTarget, "system audio opus encoder created", {"ac", ac}, {"sample_rate", 48000u},
                  {"channels", channels});
      } else {
        encoder.reset();
        if (!unsupported_logged) {
          PELM_INFO(kTarget, "system audio opus unsupported input format", {"ac", ac},
                    {"error", display(created.error())}, {"channels", channels});
          unsupported_logged = true;
        }
      }
    }
    if (encoder) {
      auto n = encoder->encode(std::span(accumulation).first(kFrameSamples * channels),
                               kFrameSamples, opus_out);
      if (!n) {
        PELM_INFO(kTarget, "system audio opus encode failed", {"ac", ac},
                  {"error", display(n.error())});
      } else if (*n > 0) {
        send(*n, channels);
      }
    }
    const std::uint64_t ts = *current_ts;
    accumulated = 0;
    current_ts.reset();
    next_ts = ts + 20000;
  }

  void feed(const media::CapturedAudio& block) {
    if (block.bits_per_sample != 16 || block.channels == 0 || block.sample_rate == 0 ||
        block.frames == 0) {
      PELM_INFO(kTarget, "system audio capture backend frames ignored", {"ac", ac},
                {"sample_rate", block.sample_rate}, {"channels", block.channels},
                {"bits", block.bits_per_sample}, {"frames", block.frames});
      return;
    }
    const std::size_t expected = static_cast<std::size_t>(block.channels) * block.frames * 2;
    if (block.bytes.size() != expected) {
      PELM_INFO(kTarget, "system audio capture backend payload ignored", {"ac", ac},
                {"bytes", block.bytes.size()}, {"expected", expected});
      return;
    }
    const auto this_format = std::make_pair(block.sample_rate, block.channels);
    if (format && *format != this_format) {
      encoder.reset();
      reset_accumulation();
    }
    format = this_format;
    const std::uint16_t channels = block.channels;
    std::vector<std::int16_t> samples(static_cast<std::size_t>(block.frames) * channels);
    for (std::size_t i = 0; i < samples.size(); ++i) {
      samples[i] = static_cast<std::int16_t>(block.bytes[2 * i] | (block.bytes[2 * i + 1] << 8));
    }
    const std::int16_t* data = samples.data();
    std::size_t frames = block.frames;
    if (block.sample_rate != 48000) {
      resampled.clear();
      frames = media::resample_pcm16(samples, block.frames, channels, block.sample_rate, 48000,
                                     resampled);
      if (frames == 0) return;
      data = resampled.data();
    }
    for (std::size_t offset = 0; offset < frames;) {
      if (stop.load()) return;
      if (accumulated == 0) {
        if (next_ts) {
          current_ts = next_ts;
        } else {
          const std::uint64_t base = block.timestamp_us != 0
                                         ? block.timestamp_us
                                         : static_cast<std::uint64_t>(pelm_steady_micros());
          current_ts = base + offset * 1000000 / 48000;
        }
      }
      const std::size_t take = std::min<std::size_t>(kFrameSamples - accumulated, frames - offset);
      std::memcpy(accumulation.data() + static_cast<std::size_t>(accumulated) * channels,
                  data + offset * channels, take * channels * sizeof(std::int16_t));
      accumulated += static_cast<std::uint32_t>(take);
      offset += take;
      if (accumulated == kFrameSamples) complete_frame(channels);
    }
  }
};

void audio_thread(pelm_webrtc::DataChannel channel, std::string ac,
                  std::shared_ptr<std::atomic<bool>> stop,
                  std::shared_ptr<std::atomic<bool>> finished, std::string thread_name) {
  video_stream::name_current_thread(thread_name);
  struct Finished {
    std::shared_ptr<std::atomic<bool>> f;
    ~Finished() { f->store(true); }
  } mark{finished};
  auto source = media::sck::SckRecordingSource::open(*stop);
  if (!source) {
    PELM_INFO(kTarget, "system audio recording backend is unavailable on this platform",
              {"ac", ac});
    return;
  }
  const auto format = source->format();
  const std::string driver = source->backend_name();
  PELM_INFO(kTarget, "system audio recording started", {"ac", ac}, {"driver", driver},
            {"device", source->device_name()}, {"sample_rate", format.sample_rate},
            {"channels", format.channels});
  Loop loop{ac, driver, std::move(channel), *stop};
  std::vector<media::CapturedAudio> blocks;
  media::recording::RecordedPacket packet;
  while (!stop->load()) {
    if (!source->wait()) {
      PELM_INFO(kTarget, "system audio recording wait failed", {"ac", ac}, {"driver", driver});
      break;
    }
    blocks.clear();
    auto r = media::recording::RecordResult::Nothing;
    for (;;) {
      r = source->record(packet);
      if (r != media::recording::RecordResult::Data) break;
      media::convert::append_packet_frames(packet, blocks);
    }
    if (r == media::recording::RecordResult::Ended) {
      PELM_INFO(kTarget, "system audio recording read failed", {"ac", ac}, {"driver", driver});
      break;
    }
    for (const auto& block : blocks) {
      if (stop->load()) break;
      loop.feed(block);
    }
  }
  PELM_INFO(kTarget, "system audio capture stopped", {"ac", ac});
  loop.encoder.reset();
  source.reset();
}

}  // namespace

std::vector<std::uint8_t> audc_header(std::uint32_t sequence, std::uint16_t channels,
                                      std::uint64_t timestamp_us, std::uint32_t payload_length) {
  std::vector<std::uint8_t> h(kHeaderSize, 0);
  std::memcpy(h.data(), "AUDC", 4);
  put_le(h, 4, 1, 2);
  put_le(h, 6, kHeaderSize, 2);
  put_le(h, 8, sequence, 4);
  put_le(h, 12, 48000, 4);
  put_le(h, 16, channels, 2);
  put_le(h, 18, 0, 2);
  put_le(h, 20, kFrameSamples, 4);
  put_le(h, 24, timestamp_us, 8);
  put_le(h, 32, payload_length, 4);
  return h;
}

std::unique_ptr<VdcAudioStream> VdcAudioStream::start(pelm_webrtc::DataChannel channel,
                                                      std::string attempt_id) {
  std::unique_ptr<VdcAudioStream> s(new VdcAudioStream());
  s->stop_ = std::make_shared<std::atomic<bool>>(false);
  s->finished_ = std::make_shared<std::atomic<bool>>(false);
  std::string name = video_stream::media_thread_name("pelm-vdc-aud-", attempt_id);
  try {
    s->thread_ = std::thread(audio_thread, std::move(channel), std::move(attempt_id), s->stop_,
                             s->finished_, std::move(name));
  } catch (const std::system_error&) {
    throw std::runtime_error("spawn pelm-vdc-aud thread");
  }
  return s;
}

VdcAudioStream::~VdcAudioStream() {
  stop_->store(true);
  if (thread_.joinable()) thread_.join();
}

}  // namespace pelm_agent::audio_stream
