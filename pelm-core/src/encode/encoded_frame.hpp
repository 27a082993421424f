// One encoded video frame as the encoder hands it to the packetizer.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace pelm_core::encode {

enum class Codec : std::uint8_t { H264 = 0, Av1 = 1 };

// "H264" or "Av1".
std::string_view codec_name(Codec codec);

struct EncodedFrame {
  // The output packets of one encode call, concatenated: an AV1 bitstream in
  // the low-overhead OBU format, each OBU with its size field.
  std::vector<std::uint8_t> data;
  std::uint64_t capture_us = 0;     // monotonic capture time of the source frame
  std::uint32_t frame_counter = 0;  // 1 for the encoder's first output frame, +1 per frame
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  Codec codec = Codec::Av1;
  bool key = false;
  std::uint64_t encode_us = 0;  // duration of the encode call
  std::uint64_t drain_us = 0;   // duration of collecting the encoder's output
};

}  // namespace pelm_core::encode
