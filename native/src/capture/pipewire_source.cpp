#include "native/src/capture/pipewire_source.hpp"

#include <pipewire/pipewire.h>
#include <spa/buffer/meta.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <string>

#include "modules/desktop_capture/linux/wayland/shared_screencast_stream.h"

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
bool view_of(const spa_buffer* b, const spa_video_info_raw& format, View* v) {
  if (b->n_datas < 1 || b->datas[0].data == nullptr || b->datas[0].chunk == nullptr) return false;
  const spa_data& d = b->datas[0];
  if (d.chunk->size == 0 || (d.chunk->flags & SPA_CHUNK_FLAG_CORRUPTED) != 0) return false;
  const auto* header = static_cast<const spa_meta_header*>(
      spa_buffer_find_meta_data(b, SPA_META_Header, sizeof(spa_meta_header)));
  if (header != nullptr && (header->flags & SPA_META_HEADER_FLAG_CORRUPTED) != 0) return false;
  const int width = static_cast<int>(format.size.width);
  const int height = static_cast<int>(format.size.height);
  const int stride = d.chunk->stride > 0 ? d.chunk->stride : width * 4;
  if (width <= 0 || height <= 0 || stride < width * 4) return false;
  const std::uint64_t end = static_cast<std::uint64_t>(d.chunk->offset) +
                            static_cast<std::uint64_t>(stride) * static_cast<std::uint64_t>(height);
  if (end > d.maxsize) return false;
  v->pixels = static_cast<const std::uint8_t*>(d.data) + d.chunk->offset;
  v->stride = stride;
  webrtc::DesktopRect area = webrtc::DesktopRect::MakeWH(width, height);
  const auto* crop = static_cast<const spa_meta_region*>(
      spa_buffer_find_meta_data(b, SPA_META_VideoCrop, sizeof(spa_meta_region)));
  if (crop != nullptr && spa_meta_region_is_valid(crop)) {
    const auto r = webrtc::DesktopRect::MakeXYWH(crop->region.position.x, crop->region.position.y,
                                                 static_cast<int>(crop->region.size.width),
                                                 static_cast<int>(crop->region.size.height));
    if (area.ContainsRect(r)) area = r;
  }
  v->pixels += static_cast<std::ptrdiff_t>(area.top()) * stride + area.left() * 4;
  v->size = area.size();
  v->damage.Clear();
  v->damage_said = false;
  if (spa_meta* m = spa_buffer_find_meta(b, SPA_META_VideoDamage)) {
    spa_meta_region* r = nullptr;
    spa_meta_for_each(r, m) {
      if (!spa_meta_region_is_valid(r)) break;
      auto rect = webrtc::DesktopRect::MakeXYWH(r->region.position.x, r->region.position.y,
                                                static_cast<int>(r->region.size.width),
                                                static_cast<int>(r->region.size.height));
      rect.IntersectWith(area);
      rect.Translate(-area.left(), -area.top());
      if (!rect.is_empty()) v->damage.AddRect(rect);
      v->damage_said = true;
    }
  }
  if (!v->damage_said) v->damage.SetRect(webrtc::DesktopRect::MakeSize(v->size));
  return true;
}

