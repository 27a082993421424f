// Synthetic screen content for the encoder's tests and benchmark: a still
// desktop with windows and text-like glyph rows, a text window that scrolls,
// and full-screen motion (a panning textured picture with noise). Frames are
// made directly in I420, the encoder's input format.
#pragma once

#include <cstdint>
#include <vector>

#include "pelm-media/src/encode/av1_encoder.hpp"

namespace pelm_test::media {

struct I420Frame {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> y, u, v;  // strides: width and (width + 1) / 2
  std::uint32_t chroma_width() const { return (width + 1) / 2; }
  std::uint32_t chroma_height() const { return (height + 1) / 2; }
};

enum class SceneKind { StillDesktop, ScrollingText, FullMotion };
const char* scene_name(SceneKind kind);

class ScreenScene {
 public:
  ScreenScene(SceneKind kind, std::uint32_t width, std::uint32_t height, std::uint32_t seed = 7);
  // Frame `index` of the scene (0, 1, ...); the reference stays valid until
  // the next call.
  const I420Frame& frame(int index);
  SceneKind kind() const { return kind_; }

 private:
  void render_scroll(int index);
  void render_motion(int index);

  SceneKind kind_;
  I420Frame desktop_;  // the still desktop, background of every scene
  I420Frame current_;
  // Scrolling: a tall text document shown in one window.
  std::vector<std::uint8_t> document_;  // luma, document_width_ wide
  std::uint32_t document_width_ = 0, document_height_ = 0;
  std::uint32_t win_x_ = 0, win_y_ = 0, win_w_ = 0, win_h_ = 0;
  // Motion: a textured picture larger than the frame.
  I420Frame texture_;
  std::uint32_t seed_;
};

// Copies a frame into the encoder's input picture.
void copy_into(const I420Frame& frame, const pelm_media::encode::I420Planes& planes);

// PSNR in dB of one plane (99 for identical planes).
double plane_psnr(const std::uint8_t* a, int stride_a, const std::uint8_t* b, int stride_b,
                  std::uint32_t width, std::uint32_t height);

}  // namespace pelm_test::media
