// The pictures a compositor's source keeps and hands out, without a copy of
// the whole frame per frame.
//
// The newest picture lies in one of a few buffers. A frame handed out is a
// share of that buffer (the consumer reads it on its own thread, as long as
// it holds it). A change is written into the newest buffer itself while no
// consumer holds it; while one does, into another buffer that none holds,
// which first takes over from the newest picture what it lacks: each buffer
// keeps the region in which it differs from the newest picture (what
// changed since it was written last). A buffer is allocated once, for a
// size; a new size starts over.
//
// Not thread-safe: the source guards it with its own lock where writers
// and the capture thread differ.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "modules/desktop_capture/desktop_frame.h"
#include "modules/desktop_capture/desktop_region.h"
#include "modules/desktop_capture/shared_desktop_frame.h"

namespace pelm_native::capture {

class PicturePool {
 public:
  // Buffers at most: a consumer holds a frame or two at a time (the encoder
  // lets go of one once it has converted it), and one more is written.
  static constexpr std::size_t kMaxBuffers = 4;

  // The buffer to write the next change into, holding the newest picture of
  // that size (the caller writes what changed, then calls written()); null
  // when every buffer is held by consumers and none can be added. `whole`:
  // the buffer holds no picture yet (the first, or a new size), so all of it
  // must be written.
  webrtc::DesktopFrame* writable(webrtc::DesktopSize size, bool* whole);
  // Whether writable() would give a buffer now (of the newest picture's
  // size, or of a new one, which starts over).
  bool can_write();
  // What the caller wrote into the writable buffer: that buffer is now the
  // newest picture, and every other buffer lacks `region`.
  void written(const webrtc::DesktopRegion& region);

  // The newest picture, or null before the first.
  const webrtc::DesktopFrame* newest() const;
  // A share of the newest picture for a consumer (its updated region and
  // top-left corner are its own to set); null before the first.
  std::unique_ptr<webrtc::DesktopFrame> share();

  // Forgets every buffer (frames still held keep theirs alive).
  void clear();

  // For tests: buffers allocated so far in this pool's life.
  std::size_t allocations() const { return allocations_; }

 private:
  struct Slot {
    std::unique_ptr<webrtc::SharedDesktopFrame> frame;
    // Where it differs from the newest picture.
    webrtc::DesktopRegion stale;
    // It holds no picture yet.
    bool empty = true;
  };
  // A slot of `size` that may be written now, or -1.
  int free_slot(webrtc::DesktopSize size);

  std::vector<Slot> slots_;
  int newest_ = -1;
  int writing_ = -1;
  std::size_t allocations_ = 0;
};

// Writes what changed of a compositor's picture (`pixels`: `size`, 4 bytes a
// pixel in the order B, G, R, X, rows of `stride` bytes) into `pool`: the
// tiles of `tile` pixels (the last ones cut at the edges) that `damage`
// touches and that differ from the newest picture, or the whole picture
// when the pool holds none of that size. Returns those tiles (empty when
// nothing differs, which writes nothing); nothing when no buffer may be
// written now (the caller keeps the compositor's picture for later).
std::optional<webrtc::DesktopRegion> write_changes(PicturePool& pool, const std::uint8_t* pixels,
                                                   int stride, webrtc::DesktopSize size,
                                                   const webrtc::DesktopRegion& damage, int tile);

}  // namespace pelm_native::capture
