// The yardstick of the agent's memory in a session: a process that holds
// only the agent's AV1 encoder (pelm-media's Av1Encoder, so libaom at the
// settings the agent uses for that frame size on this machine) and encodes a
// typing scene into it.
//
//   aom_yardstick [WIDTH HEIGHT [FRAMES]]      (1920 1080 90)
//
// Prints one line of JSON: {"rss_kib":...,"hwm_kib":...,"anon_kib":...,
// "threads":...,"frames":...} with the figures of /proc/self/status once the
// last frame is encoded, the encoder still held.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "pelm-media/src/encode/av1_encoder.hpp"

namespace {

std::uint64_t status_kib(const std::string& status, const std::string& key) {
  const auto at = status.find("\n" + key + ":");
  if (at == std::string::npos) return 0;
  return std::strtoull(status.c_str() + at + key.size() + 2, nullptr, 10);
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint32_t w = argc > 2 ? static_cast<std::uint32_t>(std::atoi(argv[1])) : 1920;
  const std::uint32_t h = argc > 2 ? static_cast<std::uint32_t>(std::atoi(argv[2])) : 1080;
  const int frames = argc > 3 ? std::atoi(argv[3]) : 90;
  if (w < 16 || h < 16 || frames < 1) {
    std::fprintf(stderr, "usage: aom_yardstick [WIDTH HEIGHT [FRAMES]]\n");
    return 2;
  }
  pelm_media::encode::Av1Encoder encoder(0);
  if (auto r = encoder.prepare_image(w, h); !r) {
    std::fprintf(stderr, "%s\n", r.error().c_str());
    return 1;
  }
  if (auto r = encoder.ensure_configured(w, h); !r) {
    std::fprintf(stderr, "%s\n", r.error().c_str());
    return 1;
  }
  const auto p = encoder.planes();
  for (std::uint32_t y = 0; y < h; ++y) std::memset(p.y + y * p.stride_y, 0xEB, w);
  for (std::uint32_t y = 0; y < (h + 1) / 2; ++y) {
    std::memset(p.u + y * p.stride_u, 0x80, (w + 1) / 2);
    std::memset(p.v + y * p.stride_v, 0x80, (w + 1) / 2);
  }
  int encoded = 0;
  for (int i = 0; i < frames; ++i) {
    // One dark "glyph" cell more per frame, on lines of 120 cells.
    const std::uint32_t cell_x = 8 + (i % 120) * 12, cell_y = 8 + (i / 120 % 40) * 20;
    for (std::uint32_t y = cell_y; y < cell_y + 16 && y < h; ++y) {
      for (std::uint32_t x = cell_x; x < cell_x + 10 && x < w; ++x) {
        p.y[y * p.stride_y + x] = ((x ^ y ^ static_cast<std::uint32_t>(i)) & 3) ? 0x10 : 0xEB;
      }
    }
    auto frame = encoder.encode_prepared_timed(w, h, static_cast<std::uint64_t>(i) * 33'333);
    if (frame) ++encoded;
  }
  std::ifstream in("/proc/self/status");
  std::stringstream text;
  text << in.rdbuf();
  const std::string status = "\n" + text.str();
  std::printf(
      "{\"rss_kib\":%llu,\"hwm_kib\":%llu,\"anon_kib\":%llu,\"threads\":%llu,\"frames\":%d}\n",
      static_cast<unsigned long long>(status_kib(status, "VmRSS")),
      static_cast<unsigned long long>(status_kib(status, "VmHWM")),
      static_cast<unsigned long long>(status_kib(status, "RssAnon")),
      static_cast<unsigned long long>(status_kib(status, "Threads")), encoded);
  return encoded == frames ? 0 : 1;
}
