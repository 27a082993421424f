// One libaom encoder at the custom video's settings for a 1920x1080 screen
// (native/src/encode/aom_setup.cpp, the layout the encoder chooses for this
// machine's CPU count, 2 Mbit/s), fed a desktop-like picture that changes as
// a scene does, 30 frames a second of capture time:
//   static     nothing changes (what a refresh of an unchanged screen costs)
//   typing     one 9x16 glyph cell more per frame
//   scrolling  the picture moves up 20 rows per frame, a new line at the bottom
//   still      the still screen's probe: a 12x18 cell of colour in the title
//              bar with another glyph each second, frames a second apart: also the quantizer of
//              each frame, the luma PSNR of the changed cell in the encoder's own picture (what the
//              decoder shows) and the bytes by kind of OBU
// Built twice: `aom_scene` with the libaom the product links, and
// `aom_scene_debian` with Debian 12's shared libaom 3.6 (the yardstick). Each
// prints, per scene, the encoder's CPU and wall time per frame (every thread
// of the process: libaom's workers too) and the bytes per frame, over the
// frames after the first second.
//
//   aom_scene [FRAMES [THREADS]]      (150, the layout's threads)
// THREADS other than the layout's (1 for one thread and one tile) shows what
// the layout's workers cost. AOM_SCENE_MIN_Q=N (a measurement, not the
// custom video's settings) gives the rate control a quantizer floor of N;
// AOM_SCENE_KBPS=N a target other than 2000 kbit/s.
#include <aom/aom_encoder.h>
#include <aom/aomcx.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <random>
#include <vector>

#include "native/src/encode/aom_setup.h"
#include "native/src/encode/av1_encoder.hpp"

namespace {

constexpr int kWidth = 1920, kHeight = 1080;
constexpr int kWarmFrames = 30;

double seconds(clockid_t clock) {
  timespec t{};
  clock_gettime(clock, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// Dark cells on a light background, in lines, as a page of text.
void paint_page(aom_image_t& img, std::mt19937& rng) {
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      const bool ink = (y % 20) < 12 && (x % 9) < 6 && ((x / 9 + y / 20) % 7) != 0 && rng() % 3;
      img.planes[AOM_PLANE_Y][y * img.stride[AOM_PLANE_Y] + x] = ink ? 30 : 235;
    }
  }
  for (int p = AOM_PLANE_U; p <= AOM_PLANE_V; ++p) {
    for (int y = 0; y < kHeight / 2; ++y)
      std::memset(img.planes[p] + y * img.stride[p], 128, kWidth / 2);
  }
}

struct Figures {
  double cpu_ms = 0, wall_ms = 0, bytes = 0;
  // The still scene: medians over the counted frames.
  double q = 0, cell_psnr = 0;
  double frame_header_obu_bytes = 0, frame_obu_bytes = 0, other_obu_bytes = 0;
};

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Bytes of the frame's OBUs by kind (header and size field included): frame
// OBUs (type 6), frame headers (3) and the rest (sequence headers, ...);
// temporal delimiters (2), which the A1DC packetizer drops, are not counted.
void count_obus(const std::uint8_t* data, std::size_t size, double& frame, double& header,
                double& other) {
  std::size_t at = 0;
  while (at < size) {
    const std::uint8_t h = data[at];
    std::size_t len = 1 + ((h & 0x04) != 0 ? 1 : 0);
    std::uint64_t payload = 0;
    if ((h & 0x02) != 0) {
      int shift = 0;
      while (at + len < size) {
        const std::uint8_t b = data[at + len++];
        payload |= std::uint64_t{b & 0x7fu} << shift;
        shift += 7;
        if ((b & 0x80) == 0) break;
      }
    } else {
      payload = size - at - len;
    }
    const std::size_t total = std::min<std::size_t>(len + payload, size - at);
    const int type = (h >> 3) & 15;
    if (type == 6)
      frame += static_cast<double>(total);
    else if (type == 3)
      header += static_cast<double>(total);
    else if (type != 2)
      other += static_cast<double>(total);
    at += total;
  }
}

// Luma PSNR of a w x h cell at (x, y) of `decoded` against `source`.
double cell_psnr(const aom_image_t& source, const aom_image_t& decoded, int x, int y, int w,
                 int h) {
  double sse = 0;
  for (int r = 0; r < h; ++r) {
    for (int c = 0; c < w; ++c) {
      const double d =
          double(source.planes[AOM_PLANE_Y][(y + r) * source.stride[AOM_PLANE_Y] + x + c]) -
          double(decoded.planes[AOM_PLANE_Y][(y + r) * decoded.stride[AOM_PLANE_Y] + x + c]);
      sse += d * d;
    }
  }
  const double mse = sse / (w * h);
  return mse <= 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 / mse);
}

