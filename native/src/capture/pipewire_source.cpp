#include "native/src/capture/pipewire_source.hpp"

#include <pipewire/pipewire.h>
#include <spa/buffer/meta.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>

#include "modules/desktop_capture/linux/wayland/shared_screencast_stream.h"
#include "native/src/capture/pipewire_buffer.hpp"

namespace pelm_native::capture {

namespace {

// The cursor metadata of a bitmap of `w` x `h`: what mutter writes.
constexpr int cursor_meta_size(int w, int h) {
  return static_cast<int>(sizeof(spa_meta_cursor) + sizeof(spa_meta_bitmap)) + w * h * 4;
}

// Damage rectangles taken per buffer; mutter says fewer or the whole.
constexpr int kDamageRects = 32;

// A picture in a buffer of the stream: B, G, R, X pixels of `size`, and
// where it may differ from the buffer before (all of it when not said).
struct View {
  const std::uint8_t* pixels = nullptr;
  int stride = 0;
  webrtc::DesktopSize size;
  webrtc::DesktopRegion damage;
  bool damage_said = false;
};

// The picture of `b` in the stream's `format`; false for a buffer without
// one (mutter's buffers that only move the cursor carry no data).
bool view_of(const spa_buffer* b, const pipewire::Format& format, View* v) {
  const auto picture = pipewire::read_picture(b, format);
  if (!picture) return false;
  v->pixels = picture->pixels;
  v->stride = picture->stride;
  v->size = webrtc::DesktopSize(picture->width, picture->height);
  v->damage.Clear();
  for (const auto& r : picture->damage) {
    v->damage.AddRect(webrtc::DesktopRect::MakeXYWH(r.x, r.y, r.width, r.height));
  }
  v->damage_said = picture->damage_said;
  return true;
}

// A new cursor image in the cursor metadata of `b`, or null.
std::unique_ptr<webrtc::MouseCursor> cursor_of(const spa_buffer* b) {
  const auto c = pipewire::read_cursor(b);
  if (!c) return nullptr;
  auto image =
      std::make_unique<webrtc::BasicDesktopFrame>(webrtc::DesktopSize(c->width, c->height));
  const std::size_t row = static_cast<std::size_t>(c->width) * 4;
  for (int y = 0; y < c->height; ++y) {
    std::memcpy(image->data() + static_cast<std::ptrdiff_t>(y) * image->stride(),
                c->bgra.data() + static_cast<std::size_t>(y) * row, row);
  }
  return std::make_unique<webrtc::MouseCursor>(image.release(),
                                               webrtc::DesktopVector(c->hotspot_x, c->hotspot_y));
}

}  // namespace

// The stream and its thread. The loop's lock guards the stream and the
// buffer kept back; the source's mutex its pictures (taken in that order).
struct PipeWireSource::Stream {
  PipeWireSource* source = nullptr;
  pw_thread_loop* loop = nullptr;
  pw_context* context = nullptr;
  pw_core* core = nullptr;
  pw_stream* stream = nullptr;
  spa_hook core_listener{};
  spa_hook stream_listener{};
  pipewire::Format format{};
  bool connected = false;
  std::uint32_t node_id = 0;

  // Whether a picture came since the stream last began streaming, and the
  // timer that connects it anew when none came in time (see on_no_picture),
  // for a node whose producer may never send a first one.
  bool reconnect_until_picture = false;
  bool pictured = false;
  bool reconnecting = false;
  spa_source* picture_timer = nullptr;
  std::atomic<int> reconnects{0};
  int reconnects_logged = 0;

  // The newest buffer, kept back while no picture may be written, and the
  // damage since the last one written.
  pw_buffer* held = nullptr;
  webrtc::DesktopRegion carry;
  std::atomic<bool> holding{false};

  // Whether the buffers carry damage (-1 before the first), for the log.
  std::atomic<int> damage_said{-1};
  bool damage_logged = false;

  std::unique_ptr<webrtc::MouseCursor> cursor;  // under the source's mutex

  mutable std::mutex failure_mutex;
  std::string failure;

  void fail(const std::string& why) {
    {
      std::lock_guard lock(failure_mutex);
      if (failure.empty()) failure = why;
    }
    source->signal_ready();
  }
  std::string failed() const {
    std::lock_guard lock(failure_mutex);
    return failure;
  }

  ~Stream() {
    if (loop != nullptr) pw_thread_loop_stop(loop);
    if (picture_timer != nullptr)
      pw_loop_destroy_source(pw_thread_loop_get_loop(loop), picture_timer);
    if (stream != nullptr) {
      pw_stream_disconnect(stream);
      pw_stream_destroy(stream);
    }
    if (core != nullptr) pw_core_disconnect(core);
    if (context != nullptr) pw_context_destroy(context);
    if (loop != nullptr) pw_thread_loop_destroy(loop);
  }

