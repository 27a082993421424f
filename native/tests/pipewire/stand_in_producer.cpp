// A PipeWire video source standing in for a KWin screen cast, for the
// PipeWire source's test: a node of the PipeWire daemon of
// $XDG_RUNTIME_DIR sending a 1280x720 BGRx picture 30 times a second while
// a consumer is linked: the scene the desktop tests show (dark grey, the
// red patch at 700,300), and, from the 30th picture sent on, a white square
// at 100,100 (40 px) over it. Prints "node ID" once PipeWire has made the
// node, and runs until killed.
//
// A program of its own: the WebRTC library carries its own definitions of
// PipeWire's functions (calls through pointers it sets when its stream
// starts), which would take the place of the real ones in a program that
// links both.
#include <pipewire/pipewire.h>
#include <spa/param/buffers.h>
#include <spa/param/video/format-utils.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

constexpr int kWidth = 1280;
constexpr int kHeight = 720;
constexpr int kStride = kWidth * 4;
constexpr int kSquareFrom = 30;

struct Producer {
  pw_thread_loop* loop = nullptr;
  pw_stream* stream = nullptr;
  spa_hook listener{};
  std::atomic<bool> streaming{false};
  bool told = false;
  bool said_empty = false;
  int sent = 0;
  std::vector<std::uint8_t> scene;
  std::vector<std::uint8_t> with_square;
};

void draw(std::vector<std::uint8_t>& picture, bool square) {
  picture.resize(static_cast<std::size_t>(kStride) * kHeight);
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      std::uint8_t* p = picture.data() + static_cast<std::size_t>(y) * kStride + x * 4;
      const bool patch = x >= 700 && x < 1020 && y >= 300 && y < 540;
      const bool in_square = square && x >= 100 && x < 140 && y >= 100 && y < 140;
      p[0] = in_square ? 0xff : patch ? 0x24 : 0x33;  // B
      p[1] = in_square ? 0xff : patch ? 0x1b : 0x33;  // G
      p[2] = in_square ? 0xff : patch ? 0xe0 : 0x33;  // R
      p[3] = 0xff;
    }
  }
}

void on_state(void* data, pw_stream_state, pw_stream_state state, const char* error) {
  auto* self = static_cast<Producer*>(data);
  std::fprintf(stderr, "state %s%s%s\n", pw_stream_state_as_string(state), error ? ": " : "",
               error ? error : "");
  if (!self->told && (state == PW_STREAM_STATE_PAUSED || state == PW_STREAM_STATE_STREAMING)) {
    const std::uint32_t node = pw_stream_get_node_id(self->stream);
    if (node != SPA_ID_INVALID) {
      std::printf("node %u\n", node);
      std::fflush(stdout);
      self->told = true;
    }
  }
  self->streaming = state == PW_STREAM_STATE_STREAMING;
}

void on_param(void* data, std::uint32_t id, const spa_pod* param) {
  auto* self = static_cast<Producer*>(data);
  if (param == nullptr || id != SPA_PARAM_Format) return;
  std::uint8_t buffer[1024];
  spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
  const spa_pod* params[] = {static_cast<const spa_pod*>(spa_pod_builder_add_object(
      &b, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_buffers,
      SPA_POD_CHOICE_RANGE_Int(4, 2, 8), SPA_PARAM_BUFFERS_blocks, SPA_POD_Int(1),
      SPA_PARAM_BUFFERS_size, SPA_POD_Int(kStride * kHeight), SPA_PARAM_BUFFERS_stride,
      SPA_POD_Int(kStride)))};
  pw_stream_update_params(self->stream, params, 1);
}

void on_process(void* data) {
  auto* self = static_cast<Producer*>(data);
  pw_buffer* b = pw_stream_dequeue_buffer(self->stream);
  if (b == nullptr) return;
  spa_data& d = b->buffer->datas[0];
  const auto& picture = self->sent >= kSquareFrom ? self->with_square : self->scene;
  if (d.data != nullptr && d.maxsize >= picture.size()) {
    std::memcpy(d.data, picture.data(), picture.size());
    d.chunk->offset = 0;
    d.chunk->size = static_cast<std::uint32_t>(picture.size());
    d.chunk->stride = kStride;
    if (++self->sent == 1) std::fprintf(stderr, "first picture sent\n");
  } else if (!self->said_empty) {
    std::fprintf(stderr, "a buffer without memory (%u bytes)\n", d.maxsize);
    self->said_empty = true;
  }
  pw_stream_queue_buffer(self->stream, b);
}

void on_timer(void* data, std::uint64_t) {
  auto* self = static_cast<Producer*>(data);
  if (self->streaming) pw_stream_trigger_process(self->stream);
}

}  // namespace

int main() {
  Producer self;
  draw(self.scene, false);
  draw(self.with_square, true);
  pw_init(nullptr, nullptr);
  self.loop = pw_thread_loop_new("pelm-stand-in", nullptr);
  pw_context* context = pw_context_new(pw_thread_loop_get_loop(self.loop), nullptr, 0);
  pw_thread_loop_lock(self.loop);
  pw_thread_loop_start(self.loop);
  pw_core* core = pw_context_connect(context, nullptr, 0);
  if (core == nullptr) {
    std::fprintf(stderr, "no PipeWire daemon: %s\n", std::strerror(errno));
    pw_thread_loop_unlock(self.loop);
    return 1;
  }
  self.stream =
      pw_stream_new(core, "pelm-stand-in",
                    pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY, "Source",
                                      PW_KEY_MEDIA_CLASS, "Video/Source", nullptr));
  static const pw_stream_events events = [] {
    pw_stream_events e{};
    e.version = PW_VERSION_STREAM_EVENTS;
    e.state_changed = &on_state;
    e.param_changed = &on_param;
    e.process = &on_process;
    return e;
  }();
  pw_stream_add_listener(self.stream, &self.listener, &events, &self);
  std::uint8_t buffer[1024];
  spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
  spa_video_info_raw info{};
  info.format = SPA_VIDEO_FORMAT_BGRx;
  info.size = SPA_RECTANGLE(kWidth, kHeight);
  info.framerate = SPA_FRACTION(0, 1);
  const spa_pod* params[] = {spa_format_video_raw_build(&b, SPA_PARAM_EnumFormat, &info)};
  pw_stream_connect(
      self.stream, PW_DIRECTION_OUTPUT, PW_ID_ANY,
      static_cast<pw_stream_flags>(PW_STREAM_FLAG_DRIVER | PW_STREAM_FLAG_MAP_BUFFERS), params, 1);
  spa_source* timer = pw_loop_add_timer(pw_thread_loop_get_loop(self.loop), &on_timer, &self);
  timespec first{0, 33'000'000};
  timespec every{0, 33'000'000};
  pw_loop_update_timer(pw_thread_loop_get_loop(self.loop), timer, &first, &every, false);
  pw_thread_loop_unlock(self.loop);

  // Until killed (the test's end).
  for (;;) ::pause();
}