bool run(const char* scene, int frames, int threads, Figures& out) {
  const char* k = std::getenv("AOM_SCENE_KBPS");
  const std::uint32_t kbps = k != nullptr && std::atoi(k) > 0 ? std::atoi(k) : 2000;
  // The encoder's layout for 1920x1080 on this machine.
  const pelm_native::encode::EncoderLayout layout = pelm_native::encode::choose_layout(
      std::uint64_t{kWidth} * kHeight, sysconf(_SC_NPROCESSORS_ONLN));
  pelm_aom_settings s{kWidth,
                      kHeight,
                      layout.threads,
                      kbps,
                      9,
                      layout.tile_rows_log2,
                      layout.tile_columns_log2,
                      layout.superblock_size};
  if (threads > 0) {
    s.threads = threads;
    if (threads == 1) s.tile_rows_log2 = s.tile_columns_log2 = 0;
  }
  aom_codec_ctx_t ctx{};
  aom_codec_enc_cfg_t* cfg = pelm_aom_cfg_alloc();
  if (cfg == nullptr || pelm_aom_init_realtime_av1(&ctx, &s, cfg) != AOM_CODEC_OK) {
    std::fprintf(stderr, "aom_scene: the encoder could not be set up\n");
    pelm_aom_cfg_free(cfg);
    return false;
  }
  if (const char* q = std::getenv("AOM_SCENE_MIN_Q"); q != nullptr && *q != '\0') {
    cfg->rc_min_quantizer = static_cast<unsigned int>(std::atoi(q));
    if (aom_codec_enc_config_set(&ctx, cfg) != AOM_CODEC_OK) {
      std::fprintf(stderr, "aom_scene: the quantizer floor was refused\n");
      return false;
    }
  }
  const bool still = std::strcmp(scene, "still") == 0;
  // A second of the 90 kHz clock between the still scene's frames, else 30
  // frames a second.
  const std::int64_t step = still ? 90000 : 3000;
  const int warm = still ? 10 : kWarmFrames;
  std::vector<double> qs, psnrs;
  double frame_obus = 0, header_obus = 0, other_obus = 0;
  aom_image_t img{};
  aom_img_alloc(&img, AOM_IMG_FMT_I420, kWidth, kHeight, 1);
  std::mt19937 rng(1);
  paint_page(img, rng);
  int cell_x = 100, cell_y = 400;
  double cpu = 0, wall = 0, bytes = 0;
  int counted = 0;
  bool ok = true;
  for (int f = 0; f < frames && ok; ++f) {
    std::uint8_t* luma = img.planes[AOM_PLANE_Y];
    const int stride = img.stride[AOM_PLANE_Y];
    const int changed_x = still ? 1880 : cell_x, changed_y = still ? 8 : cell_y;
    if (f > 0 && still) {
      // The probe: a 12x18 cell of an accent colour in the title bar with a
      // glyph of 4x6 blocks of ink in it, another each second.
      for (int y = 0; y < 18; ++y) {
        for (int x = 0; x < 12; ++x) {
          const bool ink = x >= 1 && x < 11 && ((rng() >> (x / 3 + 4 * (y / 3))) & 1);
          luma[(changed_y + y) * stride + changed_x + x] = ink ? 40 : 110;
        }
      }
      for (int p = AOM_PLANE_U; p <= AOM_PLANE_V; ++p) {
        for (int y = 0; y < 9; ++y) {
          for (int x = 0; x < 6; ++x) {
            img.planes[p][(changed_y / 2 + y) * img.stride[p] + changed_x / 2 + x] =
                p == AOM_PLANE_U ? 170 : 90;
          }
        }
      }
    } else if (f > 0 && std::strcmp(scene, "typing") == 0) {
      for (int y = 0; y < 16; ++y) {
        for (int x = 0; x < 9; ++x) luma[(cell_y + y) * stride + cell_x + x] = rng() % 2 ? 20 : 235;
      }
      cell_x += 9;
      if (cell_x > 1800) cell_x = 100, cell_y += 20;
    } else if (f > 0 && std::strcmp(scene, "scrolling") == 0) {
      std::memmove(luma, luma + 20 * stride, std::size_t(kHeight - 20) * stride);
      for (int y = kHeight - 20; y < kHeight; ++y) {
        for (int x = 0; x < kWidth; ++x) luma[y * stride + x] = rng() % 3 ? 235 : 30;
      }
    }
    const double c0 = seconds(CLOCK_PROCESS_CPUTIME_ID), w0 = seconds(CLOCK_MONOTONIC);
    ok = aom_codec_encode(&ctx, &img, std::int64_t{f} * step, static_cast<unsigned long>(step),
                          f == 0 ? AOM_EFLAG_FORCE_KF : 0) == AOM_CODEC_OK;
    std::size_t size = 0;
    double frame = 0, header = 0, other = 0;
    aom_codec_iter_t it = nullptr;
    while (const aom_codec_cx_pkt_t* p = aom_codec_get_cx_data(&ctx, &it)) {
      if (p->kind != AOM_CODEC_CX_FRAME_PKT) continue;
      size += p->data.frame.sz;
      count_obus(static_cast<const std::uint8_t*>(p->data.frame.buf), p->data.frame.sz, frame,
                 header, other);
    }
    if (still && f >= warm && ok) {
      int q = 0;
      aom_codec_control(&ctx, AOME_GET_LAST_QUANTIZER_64, &q);
      qs.push_back(q);
      aom_image_t decoded{};
      if (aom_codec_control(&ctx, AV1_GET_NEW_FRAME_IMAGE, &decoded) == AOM_CODEC_OK &&
          decoded.planes[AOM_PLANE_Y] != nullptr) {
        psnrs.push_back(cell_psnr(img, decoded, changed_x, changed_y, 12, 18));
      }
      frame_obus += frame, header_obus += header, other_obus += other;
    }
    if (f >= warm) {
      cpu += seconds(CLOCK_PROCESS_CPUTIME_ID) - c0;
      wall += seconds(CLOCK_MONOTONIC) - w0;
      bytes += static_cast<double>(size);
      ++counted;
    }
  }
  aom_img_free(&img);
  aom_codec_destroy(&ctx);
  pelm_aom_cfg_free(cfg);
  if (!ok || counted == 0) return false;
  out = {cpu / counted * 1e3, wall / counted * 1e3, bytes / counted};
  if (still) {
    out.q = median(qs);
    out.cell_psnr = median(psnrs);
    out.frame_obu_bytes = frame_obus / counted;
    out.frame_header_obu_bytes = header_obus / counted;
    out.other_obu_bytes = other_obus / counted;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const int frames = argc > 1 ? std::atoi(argv[1]) : 150;
  const int threads = argc > 2 ? std::atoi(argv[2]) : 0;
  if (frames <= kWarmFrames || threads < 0) {
    std::fprintf(stderr, "usage: aom_scene [FRAMES [THREADS]] (FRAMES more than %d)\n",
                 kWarmFrames);
    return 2;
  }
  std::printf("libaom %s, 1920x1080, %ld CPUs\n", aom_codec_version_str(),
              sysconf(_SC_NPROCESSORS_ONLN));
  for (const char* scene : {"static", "typing", "scrolling", "still"}) {
    Figures f;
    // The still scene's frames are a second apart: 40 of them, 10 to warm up.
    if (!run(scene, std::strcmp(scene, "still") == 0 ? 40 : frames, threads, f)) return 1;
    std::printf("  %-9s cpu %6.2f ms/frame  wall %6.2f ms/frame  %8.1f bytes/frame\n", scene,
                f.cpu_ms, f.wall_ms, f.bytes);
    if (std::strcmp(scene, "still") == 0) {
      std::printf(
          "            quantizer p50 %.0f (of 63), changed cell's luma PSNR p50 %.1f dB; bytes "
          "a frame: frame OBUs %.1f, frame headers %.1f, other OBUs %.1f\n",
          f.q, f.cell_psnr, f.frame_obu_bytes, f.frame_header_obu_bytes, f.other_obu_bytes);
    }
  }
  return 0;
}