  // Writes the buffer kept back into the pictures when one may be
  // written, and gives it back to the stream; the loop's lock is held.
  void write_held() {
    if (held == nullptr) return;
    View v;
    if (!view_of(held->buffer, format, &v)) {
      pw_stream_queue_buffer(stream, held);
      held = nullptr;
      holding = false;
      return;
    }
    pelm_base::MutexLock lock(source->mutex_);
    auto changed = write_changes(source->pool_, v.pixels, v.stride, v.size, carry, kTile);
    if (!changed) {
      holding = true;
      return;
    }
    if (!changed->is_empty()) {
      source->pending_.AddRegion(*changed);
      source->signal_ready();
    }
    carry.Clear();
    pw_stream_queue_buffer(stream, held);
    held = nullptr;
    holding = false;
  }

  void take(pw_buffer* b) {
    if (auto c = cursor_of(b->buffer)) {
      {
        pelm_base::MutexLock lock(source->mutex_);
        cursor = std::move(c);
      }
      source->signal_ready();
    }
    View v;
    if (!view_of(b->buffer, format, &v)) {
      pw_stream_queue_buffer(stream, b);
      return;
    }
    damage_said = v.damage_said ? 1 : 0;
    pictured = true;
    // A newer picture replaces the one kept back; its damage stays.
    if (held != nullptr) pw_stream_queue_buffer(stream, held);
    held = b;
    carry.AddRegion(v.damage);
    write_held();
  }

  static void on_process(void* data) {
    auto* s = static_cast<Stream*>(data);
    while (pw_buffer* b = pw_stream_dequeue_buffer(s->stream)) s->take(b);
  }

  static void on_remove_buffer(void* data, pw_buffer* b) {
    auto* s = static_cast<Stream*>(data);
    if (s->held != b) return;
    // Its picture goes with it: the next buffer brings all of its damage.
    s->held = nullptr;
    s->holding = false;
    s->carry.SetRect(webrtc::DesktopRect::MakeWH(s->format.width, s->format.height));
  }

  static void on_state_changed(void* data, pw_stream_state, pw_stream_state state,
                               const char* error) {
    auto* s = static_cast<Stream*>(data);
    if (state == PW_STREAM_STATE_ERROR) {
      s->fail(std::string("the PipeWire stream failed: ") +
              (error != nullptr ? error : "no reason"));
    } else if (state == PW_STREAM_STATE_UNCONNECTED && s->reconnecting) {
      // Our own new connection (on_no_picture).
    } else if (state == PW_STREAM_STATE_UNCONNECTED && s->connected) {
      s->fail("the PipeWire stream ended");
    } else if (state == PW_STREAM_STATE_PAUSED || state == PW_STREAM_STATE_STREAMING) {
      s->connected = true;
      if (state == PW_STREAM_STATE_STREAMING && !s->pictured) s->arm_picture_timer();
    }
  }

