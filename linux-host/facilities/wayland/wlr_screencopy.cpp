// The wlroots session's screen copy (wlr_session.hpp): one frame of an
// output at a time into a shared-memory buffer of ours.
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>

#include <cstring>

#include "linux-host/facilities/wayland/wlr_session.hpp"
#include "wlr-screencopy-unstable-v1-client-protocol.h"

namespace linux_host::wayland {

namespace {

// After this many failed copies in a row the output is given up.
constexpr int kFailuresToGiveUp = 3;

// The shared-memory formats taken: little-endian 32-bit words, so ARGB and
// XRGB lie in memory as B, G, R, A, and ABGR and XBGR as R, G, B, A.
bool bgra_order(std::uint32_t format) {
  return format == WL_SHM_FORMAT_ARGB8888 || format == WL_SHM_FORMAT_XRGB8888;
}
bool rgba_order(std::uint32_t format) {
  return format == WL_SHM_FORMAT_ABGR8888 || format == WL_SHM_FORMAT_XBGR8888;
}

const zwlr_screencopy_frame_v1_listener kFrameListener = {
    &ScreenCopy::on_buffer,     &ScreenCopy::on_flags,  &ScreenCopy::on_ready,
    &ScreenCopy::on_failed,     &ScreenCopy::on_damage, &ScreenCopy::on_linux_dmabuf,
    &ScreenCopy::on_buffer_done};

}  // namespace

std::expected<std::unique_ptr<ScreenCopy>, std::string> WlrSession::screen_copy(std::size_t index) {
  std::unique_ptr<ScreenCopy> copy;
  {
    pelm_base::MutexLock lock(mutex_);
    if (lost_) return std::unexpected(lost_reason_);
    if (screencopy_ == nullptr) return std::unexpected(std::string("no wlroots screencopy"));
    const auto list = outputs_.outputs();
    if (index < list.size()) {
      copy.reset(new ScreenCopy(shared_from_this(), list[index].proxy, list[index].name));
      copy->session_->mutex_.assert_held();  // this session's, held above
      copies_.push_back(copy.get());
      copy->request();
      flush_locked();
    }
  }
  if (!copy) return std::unexpected("no output " + std::to_string(index + 1));
  wake();
  return copy;
}

ScreenCopy::ScreenCopy(std::shared_ptr<WlrSession> session, wl_output* output, std::string name)
    : session_(std::move(session)),
      output_(output),
      output_name_(std::move(name)),
      ready_fd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

void ScreenCopy::signal_ready() {
  if (ready_fd_ < 0) return;
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(ready_fd_, &one, sizeof one);
}

void WlrSession::signal_copies_locked() {
  for (ScreenCopy* copy : copies_) copy->signal_ready();
}

ScreenCopy::~ScreenCopy() {
  pelm_base::MutexLock lock(session_->mutex_);
  std::erase(session_->copies_, this);
  // A closed session's proxies went with its connection.
  const bool connected = session_->display_ != nullptr;
  if (frame_ != nullptr && connected) zwlr_screencopy_frame_v1_destroy(frame_);
  frame_ = nullptr;
  if (!connected) buffer_.buffer = nullptr;
  release_buffer();
  if (connected) session_->flush_locked();
  // No event reaches this copy any more (its frame is gone and it is off the
  // session's list), so nothing writes to the descriptor after this.
  if (ready_fd_ >= 0) ::close(ready_fd_);
}

void ScreenCopy::request() {
  if (session_->lost_ || session_->screencopy_ == nullptr) return;
  // The cursor is drawn in: the protocol has no other way to show it.
  frame_ = zwlr_screencopy_manager_v1_capture_output(session_->screencopy_, 1, output_);
  zwlr_screencopy_frame_v1_add_listener(frame_, &kFrameListener, this);
  offered_ok_ = false;
  y_invert_ = false;
  damage_.clear();
}

void ScreenCopy::release_buffer() {
  if (buffer_.buffer != nullptr) wl_buffer_destroy(buffer_.buffer);
  if (buffer_.map != nullptr) ::munmap(buffer_.map, buffer_.size);
  if (buffer_.fd >= 0) ::close(buffer_.fd);
  buffer_ = Buffer{};
}

bool ScreenCopy::ensure_buffer() {
  if (buffer_.buffer != nullptr && buffer_.format == offered_.format &&
      buffer_.width == offered_.width && buffer_.height == offered_.height &&
      buffer_.stride == offered_.stride) {
    return true;
  }
  release_buffer();
  Buffer b = offered_;
  b.size = static_cast<std::size_t>(b.stride) * static_cast<std::size_t>(b.height);
  if (b.size == 0) return false;
  b.fd = ::memfd_create("pelm-screencopy", MFD_CLOEXEC);
  if (b.fd < 0) return false;
  if (::ftruncate(b.fd, static_cast<off_t>(b.size)) != 0) {
    ::close(b.fd);
    return false;
  }
  b.map = ::mmap(nullptr, b.size, PROT_READ | PROT_WRITE, MAP_SHARED, b.fd, 0);
  if (b.map == MAP_FAILED) {
    ::close(b.fd);
    return false;
  }
  wl_shm_pool* pool = wl_shm_create_pool(session_->shm_, b.fd, static_cast<std::int32_t>(b.size));
  b.buffer = wl_shm_pool_create_buffer(pool, 0, b.width, b.height, b.stride, b.format);
  wl_shm_pool_destroy(pool);
  buffer_ = b;
  return buffer_.buffer != nullptr;
}

void ScreenCopy::on_buffer(void* data, zwlr_screencopy_frame_v1*, std::uint32_t format,
                           std::uint32_t width, std::uint32_t height, std::uint32_t stride) {
  auto* c = static_cast<ScreenCopy*>(data);
  c->session_->mutex_.assert_held();  // the compositor's events are dispatched under it
  const bool usable = (bgra_order(format) || rgba_order(format)) && width > 0 && height > 0 &&
                      stride >= width * 4 && height < 65536 && stride < (1u << 20);
  // The first usable offer, and one without conversion over one with.
  if (usable && (!c->offered_ok_ || (bgra_order(format) && !bgra_order(c->offered_.format)))) {
    c->offered_ = Buffer{format, static_cast<std::int32_t>(width),
                         static_cast<std::int32_t>(height), static_cast<std::int32_t>(stride)};
    c->offered_ok_ = true;
  }
  // Before version 3 no buffer_done follows: the one offer is all.
  if (c->session_->screencopy_version_ < 3) c->copy();
}

void ScreenCopy::on_linux_dmabuf(void*, zwlr_screencopy_frame_v1*, std::uint32_t, std::uint32_t,
                                 std::uint32_t) {}

void ScreenCopy::on_buffer_done(void* data, zwlr_screencopy_frame_v1*) {
  auto* c = static_cast<ScreenCopy*>(data);
  c->session_->mutex_.assert_held();
  c->copy();
}

void ScreenCopy::copy() {
  if (frame_ == nullptr) return;
  if (!offered_ok_ || !ensure_buffer()) {
    failure_ = "the compositor offers output " + output_name_ +
               " in no shared-memory format that is taken here";
    zwlr_screencopy_frame_v1_destroy(frame_);
    frame_ = nullptr;
    session_->changed_.notify_all();
    signal_ready();
    return;
  }
  if (session_->screencopy_version_ >= 2) {
    zwlr_screencopy_frame_v1_copy_with_damage(frame_, buffer_.buffer);
  } else {
    zwlr_screencopy_frame_v1_copy(frame_, buffer_.buffer);
  }
}

void ScreenCopy::on_flags(void* data, zwlr_screencopy_frame_v1*, std::uint32_t flags) {
  static_cast<ScreenCopy*>(data)->y_invert_ =
      (flags & ZWLR_SCREENCOPY_FRAME_V1_FLAGS_Y_INVERT) != 0;
}

void ScreenCopy::on_damage(void* data, zwlr_screencopy_frame_v1*, std::uint32_t x, std::uint32_t y,
                           std::uint32_t width, std::uint32_t height) {
  static_cast<ScreenCopy*>(data)->damage_.push_back(
      Rect{static_cast<std::int32_t>(x), static_cast<std::int32_t>(y),
           static_cast<std::int32_t>(width), static_cast<std::int32_t>(height)});
}

void ScreenCopy::on_ready(void* data, zwlr_screencopy_frame_v1*, std::uint32_t, std::uint32_t,
                          std::uint32_t) {
  auto* c = static_cast<ScreenCopy*>(data);
  zwlr_screencopy_frame_v1_destroy(c->frame_);
  c->frame_ = nullptr;
  c->ready_ = true;
  c->failures_ = 0;
  c->session_->changed_.notify_all();
  c->signal_ready();
}

void ScreenCopy::on_failed(void* data, zwlr_screencopy_frame_v1*) {
  auto* c = static_cast<ScreenCopy*>(data);
  c->session_->mutex_.assert_held();
  zwlr_screencopy_frame_v1_destroy(c->frame_);
  c->frame_ = nullptr;
  if (++c->failures_ >= kFailuresToGiveUp) {
    c->failure_ = "the compositor failed to copy output " + c->output_name_;
    c->session_->changed_.notify_all();
    c->signal_ready();
    return;
  }
  c->request();
}

bool ScreenCopy::take(const std::function<void(const Frame&)>& use) {
  {
    pelm_base::MutexLock lock(session_->mutex_);
    // Once failed or lost the descriptor stays readable: a caller that
    // sleeps on it asks failed() instead of sleeping again.
    if (ready_fd_ >= 0 && failure_.empty() && !session_->lost_) {
      std::uint64_t count = 0;
      [[maybe_unused]] const ssize_t n = ::read(ready_fd_, &count, sizeof count);
    }
    if (!ready_ || buffer_.map == nullptr) return false;
    Frame f;
    f.width = buffer_.width;
    f.height = buffer_.height;
    f.stride = buffer_.stride;
    f.pixels = static_cast<const std::uint8_t*>(buffer_.map);
    const bool swap = rgba_order(buffer_.format);
    if (y_invert_ || swap) {
      // Top row first, in B, G, R, X order.
      const std::size_t row = static_cast<std::size_t>(f.width) * 4;
      converted_.resize(row * static_cast<std::size_t>(f.height));
      for (std::int32_t y = 0; y < f.height; ++y) {
        const std::int32_t from = y_invert_ ? f.height - 1 - y : y;
        const std::uint8_t* src = f.pixels + static_cast<std::size_t>(from) * buffer_.stride;
        std::uint8_t* dst = converted_.data() + static_cast<std::size_t>(y) * row;
        std::memcpy(dst, src, row);
        if (swap) {
          for (std::size_t i = 0; i < row; i += 4) std::swap(dst[i], dst[i + 2]);
        }
      }
      f.pixels = converted_.data();
      f.stride = static_cast<std::int32_t>(row);
    }
    if (first_ || damage_.empty()) {
      f.damage.push_back(Rect{0, 0, f.width, f.height});
    } else {
      for (Rect r : damage_) {
        if (y_invert_) r.y = f.height - r.y - r.height;
        f.damage.push_back(r);
      }
    }
    use(f);
    ready_ = false;
    first_ = false;
    request();
    session_->flush_locked();
  }
  session_->wake();
  return true;
}

bool ScreenCopy::failed() const {
  pelm_base::MutexLock lock(session_->mutex_);
  return !failure_.empty() || session_->lost_;
}

std::string ScreenCopy::failure() const {
  pelm_base::MutexLock lock(session_->mutex_);
  return failure_.empty() ? session_->lost_reason_ : failure_;
}

}  // namespace linux_host::wayland
