// The media side of the native capture interface: observer interfaces for
// the capture thread and the desktop capturer, the trampolines that connect
// them to the native callback tables, the shared owner of a capture thread,
// and BC3 compression of cursor images.
//
// A failure (exception) inside an observer never crosses into the native
// layer: the trampoline writes one fixed line to standard error and aborts
// the process.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "native/src/capture/pelm_capture.h"
#include "pelm-base/src/expected.hpp"
#include "pelm-media/src/encode/block_map.hpp"

namespace pelm_media::capture {

struct CursorBitmap {
  std::vector<std::uint8_t> pixels;  // BGRA rows of width x 4 bytes; empty: no image
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::int32_t hotspot_x = 0;
  std::int32_t hotspot_y = 0;
};

struct SourceInfo {
  std::string title;
  std::int64_t id = 0;
  std::int64_t display_id = 0;
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
  bool operator==(const SourceInfo&) const = default;
};

struct CompressedCursor {
  std::vector<std::uint8_t> blocks;  // BC3, 16 bytes per block
  std::uint32_t blocks_x = 0;
  std::uint32_t blocks_y = 0;
};

// Nothing when `bgra` is empty, width or height is not positive, or there
// are fewer than width x height x 4 bytes (the native compressor is then not
// called); otherwise the blocks, or nothing when the compressor refuses.
std::optional<CompressedCursor> compress_cursor_bc3(std::span<const std::uint8_t> bgra,
                                                    std::int32_t width, std::int32_t height);

// Marks the blocks that the frame's changed rectangles touch.
void mark_changed(const pelm_capture_frame* frame, encode::BlockMap& blocks);

// Called on the capture thread's worker.
class CaptureThreadObserver {
 public:
  virtual ~CaptureThreadObserver() = default;
  // Owns the frame: release it with pelm_capture_frame_release.
  virtual void on_frame(pelm_capture_frame* frame) = 0;
  virtual void on_cursor_image(CursorBitmap cursor) = 0;
  virtual void on_screen_sources(std::vector<SourceInfo> sources) = 0;
  virtual void on_source_selected(std::int64_t id) = 0;
  virtual void on_failed(std::string code) = 0;
  virtual void on_log(std::string line) = 0;
};

// The trampolines, in slot order. The user data is a boxed observer
// (CaptureThreadObserver*), deleted by thread_on_destroy.
void thread_on_frame(void* user_data, pelm_capture_frame* frame) noexcept;
void thread_on_cursor_image(void* user_data, std::int32_t width, std::int32_t height,
                            std::int32_t hotspot_x, std::int32_t hotspot_y,
                            const std::uint8_t* pixels, std::uint64_t byte_count) noexcept;
void thread_on_screen_sources(void* user_data, const pelm_screen_source* sources,
                              std::uint64_t count) noexcept;
void thread_on_source_selected(void* user_data, std::int64_t id) noexcept;
void thread_on_failed(void* user_data, const char* code) noexcept;
void thread_on_log(void* user_data, const char* line) noexcept;
void thread_on_destroy(void* user_data) noexcept;

// The table around a boxed observer (owned by the table from now on).
pelm_capture_thread_callbacks thread_callbacks(std::unique_ptr<CaptureThreadObserver> observer);

// One native capture thread, shared by reference counting; the last owner
// releases it (stops and joins the worker, destroys the observer).
class CaptureThread {
 public:
  // Nothing when the native object cannot be made (memory exhausted); the
  // observer is then destroyed here.
  static std::shared_ptr<CaptureThread> create(std::unique_ptr<CaptureThreadObserver> observer);
  ~CaptureThread();
  CaptureThread(const CaptureThread&) = delete;
  CaptureThread& operator=(const CaptureThread&) = delete;

  void start();
  void refresh_screen_sources();
  void select_source_id(std::int64_t id);
  // The next captured frame is passed on even when the screen did not change.
  void request_frame();
  pelm_capture_thread* raw() const { return handle_; }

 private:
  explicit CaptureThread(pelm_capture_thread* handle) : handle_(handle) {}
  pelm_capture_thread* handle_;
};

// -- the synchronous desktop capturer ----------------------------------------

class CaptureError {
 public:
  enum class Kind { NotReady, Internal, Create };
  static CaptureError not_ready() { return CaptureError(Kind::NotReady, {}); }
  static CaptureError internal() { return CaptureError(Kind::Internal, {}); }
  static CaptureError create(std::string text) {
    return CaptureError(Kind::Create, std::move(text));
  }
  Kind kind() const { return kind_; }
  // "capturer not ready", "capturer internal error",
  // "capturer create failed: <text>".
  std::string to_string() const;
  bool operator==(const CaptureError&) const = default;

 private:
  CaptureError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
};

// Called on the capturing thread.
class CaptureObserver {
 public:
  virtual ~CaptureObserver() = default;
  // Owns the frame: release it with pelm_capture_frame_release.
  virtual void on_frame(pelm_capture_frame* frame) = 0;
  virtual void on_capture_failure(bool permanent) = 0;
  virtual void on_log(std::string line) = 0;
  virtual bool is_cancelled() = 0;
};

void on_frame(void* user_data, pelm_capture_frame* frame) noexcept;
void on_failure(void* user_data, std::int32_t permanent) noexcept;
void on_log(void* user_data, const char* line) noexcept;
bool is_cancelled(void* user_data) noexcept;
void on_destroy(void* user_data) noexcept;

// The table around a boxed observer (owned by the table from now on).
pelm_capture_callbacks capture_callbacks(std::unique_ptr<CaptureObserver> observer);
// Destroys the boxed observer of a table that the native side did not take.
void free_capture_callbacks(pelm_capture_callbacks& table) noexcept;

}  // namespace pelm_media::capture
