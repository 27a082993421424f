// System audio of a custom-video session: one thread that records what the
// machine plays, cuts it into 20 ms frames at 48 kHz, encodes them with Opus
// and sends each behind a 36-byte "AUDC" header on "pelm-audio", dropping
// packets instead of queueing them when the channel is congested.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "pelm-webrtc/src/data_channel.hpp"

namespace pelm_agent::audio_stream {

inline constexpr std::size_t kHeaderSize = 36;
inline constexpr std::uint32_t kFrameSamples = 960;  // per channel, 20 ms at 48 kHz
inline constexpr std::size_t kMaxOpusPacket = 4000;
inline constexpr std::uint64_t kBackpressureBytes = 262144;

// The 36-byte header of one audio packet.
std::vector<std::uint8_t> audc_header(std::uint32_t sequence, std::uint16_t channels,
                                      std::uint64_t timestamp_us, std::uint32_t payload_length);

class VdcAudioStream {
 public:
  // Starts the thread "pelm-vdc-aud-<attempt>"; the thread owns `channel`
  // and lets it go when it ends. Throws std::runtime_error("spawn
  // pelm-vdc-aud thread") when the thread cannot be started.
  static std::unique_ptr<VdcAudioStream> start(pelm_webrtc::DataChannel channel,
                                               std::string attempt_id);
  // Sets the stop flag and joins the thread.
  ~VdcAudioStream();
  VdcAudioStream(const VdcAudioStream&) = delete;
  VdcAudioStream& operator=(const VdcAudioStream&) = delete;

  // Whether the thread has ended by itself.
  bool finished() const { return finished_->load(); }

 private:
  VdcAudioStream() = default;
  std::shared_ptr<std::atomic<bool>> stop_;
  std::shared_ptr<std::atomic<bool>> finished_;
  std::thread thread_;
};

}  // namespace pelm_agent::audio_stream
