#include "native/src/capture/picture_pool.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

#include "pelm-base/src/invariant/check.hpp"

namespace pelm_native::capture {

int PicturePool::free_slot(webrtc::DesktopSize size) {
  // The newest buffer itself needs nothing brought up to date.
  if (newest_ >= 0) {
    Slot& s = slots_[static_cast<std::size_t>(newest_)];
    if (s.frame->size().equals(size) && !s.frame->IsShared()) return newest_;
  }
  for (std::size_t i = 0; i < slots_.size(); ++i) {
    if (static_cast<int>(i) == newest_) continue;
    Slot& s = slots_[i];
    if (s.frame->size().equals(size) && !s.frame->IsShared()) return static_cast<int>(i);
  }
  return -1;
}

bool PicturePool::can_write() {
  if (newest_ < 0) return true;
  return free_slot(slots_[static_cast<std::size_t>(newest_)].frame->size()) >= 0 ||
         slots_.size() < kMaxBuffers;
}

webrtc::DesktopFrame* PicturePool::writable(webrtc::DesktopSize size, bool* whole) {
  *whole = false;
  if (size.is_empty()) return nullptr;
  // A new size starts over: the old pictures are of no use to it.
  if (newest_ >= 0 && !slots_[static_cast<std::size_t>(newest_)].frame->size().equals(size)) {
    clear();
  }
  int i = free_slot(size);
  if (i < 0) {
    if (slots_.size() >= kMaxBuffers) return nullptr;
    Slot slot;
    slot.frame =
        webrtc::SharedDesktopFrame::Wrap(std::make_unique<webrtc::BasicDesktopFrame>(size));
    slots_.push_back(std::move(slot));
    ++allocations_;
    i = static_cast<int>(slots_.size() - 1);
  }
  Slot& s = slots_[static_cast<std::size_t>(i)];
  if (newest_ < 0) {
    *whole = true;
  } else if (i != newest_) {
    // Brought up to date from the newest picture: all of it for a buffer
    // that never held one, else what changed since it was written last.
    const webrtc::DesktopFrame& from = *slots_[static_cast<std::size_t>(newest_)].frame;
    if (s.empty) s.stale.SetRect(webrtc::DesktopRect::MakeSize(size));
    for (webrtc::DesktopRegion::Iterator it(s.stale); !it.IsAtEnd(); it.Advance()) {
      s.frame->CopyPixelsFrom(from, it.rect().top_left(), it.rect());
    }
    s.empty = false;
  }
  s.stale.Clear();
  writing_ = i;
  return s.frame.get();
}

void PicturePool::written(const webrtc::DesktopRegion& region) {
  PELM_CHECK(writing_ >= 0, "written() follows the writable() buffer it was written into");
  for (std::size_t i = 0; i < slots_.size(); ++i) {
    if (static_cast<int>(i) != writing_) slots_[i].stale.AddRegion(region);
  }
  Slot& s = slots_[static_cast<std::size_t>(writing_)];
  s.empty = false;
  s.stale.Clear();
  newest_ = writing_;
  writing_ = -1;
}

const webrtc::DesktopFrame* PicturePool::newest() const {
  return newest_ < 0 ? nullptr : slots_[static_cast<std::size_t>(newest_)].frame.get();
}

std::unique_ptr<webrtc::DesktopFrame> PicturePool::share() {
  if (newest_ < 0) return nullptr;
  std::unique_ptr<webrtc::DesktopFrame> frame =
      slots_[static_cast<std::size_t>(newest_)].frame->Share();
  frame->mutable_updated_region()->Clear();
  return frame;
}

void PicturePool::clear() {
  slots_.clear();
  newest_ = -1;
  writing_ = -1;
}

std::optional<webrtc::DesktopRegion> write_changes(PicturePool& pool, const std::uint8_t* pixels,
                                                   int stride, webrtc::DesktopSize size,
                                                   const webrtc::DesktopRegion& damage, int tile) {
  bool whole = false;
  webrtc::DesktopFrame* out = pool.writable(size, &whole);
  if (out == nullptr) return std::nullopt;
  const webrtc::DesktopRect bounds = webrtc::DesktopRect::MakeSize(size);
  webrtc::DesktopRegion changed;
  if (whole) {
    out->CopyPixelsFrom(pixels, stride, bounds);
    changed.SetRect(bounds);
    pool.written(changed);
    return changed;
  }
  // The tiles the damage touches, on one grid so that neighbouring
  // rectangles share theirs.
  std::vector<std::uint8_t> touched;
  const int cols = (size.width() + tile - 1) / tile;
  const int rows = (size.height() + tile - 1) / tile;
  touched.assign(static_cast<std::size_t>(cols) * static_cast<std::size_t>(rows), 0);
  for (webrtc::DesktopRegion::Iterator it(damage); !it.IsAtEnd(); it.Advance()) {
    webrtc::DesktopRect r = it.rect();
    r.IntersectWith(bounds);
    if (r.is_empty()) continue;
    for (int ty = r.top() / tile; ty <= (r.bottom() - 1) / tile; ++ty) {
      for (int tx = r.left() / tile; tx <= (r.right() - 1) / tile; ++tx) {
        touched[static_cast<std::size_t>(ty) * cols + tx] = 1;
      }
    }
  }
  constexpr int kBpp = webrtc::DesktopFrame::kBytesPerPixel;
  for (int ty = 0; ty < rows; ++ty) {
    const int y0 = ty * tile;
    const int height = std::min(tile, size.height() - y0);
    for (int tx = 0; tx < cols; ++tx) {
      if (touched[static_cast<std::size_t>(ty) * cols + tx] == 0) continue;
      const int x0 = tx * tile;
      const auto bytes = static_cast<std::size_t>(std::min(tile, size.width() - x0)) * kBpp;
      bool differs = false;
      for (int y = y0; y < y0 + height && !differs; ++y) {
        differs = std::memcmp(pixels + static_cast<std::ptrdiff_t>(y) * stride + x0 * kBpp,
                              out->GetFrameDataAtPos(webrtc::DesktopVector(x0, y)), bytes) != 0;
      }
      if (!differs) continue;
      const auto rect =
          webrtc::DesktopRect::MakeXYWH(x0, y0, static_cast<int>(bytes / kBpp), height);
      out->CopyPixelsFrom(pixels + static_cast<std::ptrdiff_t>(y0) * stride + x0 * kBpp, stride,
                          rect);
      changed.AddRect(rect);
    }
  }
  if (!changed.is_empty()) pool.written(changed);
  return changed;
}

}  // namespace pelm_native::capture