  static void on_param_changed(void* data, std::uint32_t id, const spa_pod* param) {
    auto* s = static_cast<Stream*>(data);
    if (param == nullptr || id != SPA_PARAM_Format) return;
    const auto format = pipewire::read_format(param);
    if (!format) return;
    s->format = *format;
    const auto [stride, size] = pipewire::buffer_size(*format);
    constexpr int kRegion = static_cast<int>(sizeof(spa_meta_region));
    std::uint8_t buffer[1024];
    spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof(buffer));
    const spa_pod* params[5];
    params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_buffers,
        SPA_POD_CHOICE_RANGE_Int(8, 2, 16), SPA_PARAM_BUFFERS_blocks, SPA_POD_Int(1),
        SPA_PARAM_BUFFERS_size, SPA_POD_Int(size), SPA_PARAM_BUFFERS_stride, SPA_POD_Int(stride),
        SPA_PARAM_BUFFERS_dataType,
        SPA_POD_CHOICE_FLAGS_Int((1 << SPA_DATA_MemFd) | (1 << SPA_DATA_MemPtr))));
    params[1] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type,
        SPA_POD_Id(SPA_META_Header), SPA_PARAM_META_size,
        SPA_POD_Int(static_cast<int>(sizeof(spa_meta_header)))));
    params[2] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type,
        SPA_POD_Id(SPA_META_VideoCrop), SPA_PARAM_META_size, SPA_POD_Int(kRegion)));
    params[3] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type,
        SPA_POD_Id(SPA_META_VideoDamage), SPA_PARAM_META_size,
        SPA_POD_CHOICE_RANGE_Int(kRegion * kDamageRects, kRegion, kRegion * kDamageRects)));
    params[4] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type,
        SPA_POD_Id(SPA_META_Cursor), SPA_PARAM_META_size,
        SPA_POD_CHOICE_RANGE_Int(cursor_meta_size(64, 64), cursor_meta_size(1, 1),
                                 cursor_meta_size(384, 384))));
    pw_stream_update_params(s->stream, params, 5);
  }

  // How long a stream that began streaming may go without a picture (the
  // first time, then doubled up to kMaxPictureWaitMs: a slow machine's
  // first paint is not cut short for good), and how often it is connected
  // anew before the screen's next change is left to bring one. Each new
  // connection is the compositor's new chance at a first picture: mutter
  // 43 misses it about every other time (see on_no_picture).
  static constexpr std::int64_t kPictureWaitMs = 500;
  static constexpr std::int64_t kMaxPictureWaitMs = 2000;
  static constexpr int kMaxReconnects = 8;

  void arm_picture_timer() {
    if (picture_timer == nullptr || !reconnect_until_picture) return;
    const std::int64_t ms =
        std::min(kPictureWaitMs << std::min(reconnects.load(), 8), kMaxPictureWaitMs);
    timespec value{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1'000'000};
    pw_loop_update_timer(pw_thread_loop_get_loop(loop), picture_timer, &value, nullptr, false);
  }

  // Mutter 43 with the cursor as metadata sends a stream that begins
  // streaming a cursor-only buffer at once (its pointer tracking starts),
  // and that buffer's time makes the picture of the repaint it asks for
  // next "too early" for the stream's frame rate whenever that repaint
  // comes within a frame interval: the picture is dropped, and its
  // follow-up never comes. The stream then sends cursor-only buffers until
  // the monitor's picture changes, which on a still screen is never. A new
  // connection makes mutter start the stream again, with a new repaint.
  static void on_no_picture(void* data, std::uint64_t) {
    auto* s = static_cast<Stream*>(data);
    if (s->pictured || s->reconnects >= kMaxReconnects || s->stream == nullptr) return;
    ++s->reconnects;
    s->reconnecting = true;
    pw_stream_disconnect(s->stream);
    const int res = s->connect_stream();
    s->reconnecting = false;
    if (res < 0)
      s->fail("the PipeWire stream of node " + std::to_string(s->node_id) +
              " cannot be connected again");
    s->source->signal_ready();
  }

  static void on_core_error(void* data, std::uint32_t id, int, int res, const char* message) {
    if (id != PW_ID_CORE) return;
    static_cast<Stream*>(data)->fail(
        "the PipeWire connection failed: " + std::string(message != nullptr ? message : "") + " (" +
        std::to_string(res) + ")");
  }

  // Connects the stream to the node; the loop's lock is held.
  int connect_stream() {
    spa_rectangle size{1920, 1080}, min_size{1, 1},
        max_size{pipewire::kMaxSide, pipewire::kMaxSide};
    spa_fraction rate{0, 1}, min_rate{0, 1}, max_rate{60, 1};
    std::uint8_t buffer[1024];
    spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof(buffer));
    const spa_pod* params[1];
    params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType,
        SPA_POD_Id(SPA_MEDIA_TYPE_video), SPA_FORMAT_mediaSubtype,
        SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format,
        SPA_POD_CHOICE_ENUM_Id(3, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRx,
                               SPA_VIDEO_FORMAT_BGRA),
        SPA_FORMAT_VIDEO_size, SPA_POD_CHOICE_RANGE_Rectangle(&size, &min_size, &max_size),
        SPA_FORMAT_VIDEO_framerate, SPA_POD_CHOICE_RANGE_Fraction(&rate, &min_rate, &max_rate)));
    return pw_stream_connect(
        stream, PW_DIRECTION_INPUT, node_id,
        static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS),
        params, 1);
  }

  bool open(std::uint32_t node_id, std::string* why) {
    static const pw_core_events core_events = [] {
      pw_core_events e{};
      e.version = PW_VERSION_CORE_EVENTS;
      e.error = &Stream::on_core_error;
      return e;
    }();
    static const pw_stream_events stream_events = [] {
      pw_stream_events e{};
      e.version = PW_VERSION_STREAM_EVENTS;
      e.state_changed = &Stream::on_state_changed;
      e.param_changed = &Stream::on_param_changed;
      e.remove_buffer = &Stream::on_remove_buffer;
      e.process = &Stream::on_process;
      return e;
    }();
    pw_init(nullptr, nullptr);
    loop = pw_thread_loop_new("pelm-pipewire", nullptr);
    if (loop == nullptr) {
      *why = "no PipeWire thread";
      return false;
    }
    context = pw_context_new(pw_thread_loop_get_loop(loop), nullptr, 0);
    if (context == nullptr || pw_thread_loop_start(loop) < 0) {
      *why = "no PipeWire context";
      return false;
    }
    pw_thread_loop_lock(loop);
    core = pw_context_connect(context, nullptr, 0);
    if (core == nullptr) {
      pw_thread_loop_unlock(loop);
      *why = "PipeWire cannot be reached";
      return false;
    }
    pw_core_add_listener(core, &core_listener, &core_events, this);
    stream = pw_stream_new(
        core, "pelm-screen",
        pw_properties_new_string("media.type=Video media.category=Capture media.role=Screen"));
    if (stream == nullptr) {
      pw_thread_loop_unlock(loop);
      *why = "no PipeWire stream";
      return false;
    }
    pw_stream_add_listener(stream, &stream_listener, &stream_events, this);
    this->node_id = node_id;
    picture_timer = pw_loop_add_timer(pw_thread_loop_get_loop(loop), &Stream::on_no_picture, this);
    const int res = connect_stream();
    pw_thread_loop_unlock(loop);
    if (res < 0) {
      *why = "the PipeWire stream of node " + std::to_string(node_id) + " cannot be connected";
      return false;
    }
    return true;
  }
};

