// One libaom encoder at the custom video's settings for a 1920x1080 screen
// (native/src/encode/aom_setup.cpp, the layout the encoder chooses for this
// machine's CPU count, 2 Mbit/s), fed a desktop-like picture that changes as
// a scene does, 30 frames a second of capture time:
//   static     nothing changes (what a refresh of an unchanged screen costs)
//   typing     one 9x16 glyph cell more per frame
//   scrolling  the picture moves up 20 rows per frame, a new line at the bottom
// Built twice: `aom_scene` with the libaom the product links, and
// `aom_scene_debian` with Debian 12's shared libaom 3.6 (the yardstick). Each
// prints, per scene, the encoder's CPU and wall time per frame (every thread
// of the process: libaom's workers too) and the bytes per frame, over the
// frames after the first second.
//
//   aom_scene [FRAMES [THREADS]]      (150, the layout's threads)
// THREADS other than the layout's (1 for one thread and one tile) shows what
// the layout's workers cost.
#include <aom/aom_encoder.h>
#include <aom/aomcx.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <random>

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
};

bool run(const char* scene, int frames, int threads, Figures& out) {
  // The encoder's layout for 1920x1080 on this machine.
  const pelm_native::encode::EncoderLayout layout = pelm_native::encode::choose_layout(
      std::uint64_t{kWidth} * kHeight, sysconf(_SC_NPROCESSORS_ONLN));
  pelm_aom_settings s{kWidth,
                      kHeight,
                      layout.threads,
                      2000,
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
    if (f > 0 && std::strcmp(scene, "typing") == 0) {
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
    ok = aom_codec_encode(&ctx, &img, std::int64_t{f} * 3000, 3000,
                          f == 0 ? AOM_EFLAG_FORCE_KF : 0) == AOM_CODEC_OK;
    std::size_t size = 0;
    aom_codec_iter_t it = nullptr;
    while (const aom_codec_cx_pkt_t* p = aom_codec_get_cx_data(&ctx, &it)) {
      if (p->kind == AOM_CODEC_CX_FRAME_PKT) size += p->data.frame.sz;
    }
    if (f >= kWarmFrames) {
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
  for (const char* scene : {"static", "typing", "scrolling"}) {
    Figures f;
    if (!run(scene, frames, threads, f)) return 1;
    std::printf("  %-9s cpu %6.2f ms/frame  wall %6.2f ms/frame  %8.1f bytes/frame\n", scene,
                f.cpu_ms, f.wall_ms, f.bytes);
  }
  return 0;
}