// A new cursor image in the cursor metadata of `b`, or null.
std::unique_ptr<webrtc::MouseCursor> cursor_of(const spa_buffer* b) {
  const spa_meta* m = spa_buffer_find_meta(b, SPA_META_Cursor);
  if (m == nullptr || m->size < sizeof(spa_meta_cursor)) return nullptr;
  const auto* c = static_cast<const spa_meta_cursor*>(m->data);
  if (c->id == 0 || c->bitmap_offset < sizeof(spa_meta_cursor) ||
      c->bitmap_offset + sizeof(spa_meta_bitmap) > m->size) {
    return nullptr;
  }
  const auto* bitmap = SPA_PTROFF(c, c->bitmap_offset, const spa_meta_bitmap);
  const bool bgra =
      bitmap->format == SPA_VIDEO_FORMAT_BGRA || bitmap->format == SPA_VIDEO_FORMAT_BGRx;
  const bool rgba =
      bitmap->format == SPA_VIDEO_FORMAT_RGBA || bitmap->format == SPA_VIDEO_FORMAT_RGBx;
  const int w = static_cast<int>(bitmap->size.width);
  const int h = static_cast<int>(bitmap->size.height);
  const int stride = bitmap->stride;
  if ((!bgra && !rgba) || w <= 0 || h <= 0 || w > 1024 || h > 1024 || stride < w * 4)
    return nullptr;
  if (c->bitmap_offset + static_cast<std::uint64_t>(bitmap->offset) +
          static_cast<std::uint64_t>(stride) * static_cast<std::uint64_t>(h) >
      m->size) {
    return nullptr;
  }
  const auto* pixels = SPA_PTROFF(bitmap, bitmap->offset, const std::uint8_t);
  auto image = std::make_unique<webrtc::BasicDesktopFrame>(webrtc::DesktopSize(w, h));
  for (int y = 0; y < h; ++y) {
    const std::uint8_t* from = pixels + static_cast<std::ptrdiff_t>(y) * stride;
    std::uint8_t* to = image->data() + static_cast<std::ptrdiff_t>(y) * image->stride();
    std::memcpy(to, from, static_cast<std::size_t>(w) * 4);
    if (rgba) {
      for (int x = 0; x < w * 4; x += 4) std::swap(to[x], to[x + 2]);
    }
  }
  return std::make_unique<webrtc::MouseCursor>(image.release(),
                                               webrtc::DesktopVector(c->hotspot.x, c->hotspot.y));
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
  spa_video_info_raw format{};
  bool connected = false;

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
    std::lock_guard lock(source->mutex_);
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
        std::lock_guard lock(source->mutex_);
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
    s->carry.SetRect(webrtc::DesktopRect::MakeWH(static_cast<int>(s->format.size.width),
                                                 static_cast<int>(s->format.size.height)));
  }

  static void on_state_changed(void* data, pw_stream_state, pw_stream_state state,
                               const char* error) {
    auto* s = static_cast<Stream*>(data);
    if (state == PW_STREAM_STATE_ERROR) {
      s->fail(std::string("the PipeWire stream failed: ") +
              (error != nullptr ? error : "no reason"));
    } else if (state == PW_STREAM_STATE_UNCONNECTED && s->connected) {
      s->fail("the PipeWire stream ended");
    } else if (state == PW_STREAM_STATE_PAUSED || state == PW_STREAM_STATE_STREAMING) {
      s->connected = true;
    }
  }

  static void on_param_changed(void* data, std::uint32_t id, const spa_pod* param) {
    auto* s = static_cast<Stream*>(data);
    if (param == nullptr || id != SPA_PARAM_Format) return;
    spa_video_info_raw info{};
    if (spa_format_video_raw_parse(param, &info) < 0) return;
    s->format = info;
    const int stride = SPA_ROUND_UP_N(static_cast<int>(info.size.width) * 4, 4);
    const int size = stride * static_cast<int>(info.size.height);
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

  static void on_core_error(void* data, std::uint32_t id, int, int res, const char* message) {
    if (id != PW_ID_CORE) return;
    static_cast<Stream*>(data)->fail(
        "the PipeWire connection failed: " + std::string(message != nullptr ? message : "") + " (" +
        std::to_string(res) + ")");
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
    spa_rectangle size{1920, 1080}, min_size{1, 1}, max_size{16384, 16384};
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
    const int res = pw_stream_connect(
        stream, PW_DIRECTION_INPUT, node_id,
        static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS),
        params, 1);
    pw_thread_loop_unlock(loop);
    if (res < 0) {
      *why = "the PipeWire stream of node " + std::to_string(node_id) + " cannot be connected";
      return false;
    }
    return true;
  }
};

PipeWireSource::PipeWireSource(Logger log, NodeOpener open)
    : log_(std::move(log)),
      ready_fd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)),
      open_(std::move(open)) {}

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
    std::lock_guard lock(mutex_);
    pool_.clear();
    pending_.Clear();
  }
  auto stream = std::make_unique<Stream>();
  stream->source = this;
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
  if (!stream_->damage_logged && stream_->damage_said >= 0) {
    stream_->damage_logged = true;
    log_(stream_->damage_said == 1
             ? "pipewire buffers carry their damage: the tiles it touches are compared"
             : "pipewire buffers carry no damage: every tile is compared");
  }
  std::lock_guard lock(mutex_);
  return !pending_.is_empty();
}

std::unique_ptr<webrtc::MouseCursor> PipeWireSource::cursor() {
  if (!stream_) return nullptr;
  std::lock_guard lock(mutex_);
  return std::move(stream_->cursor);
}

}  // namespace pelm_native::capture
