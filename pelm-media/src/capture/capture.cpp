#include "pelm-media/src/capture/capture.hpp"

#include <cstdio>
#include <cstdlib>

#include "pelm-base/src/text/utf8.hpp"
#include "pelm-media/src/capture/native_bc3.h"

namespace pelm_media::capture {

namespace {

[[noreturn]] void panic(const char* where) noexcept {
  std::fprintf(stderr, "panic in pelm-capture %s \xe2\x80\x94 aborting\n", where);
  std::fflush(stderr);
  std::abort();
}

std::string text_of(const char* s) {
  return s == nullptr ? std::string() : pelm_base::text::to_utf8_lossy(s);
}

CaptureThreadObserver& thread_observer(void* user_data) {
  return *static_cast<CaptureThreadObserver*>(user_data);
}

CaptureObserver& observer(void* user_data) { return *static_cast<CaptureObserver*>(user_data); }

// A frame that cannot be used is released rather than passed on.
bool usable(pelm_capture_frame* frame) {
  return pelm_capture_frame_width(frame) >= 1 && pelm_capture_frame_height(frame) >= 1 &&
         pelm_capture_frame_stride(frame) >= 1;
}

}  // namespace

std::optional<CompressedCursor> compress_cursor_bc3(std::span<const std::uint8_t> bgra,
                                                    std::int32_t width, std::int32_t height) {
  if (bgra.empty() || width <= 0 || height <= 0) return std::nullopt;
  if (bgra.size() / 4 / static_cast<std::uint64_t>(width) < static_cast<std::uint64_t>(height)) {
    return std::nullopt;
  }
  const std::uint64_t bx = (static_cast<std::uint64_t>(width) + 3) / 4;
  const std::uint64_t by = (static_cast<std::uint64_t>(height) + 3) / 4;
  CompressedCursor out;
  out.blocks.assign(bx * by * 16, 0);
  if (pelm_bc3_compress_cursor(bgra.data(), width, height, out.blocks.data(), out.blocks.size(),
                               &out.blocks_x, &out.blocks_y) != 0) {
    return std::nullopt;
  }
  return out;
}

void mark_changed(const pelm_capture_frame* frame, encode::BlockMap& blocks) {
  const std::int32_t count = pelm_capture_frame_changed_count(frame);
  for (std::int32_t i = 0; i < count; ++i) {
    pelm_capture_rect r{};
    if (pelm_capture_frame_changed_rect(frame, i, &r) == 0)
      blocks.mark(r.x, r.y, r.width, r.height);
  }
}

void thread_on_frame(void* user_data, pelm_capture_frame* frame) noexcept {
  try {
    if (!usable(frame)) {
      pelm_capture_frame_release(frame);
      return;
    }
    thread_observer(user_data).on_frame(frame);
  } catch (...) {
    panic("thread_on_frame");
  }
}

void thread_on_cursor_image(void* user_data, std::int32_t width, std::int32_t height,
                            std::int32_t hotspot_x, std::int32_t hotspot_y,
                            const std::uint8_t* pixels, std::uint64_t byte_count) noexcept {
  try {
    CursorBitmap cursor;
    if (pixels != nullptr && byte_count > 0) cursor.pixels.assign(pixels, pixels + byte_count);
    cursor.width = width;
    cursor.height = height;
    cursor.hotspot_x = hotspot_x;
    cursor.hotspot_y = hotspot_y;
    thread_observer(user_data).on_cursor_image(std::move(cursor));
  } catch (...) {
    panic("thread_on_cursor_image");
  }
}

void thread_on_screen_sources(void* user_data, const pelm_screen_source* sources,
                              std::uint64_t count) noexcept {
  try {
    std::vector<SourceInfo> list;
    if (sources != nullptr) {
      list.reserve(count);
      for (std::uint64_t i = 0; i < count; ++i) {
        const pelm_screen_source& s = sources[i];
        list.push_back(
            SourceInfo{text_of(s.title), s.id, s.display_id, s.x, s.y, s.width, s.height});
      }
    }
    thread_observer(user_data).on_screen_sources(std::move(list));
  } catch (...) {
    panic("thread_on_screen_sources");
  }
}

void thread_on_source_selected(void* user_data, std::int64_t id) noexcept {
  try {
    thread_observer(user_data).on_source_selected(id);
  } catch (...) {
    panic("thread_on_source_selected");
  }
}

void thread_on_failed(void* user_data, const char* code) noexcept {
  try {
    thread_observer(user_data).on_failed(text_of(code));
  } catch (...) {
    panic("thread_on_failed");
  }
}

void thread_on_log(void* user_data, const char* line) noexcept {
  try {
    if (line == nullptr) return;
    thread_observer(user_data).on_log(text_of(line));
  } catch (...) {
    panic("thread_on_log");
  }
}

void thread_on_destroy(void* user_data) noexcept {
  try {
    delete static_cast<CaptureThreadObserver*>(user_data);
  } catch (...) {
    panic("thread_on_destroy");
  }
}

pelm_capture_thread_callbacks thread_callbacks(std::unique_ptr<CaptureThreadObserver> observer) {
  pelm_capture_thread_callbacks t{};
  t.on_frame = &thread_on_frame;
  t.on_cursor_image = &thread_on_cursor_image;
  t.on_screen_sources = &thread_on_screen_sources;
  t.on_source_selected = &thread_on_source_selected;
  t.on_failed = &thread_on_failed;
  t.on_log = &thread_on_log;
  t.on_destroy = &thread_on_destroy;
  t.user_data = observer.release();
  return t;
}

std::shared_ptr<CaptureThread> CaptureThread::create(
    std::unique_ptr<CaptureThreadObserver> observer) {
  const pelm_capture_thread_callbacks table = thread_callbacks(std::move(observer));
  pelm_capture_thread* handle = pelm_capture_thread_create(&table);
  if (handle == nullptr) {
    thread_on_destroy(table.user_data);
    return nullptr;
  }
  return std::shared_ptr<CaptureThread>(new CaptureThread(handle));
}

CaptureThread::~CaptureThread() { pelm_capture_thread_release(handle_); }

void CaptureThread::start() { pelm_capture_thread_start(handle_); }

void CaptureThread::refresh_screen_sources() {
  pelm_capture_thread_refresh_screen_sources(handle_);
}

void CaptureThread::select_source_id(std::int64_t id) {
  pelm_capture_thread_select_source_id(handle_, id);
}

void CaptureThread::request_frame() { pelm_capture_thread_request_frame(handle_); }

std::string CaptureError::to_string() const {
  switch (kind_) {
    case Kind::NotReady:
      return "capturer not ready";
    case Kind::Internal:
      return "capturer internal error";
    case Kind::Create:
      return "capturer create failed: " + text_;
  }
  return "capturer internal error";
}

void on_frame(void* user_data, pelm_capture_frame* frame) noexcept {
  try {
    if (!usable(frame)) {
      pelm_capture_frame_release(frame);
      return;
    }
    observer(user_data).on_frame(frame);
  } catch (...) {
    panic("on_frame");
  }
}

void on_failure(void* user_data, std::int32_t permanent) noexcept {
  try {
    observer(user_data).on_capture_failure(permanent != 0);
  } catch (...) {
    panic("on_failure");
  }
}

void on_log(void* user_data, const char* line) noexcept {
  try {
    if (line == nullptr) return;
    observer(user_data).on_log(text_of(line));
  } catch (...) {
    panic("on_log");
  }
}

bool is_cancelled(void* user_data) noexcept {
  try {
    return observer(user_data).is_cancelled();
  } catch (...) {
    panic("is_cancelled");
  }
}

void on_destroy(void* user_data) noexcept {
  try {
    delete static_cast<CaptureObserver*>(user_data);
  } catch (...) {
    panic("on_destroy");
  }
}

pelm_capture_callbacks capture_callbacks(std::unique_ptr<CaptureObserver> observer) {
  pelm_capture_callbacks t{};
  t.on_frame = &on_frame;
  t.on_failure = &on_failure;
  t.on_log = &on_log;
  t.is_cancelled = &is_cancelled;
  t.on_destroy = &on_destroy;
  t.user_data = observer.release();
  return t;
}

void free_capture_callbacks(pelm_capture_callbacks& table) noexcept {
  on_destroy(table.user_data);
  table.user_data = nullptr;
}

}  // namespace pelm_media::capture