PipeWireSource::PipeWireSource(Logger log, NodeOpener open, std::function<void()> prepare)
    : log_(std::move(log)),
      ready_fd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)),
      open_(std::move(open)),
      prepare_(std::move(prepare)) {}

PipeWireSource::~PipeWireSource() {
  // The stream's thread writes into the pictures: it stops first.
  stream_.reset();
  node_.reset();
  if (ready_fd_ >= 0) ::close(ready_fd_);
}

void PipeWireSource::signal_ready() const {
  if (ready_fd_ < 0) return;
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(ready_fd_, &one, sizeof one);
}

void PipeWireSource::prepare() {
  if (prepare_) prepare_();
}

bool PipeWireSource::start(std::uint32_t display_id, std::string* why) {
  stream_.reset();
  node_.reset();
  auto node = open_(display_id);
  if (!node) {
    *why = node.error();
    return false;
  }
  node_ = std::move(*node);
  const PipeWireNode& monitor = *node_;
  if (!webrtc::InitPipewireStubs()) {
    *why = "the PipeWire library cannot be loaded";
    return false;
  }
  {
    pelm_base::MutexLock lock(mutex_);
    pool_.clear();
    pending_.Clear();
  }
  auto stream = std::make_unique<Stream>();
  stream->source = this;
  stream->reconnect_until_picture = monitor.reconnect_until_picture;
  std::string failed;
  if (!stream->open(monitor.node_id, &failed)) {
    *why = "the PipeWire stream of " + monitor.connector + " did not start: " + failed;
    return false;
  }
  stream_ = std::move(stream);
  log_("pipewire stream of " + monitor.connector +
       " started: node=" + std::to_string(monitor.node_id));
  return true;
}

bool PipeWireSource::lost() const {
  return !node_ || node_->lost() || (stream_ && !stream_->failed().empty());
}

std::string PipeWireSource::lost_reason() const {
  if (!node_) return "no session";
  if (node_->lost()) return node_->lost_reason();
  return stream_ ? stream_->failed() : std::string("no stream");
}

bool PipeWireSource::changed() {
  if (!stream_) return false;
  if (ready_fd_ >= 0) {
    std::uint64_t count = 0;
    [[maybe_unused]] const ssize_t n = ::read(ready_fd_, &count, sizeof count);
  }
  if (stream_->holding) {
    pw_thread_loop_lock(stream_->loop);
    stream_->write_held();
    pw_thread_loop_unlock(stream_->loop);
    // Still kept back: the next pass tries again, without waiting.
    if (stream_->holding) signal_ready();
  }
  if (const int n = stream_->reconnects; n != stream_->reconnects_logged) {
    stream_->reconnects_logged = n;
    log_("pipewire stream of " + node_->connector + " sent no picture in time: connected anew (" +
         std::to_string(n) + " of at most " + std::to_string(Stream::kMaxReconnects) + ")");
  }
  if (!stream_->damage_logged && stream_->damage_said >= 0) {
    stream_->damage_logged = true;
    log_(stream_->damage_said == 1
             ? "pipewire buffers carry their damage: the tiles it touches are compared"
             : "pipewire buffers carry no damage: every tile is compared");
  }
  pelm_base::MutexLock lock(mutex_);
  return !pending_.is_empty();
}

std::unique_ptr<webrtc::MouseCursor> PipeWireSource::cursor() {
  if (!stream_) return nullptr;
  pelm_base::MutexLock lock(mutex_);
  return std::move(stream_->cursor);
}

}  // namespace pelm_native::capture
