// The encoder's input for a screen that changes in places.
//
// The last I420 picture of the screen is kept, and of each new BGRA frame
// only the blocks that changed are converted into it. The encoder's input
// picture is made of two kinds of block: a block that changed is fed as the
// screen shows it, and stays so for a few more frames while the encoder
// refines it; once the encoder's own picture of it (what the decoder shows)
// is close to the screen, or those frames are over, it is fed as that
// picture instead. Such a block matches the encoder's reference exactly: it
// is coded as a skip, costs no residual, and the rate control spends
// nothing on it. A frame in which nothing changed (a refresh) then costs
// what an empty frame costs, and a one-glyph change what the glyph's blocks
// cost. A key frame is fed the whole screen.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "pelm-base/src/expected.hpp"
#include "pelm-media/src/encode/av1_encoder.hpp"
#include "pelm-media/src/encode/block_map.hpp"

namespace pelm_media::encode {

class ScreenPicture {
 public:
  // BGRA to I420 (the capture layer's pelm_bgra_to_i420): 0 on success.
  using Convert = ConvertI420;

  // Encoded frames in a row that a changed block is fed as the screen shows
  // it, at most, before it is left as the encoder has it: a few for the
  // rate control to refine what it coded coarsely (frames right after a key
  // frame are), few enough that content the bitrate never codes closely
  // soon stops costing.
  static constexpr std::uint8_t kRefineFrames = 8;
  // A block whose mean squared difference between the screen and the
  // encoder's picture (luma and chroma samples) is at most this is left as
  // the encoder has it (about 42 dB).
  static constexpr std::uint32_t kSettledMse = 4;

  explicit ScreenPicture(Convert convert) : convert_(convert) {}

  // Converts what changed of `bgra` (the whole frame after a size change or
  // a failure), fills the encoder's input and encodes it. `changed` covers
  // the blocks that differ from the previous frame given here; a map of
  // another size counts as all changed.
  std::expected<EncodedFrame, EncodeError> encode(Av1Encoder& encoder, const std::uint8_t* bgra,
                                                  std::int32_t bgra_stride, std::uint32_t width,
                                                  std::uint32_t height, const BlockMap& changed,
                                                  std::uint64_t capture_us);

  // The next frame is converted and fed whole.
  void forget() { complete_ = false; }

  // For tests and benchmarks.
  const std::vector<std::uint8_t>& source_y() const { return y_; }
  const std::vector<std::uint8_t>& source_u() const { return u_; }
  const std::vector<std::uint8_t>& source_v() const { return v_; }
  // Pixels converted by the last encode, and blocks fed as the screen shows
  // them in it.
  std::uint64_t converted_pixels() const { return converted_pixels_; }
  std::uint64_t fed_blocks() const { return fed_blocks_; }

  // Blocks that the last encode left to be refined by the frames that
  // follow: while there are some, the caller should not wait for the next
  // change or refresh to send another frame.
  bool refining() const { return refining_ != 0; }

 private:
  bool convert(const std::uint8_t* bgra, std::int32_t stride, const BlockMap& blocks);
  void feed(const I420Planes& input, const BlockMap& changed, bool whole);
  void settle(Av1Encoder& encoder, const I420Planes& input);

  Convert convert_;
  std::uint32_t width_ = 0, height_ = 0;
  std::uint32_t chroma_width_ = 0, chroma_height_ = 0;
  bool complete_ = false;
  std::vector<std::uint8_t> y_, u_, v_;
  // Per block: frames left that it is fed as the screen shows it (0: it is
  // fed as the encoder has it).
  std::vector<std::uint8_t> live_;
  // Per block: its frames ran out before the encoder's picture of it came
  // close to the screen. A frame in which nothing changed (a refresh) feeds
  // such blocks again, so that a coarse picture is refined as it would be
  // by a whole-frame refresh, and does not stay coarse until it changes.
  std::vector<std::uint8_t> coarse_;
  // Per block, during settle: fed this frame or next to such a block (kept
  // between frames only so as not to allocate it for each one).
  std::vector<std::uint8_t> touched_;
  // Per block, during feed: fed as the screen shows it this frame.
  std::vector<std::uint8_t> picked_;
  // The encoder's input picture that the blocks were written into: another
  // one (a new size) holds nothing of them.
  const std::uint8_t* input_ = nullptr;
  std::uint64_t converted_pixels_ = 0;
  std::uint64_t fed_blocks_ = 0;
  std::uint64_t refining_ = 0;
};

}  // namespace pelm_media::encode
