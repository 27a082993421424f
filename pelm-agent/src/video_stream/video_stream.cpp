#include "pelm-agent/src/video_stream/video_stream.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "linux-host/desktop/displays.hpp"
#include "native/src/capture/pelm_capture.h"
#include "native/src/webrtc/pelm_webrtc.h"
#include "pelm-agent/src/video_stream/thread_name.hpp"
#include "pelm-base/src/log/log.hpp"
#include "pelm-core/src/a1dc/packetizer.hpp"
#include "pelm-media/src/encode/av1_encoder.hpp"
#include "pelm-media/src/encode/screen_picture.hpp"
#include "pelm-platform/src/mac/permissions.hpp"

namespace pelm_agent::video_stream {

namespace {

constexpr std::string_view kTarget = "pelm_agent::video_stream";
// The pause before a frame that only refines what the last frames coded.
constexpr std::uint64_t kRefineFrameMs = 100;
namespace arc = pelm_core::arc;
namespace capture = pelm_media::capture;
using pelm_base::log::display;

std::int32_t round_i32(double v) {
  if (!std::isfinite(v)) return 0;
  const double r = std::round(v);
  return static_cast<std::int32_t>(std::clamp(r, -2147483648.0, 2147483647.0));
}

// Where the picture lies: the selected display's bounds while it is active,
// else the frame's own corner and size.
DisplayRect display_rect_for(std::uint64_t display, pelm_capture_frame* frame) {
  if (display >= 1 && display <= 0xffffffffULL) {
    auto displays = linux_host::display::system();
    const auto id = static_cast<std::uint32_t>(display);
    if (displays->is_active(id)) {
      const linux_host::display::Rect b = displays->bounds(id);
      const DisplayRect r{round_i32(b.x), round_i32(b.y), round_i32(b.width), round_i32(b.height)};
      if (r.width > 0 && r.height > 0) return r;
    }
  }
  return DisplayRect{pelm_capture_frame_top_left_x(frame), pelm_capture_frame_top_left_y(frame),
                     pelm_capture_frame_width(frame), pelm_capture_frame_height(frame)};
}

class StreamObserver final : public capture::CaptureThreadObserver {
 public:
  StreamObserver(FrameChannel::Sender frames, std::string attempt_id,
                 std::shared_ptr<pelm_core::pacer::Pacer> pacer,
                 std::shared_ptr<StreamShared> shared,
                 pelm_base::async::UnboundedSender<std::string> failures,
                 pelm_webrtc::DataChannel video, pelm_webrtc::DataChannel control)
      : frames_(std::move(frames)),
        attempt_id_(std::move(attempt_id)),
        pacer_(std::move(pacer)),
        shared_(std::move(shared)),
        failures_(std::move(failures)),
        video_(std::move(video)),
        control_(std::move(control)),
        window_start_(std::chrono::steady_clock::now()) {}

  void on_frame(pelm_capture_frame* frame) override {
    ++frames_in_window_;
    shared_->display_rect.store(display_rect_for(shared_->selected_display.load(), frame));
    const auto now = std::chrono::steady_clock::now();
    if (now - window_start_ >= std::chrono::seconds(1)) {
      PELM_INFO(kTarget, "vdc capture 1s summary", {"ac", attempt_id_},
                {"frames", frames_in_window_}, {"busy_drops", busy_drops_},
                {"dc_buffered", video_.buffered_amount()},
                {"pacer_queued", pacer_->queued_bytes()});
      frames_in_window_ = 0;
      busy_drops_ = 0;
      window_start_ = now;
    }
    pelm_media::encode::BlockMap changed(
        static_cast<std::uint32_t>(std::max(pelm_capture_frame_width(frame), 0)),
        static_cast<std::uint32_t>(std::max(pelm_capture_frame_height(frame), 0)));
    capture::mark_changed(frame, changed);
    if (!shared_->video_open.load()) {
      frames_.missed(changed);
      pelm_capture_frame_release(frame);
      return;
    }
    const auto capture_us = static_cast<std::uint64_t>(pelm_time_micros());
    switch (frames_.try_send({frame, capture_us, std::move(changed)})) {
      case FrameChannel::SendResult::Sent:
        return;
      case FrameChannel::SendResult::Busy:
        ++busy_drops_;
        if (busy_drops_ == 1 || busy_drops_ % 60 == 0) {
          PELM_INFO(kTarget, "agent encoder FPS limited by pending frame", {"ac", attempt_id_},
                    {"busy_capture_frames_dropped", busy_drops_});
        }
        pelm_capture_frame_release(frame);
        return;
      case FrameChannel::SendResult::Disconnected:
        PELM_DEBUG(kTarget, "encoder channel disconnected", {"ac", attempt_id_});
        pelm_capture_frame_release(frame);
        return;
    }
  }

  void on_cursor_image(capture::CursorBitmap cursor) override {
    const auto compressed =
        capture::compress_cursor_bc3(cursor.pixels, cursor.width, cursor.height);
    arc::CursorImage image;
    image.reserved_8 = 1;
    image.reserved_12 = 1;
    image.width = static_cast<std::uint32_t>(std::max(cursor.width, 0));
    image.height = static_cast<std::uint32_t>(std::max(cursor.height, 0));
    image.hotspot_x = cursor.hotspot_x;
    image.hotspot_y = cursor.hotspot_y;
    if (compressed) {
      image.blocks_x = compressed->blocks_x;
      image.blocks_y = compressed->blocks_y;
      image.data = compressed->blocks;
    }
    std::vector<std::uint8_t> bytes = arc::ArcMessage{image}.encode();
    retry_cursor_image(*shared_, control_, attempt_id_);
    if (send_control(control_, bytes, "cursor image", attempt_id_)) {
      PELM_DEBUG(kTarget, "vdc cursor image sent", {"ac", attempt_id_}, {"width", image.width},
                 {"height", image.height});
    } else {
      pelm_base::MutexLock lock(shared_->pending_cursor_mutex);
      shared_->pending_cursor = std::move(bytes);
    }
  }

  void on_screen_sources(std::vector<capture::SourceInfo> sources) override {
    {
      pelm_base::MutexLock lock(shared_->sources_mutex);
      shared_->sources = sources;
    }
    update_selected_name(*shared_);
    arc::ScreenSources message;
    message.reserved_8 = 2;
    for (const auto& s : sources) {
      message.sources.push_back(arc::ScreenSource{static_cast<std::uint64_t>(s.id),
                                                  static_cast<std::uint64_t>(s.display_id), s.x,
                                                  s.y, s.width, s.height, s.title});
    }
    if (send_control(control_, arc::ArcMessage{message}.encode(), "screen sources", attempt_id_)) {
      PELM_INFO(kTarget, "vdc screen sources sent", {"ac", attempt_id_});
    }
  }

  void on_source_selected(std::int64_t id) override {
    shared_->selected_display.store(static_cast<std::uint64_t>(id));
    {
      pelm_base::MutexLock lock(shared_->selected_mutex);
      shared_->selected = id;
    }
    update_selected_name(*shared_);
  }

  void on_failed(std::string code) override {
    PELM_WARN(kTarget, "vdc capture failed", {"ac", attempt_id_}, {"reason", code});
    (void)failures_.send(std::move(code));
  }

  void on_log(std::string line) override { PELM_INFO(kTarget, line, {"ac", attempt_id_}); }

 private:
  FrameChannel::Sender frames_;
  std::string attempt_id_;
  std::shared_ptr<pelm_core::pacer::Pacer> pacer_;
  std::shared_ptr<StreamShared> shared_;
  pelm_base::async::UnboundedSender<std::string> failures_;
  pelm_webrtc::DataChannel video_;
  pelm_webrtc::DataChannel control_;
  std::chrono::steady_clock::time_point window_start_;
  std::uint64_t frames_in_window_ = 0;
  std::uint64_t busy_drops_ = 0;
};

struct EncoderContext {
  std::shared_ptr<FrameChannel> frames;
  std::shared_ptr<StreamTimer> timer;
  std::shared_ptr<std::atomic<bool>> key_frame_request;
  std::shared_ptr<BitrateState> bitrate;
  std::shared_ptr<pelm_core::pacer::Pacer> pacer;
  std::shared_ptr<StreamShared> shared;
  std::shared_ptr<std::atomic<std::uint64_t>> message_limit;
  pelm_webrtc::DataChannel video;
  pelm_webrtc::DataChannel control;
  std::string attempt_id;
  std::string thread_name;
#ifdef PELM_TEST_HOOKS
  std::shared_ptr<WireLatency> wire;
#endif
};

void encoder_thread(EncoderContext ctx) {
  name_current_thread(ctx.thread_name);
  const std::string& ac = ctx.attempt_id;
  PELM_INFO(kTarget, "vdc encoder thread running", {"ac", ac});
  pelm_core::a1dc::packetizer::Packetizer packetizer(ctx.message_limit->load(), 0);
  std::uint32_t target = 0;
  {
    pelm_base::MutexLock lock(ctx.bitrate->mutex);
    target = ctx.bitrate->controller.target_bps();
  }
  auto encoder = std::make_unique<pelm_media::encode::Av1Encoder>(target);
  // The last picture of the screen: only what changed is converted and coded.
  pelm_media::encode::ScreenPicture picture(&pelm_bgra_to_i420);
  std::uint32_t last_target = target;
  std::uint64_t frames_sent = 0;
  bool holding = false;

  while (auto item = ctx.frames->recv()) {
    pelm_capture_frame* frame = item->frame;
    const std::int32_t fw = pelm_capture_frame_width(frame);
    const std::int32_t fh = pelm_capture_frame_height(frame);
    if (fw < 1 || fh < 1 || pelm_capture_frame_data(frame) == nullptr) {
      pelm_capture_frame_release(frame);
      // Its changes are not in the picture: the next frame is taken whole.
      picture.forget();
      continue;
    }
    const auto w = static_cast<std::uint32_t>(fw);
    const auto h = static_cast<std::uint32_t>(fh);
    // Frames handed to the channel cannot be taken back: while the video
    // queues on its way, a frame is skipped rather than queued behind the
    // others, and the next one carries its changes.
    if (!ctx.bitrate->guard.admit(pelm_time_millis())) {
      ctx.frames->defer(item->changed);
      pelm_capture_frame_release(frame);
      // The screen may stop changing meanwhile: a frame is asked for when
      // the hold ends.
      if (const std::uint64_t until = ctx.bitrate->guard.hold_until(); until != 0) {
        ctx.timer->frame_at(until);
      }
      if (!holding) {
        PELM_INFO(kTarget, "vdc frames held back: the video queues on its way", {"ac", ac});
        holding = true;
      }
      continue;
    }
    holding = false;
    if (const std::uint32_t t = ctx.bitrate->encoder_target_bps.load(); t != last_target) {
      encoder->set_target_bitrate(t);
      last_target = t;
    }
    if (ctx.key_frame_request->exchange(false)) encoder->request_key_frame();
    auto encoded =
        picture.encode(*encoder, pelm_capture_frame_data(frame), pelm_capture_frame_stride(frame),
                       w, h, item->changed, item->capture_us);
    // The pixels are in the encoder's picture by now: the capture buffer can
    // go back to the capturer before the encoder finishes.
    pelm_capture_frame_release(frame);
    if (!encoded) {
      PELM_WARN(kTarget, "AV1 encode failed (encoder reset)", {"ac", ac},
                {"error", display(encoded.error())});
      continue;
    }
    // A change is refined over the frames that follow it. When the screen
    // stops changing those frames are asked for, so that the last change
    // (the last glyphs typed) does not stay coarse until the refresh; the
    // next change's frame comes first and moves the request on.
    if (picture.refining()) ctx.timer->frame_at(pelm_time_millis() + kRefineFrameMs);
    // A key frame asked for while this frame was being coded: the frame the
    // request brought found the encoder busy and was dropped, and an
    // unchanged screen gives no other until the refresh, so one is asked
    // for now.
    if (ctx.key_frame_request->load()) ctx.timer->frame_at(pelm_time_millis());
    if (!ctx.shared->video_open.load()) continue;
    ctx.shared->frame_width.store(w);
    ctx.shared->frame_height.store(h);
    // The request is taken before the send: one made while this frame is
    // being announced stays set for the next frame, and is not lost under
    // the size recorded after the send.
    const bool again = ctx.shared->announce_size.exchange(false);
    if (again || w != ctx.shared->sent_video_width.load() ||
        h != ctx.shared->sent_video_height.load()) {
      const arc::VideoInfo info{std::min<std::uint32_t>(w, 2147483647),
                                std::min<std::uint32_t>(h, 2147483647)};
      if (send_control(ctx.control, arc::ArcMessage{info}.encode(), "video info", ac)) {
        PELM_INFO(kTarget, "ARC: VideoInfo sent", {"ac", ac}, {"w", w}, {"h", h});
        ctx.shared->sent_video_width.store(w);
        ctx.shared->sent_video_height.store(h);
      } else if (again) {
        ctx.shared->announce_size.store(true);
      }
    }
    retry_cursor_image(*ctx.shared, ctx.control, ac);
    packetizer.set_max_message_size(ctx.message_limit->load());
    auto packets = packetizer.packetize(*encoded);
    if (!packets) {
      apply_receive_stats(ac, "encoder", *ctx.bitrate, *ctx.pacer, ctx.video, true, nullptr);
      PELM_WARN(kTarget, "A1DC packetize failed", {"ac", ac},
                {"error", display(packets.error().to_string())});
      continue;
    }
    if (encoded->key) ctx.pacer->clear();
#ifdef PELM_TEST_HOOKS
    ctx.wire->record_queued(static_cast<std::uint64_t>(pelm_time_micros()) - encoded->capture_us);
#endif
    std::uint64_t wire_bytes = 0;
    for (std::size_t i = 0; i < packets->size(); ++i) {
      auto& packet = (*packets)[i];
      wire_bytes += packet.message.size();
      pelm_webrtc::DataChannel channel = ctx.video;
#ifdef PELM_TEST_HOOKS
      // The frame is on the wire once its last packet was handed over.
      const std::uint64_t captured = i + 1 == packets->size() ? encoded->capture_us : 0;
      pelm_core::pacer::PacedPacket paced{
          std::move(packet.message), [channel = std::move(channel), captured,
                                      wire = ctx.wire](std::span<const std::uint8_t> m) {
            const bool sent = channel.send(m, true).has_value();
            if (sent && captured != 0) {
              wire->record(static_cast<std::uint64_t>(pelm_time_micros()) - captured);
            }
            return sent;
          }};
#else
      pelm_core::pacer::PacedPacket paced{
          std::move(packet.message),
          [channel = std::move(channel)](std::span<const std::uint8_t> m) {
            return channel.send(m, true).has_value();
          }};
#endif
      (void)ctx.pacer->send_packet(std::move(paced));
    }
    ++frames_sent;
    if (frames_sent < 4 || frames_sent % 300 == 0 || encoded->key) {
      PELM_INFO(kTarget, "vdc video frame sent", {"ac", ac}, {"frame", frames_sent}, {"w", w},
                {"h", h}, {"av1_bytes", encoded->data.size()}, {"packets", packets->size()},
                {"wire_bytes", wire_bytes}, {"key", encoded->key},
                {"pacer_queued", ctx.pacer->queued_bytes()},
                {"dc_buffered", ctx.video.buffered_amount()});
    }
    apply_receive_stats(ac, "encoder", *ctx.bitrate, *ctx.pacer, ctx.video, false, nullptr);
  }
  PELM_INFO(kTarget, "vdc encoder thread stopping", {"ac", ac});
  encoder.reset();
}

struct StatsContext {
  std::shared_ptr<StreamShared> shared;
  std::shared_ptr<BitrateState> bitrate;
  pelm_webrtc::DataChannel control;
  std::string attempt_id;
  std::shared_ptr<std::atomic<bool>> key_frame_request;
  std::weak_ptr<capture::CaptureThread> capture;
};

}  // namespace

#ifdef PELM_TEST_HOOKS
namespace {
std::uint64_t quantile(const std::vector<std::uint64_t>& sorted, double q) {
  if (sorted.empty()) return 0;
  const auto i = static_cast<std::size_t>(std::ceil(q * static_cast<double>(sorted.size())));
  return sorted[std::min(i == 0 ? 0 : i - 1, sorted.size() - 1)];
}
}  // namespace

void WireLatency::add(std::vector<std::uint64_t>& samples, std::uint64_t us) {
  std::lock_guard lock(mutex_);
  // A long session keeps the latest samples rather than growing without end.
  if (samples.size() >= kMaxSamples) {
    samples.erase(samples.begin(), samples.begin() + kMaxSamples / 2);
  }
  samples.push_back(us);
}

WireLatency::Summary WireLatency::summary() const {
  std::vector<std::uint64_t> wire, queued;
  {
    std::lock_guard lock(mutex_);
    wire = wire_;
    queued = queued_;
  }
  std::sort(wire.begin(), wire.end());
  std::sort(queued.begin(), queued.end());
  Summary out;
  out.frames = wire.size();
  out.p50_us = quantile(wire, 0.50);
  out.p99_us = quantile(wire, 0.99);
  out.max_us = wire.empty() ? 0 : wire.back();
  out.queued_p50_us = quantile(queued, 0.50);
  out.queued_p99_us = quantile(queued, 0.99);
  return out;
}
#endif

std::uint64_t a1dc_message_limit(double sctp_max_message_size) {
  constexpr std::uint64_t kDefault = pelm_core::a1dc::packetizer::kDefaultMaxMessageSize;
  if (!std::isfinite(sctp_max_message_size) || sctp_max_message_size <= 0) return kDefault;
  return std::min<std::uint64_t>(kDefault,
                                 static_cast<std::uint64_t>(std::floor(sctp_max_message_size)));
}

bool send_control(const pelm_webrtc::DataChannel& channel, std::span<const std::uint8_t> bytes,
                  std::string_view label, std::string_view attempt_id) {
  if (bytes.empty()) return false;
  auto sent = channel.send(bytes, true);
  if (sent) return true;
  PELM_INFO(kTarget, "vdc control send failed", {"ac", attempt_id}, {"message", label},
            {"bytes", bytes.size()}, {"error", display(sent.error())});
  return false;
}

void retry_cursor_image(StreamShared& shared, const pelm_webrtc::DataChannel& control,
                        std::string_view attempt_id) {
  pelm_base::MutexLock lock(shared.pending_cursor_mutex);
  if (shared.pending_cursor.empty()) return;
  if (send_control(control, shared.pending_cursor, "cursor image retry", attempt_id)) {
    shared.pending_cursor.clear();
  }
}

void update_selected_name(StreamShared& shared) {
  // The one place that holds more than one of them, so any order is free of deadlock.
  pelm_base::MutexLock sources_lock(shared.sources_mutex);
  pelm_base::MutexLock selected_lock(shared.selected_mutex);
  pelm_base::MutexLock name_lock(shared.selected_name_mutex);
  const capture::SourceInfo* source = nullptr;
  if (shared.selected) {
    for (const auto& s : shared.sources) {
      if (s.id == *shared.selected) {
        source = &s;
        break;
      }
    }
  } else if (!shared.sources.empty()) {
    shared.selected = shared.sources.front().id;
    source = &shared.sources.front();
  }
  if (source != nullptr) {
    shared.selected_name =
        source->title.empty() ? "source " + std::to_string(source->id) : source->title;
  } else if (shared.selected) {
    shared.selected_name = "source " + std::to_string(*shared.selected);
  } else {
    shared.selected_name.clear();
  }
}

FrameChannel::Sender::Sender(std::shared_ptr<FrameChannel> channel) : channel_(std::move(channel)) {
  pelm_base::MutexLock lock(channel_->mutex_);
  ++channel_->senders_;
}

FrameChannel::Sender::Sender(const Sender& other) : channel_(other.channel_) {
  pelm_base::MutexLock lock(channel_->mutex_);
  ++channel_->senders_;
}

FrameChannel::Sender::~Sender() {
  {
    pelm_base::MutexLock lock(channel_->mutex_);
    --channel_->senders_;
  }
  channel_->cv_.notify_all();
}

namespace {
void add_missed(pelm_media::encode::BlockMap& missed, bool& any,
                const pelm_media::encode::BlockMap& changed) {
  if (!any) {
    missed = changed;
    any = true;
  } else {
    missed.merge(changed);
  }
}
}  // namespace

FrameChannel::SendResult FrameChannel::Sender::try_send(Item item) const {
  FrameChannel& c = *channel_;
  {
    pelm_base::MutexLock lock(c.mutex_);
    if (c.receiver_gone_) return SendResult::Disconnected;
    if (!c.waiting_ || c.slot_) {
      add_missed(c.missed_, c.missed_any_, item.changed);
      return SendResult::Busy;
    }
    if (c.missed_any_) {
      item.changed.merge(c.missed_);
      c.missed_any_ = false;
    }
    c.slot_ = std::move(item);
    c.waiting_ = false;
  }
  c.cv_.notify_all();
  return SendResult::Sent;
}

void FrameChannel::Sender::missed(const pelm_media::encode::BlockMap& changed) const {
  channel_->defer(changed);
}

void FrameChannel::defer(const pelm_media::encode::BlockMap& changed) {
  pelm_base::MutexLock lock(mutex_);
  add_missed(missed_, missed_any_, changed);
}

std::optional<FrameChannel::Item> FrameChannel::recv() {
  pelm_base::MutexLock lock(mutex_);
  for (;;) {
    if (slot_) {
      Item item = std::move(*slot_);
      slot_.reset();
      waiting_ = false;
      return item;
    }
    if (senders_ == 0 || receiver_gone_) {
      waiting_ = false;
      return std::nullopt;
    }
    waiting_ = true;
    lock.wait(cv_);
  }
}

void FrameChannel::close_receiver() {
  std::optional<Item> left;
  {
    pelm_base::MutexLock lock(mutex_);
    receiver_gone_ = true;
    waiting_ = false;
    left = std::exchange(slot_, std::nullopt);
  }
  if (left) pelm_capture_frame_release(left->frame);
}

void apply_receive_stats(std::string_view attempt_id, std::string_view source,
                         BitrateState& bitrate, pelm_core::pacer::Pacer& pacer,
                         const pelm_webrtc::DataChannel& video, bool send_failed,
                         const arc::VideoReceiveStats* stats)
    // The controller goes with its mutex, which the call takes.
    PELM_NO_THREAD_SAFETY_ANALYSIS {
  const auto applied = pelm_core::bitrate::apply_receive_stats(
      bitrate.mutex, bitrate.controller, pacer, pelm_time_millis(),
      [&video] { return video.buffered_amount(); }, bitrate.encoder_target_bps,
      bitrate.last_sample_ms, bitrate.min_interval_ms, send_failed, stats);
  if (!applied) return;
  PELM_DEBUG(kTarget, "AIMD update", {"ac", attempt_id}, {"src", source},
             {"dc_buf", applied->sample.backlog_bytes},
             {"send_failed", applied->sample.send_failed}, {"fb", applied->sample.has_stats},
             {"kbps", applied->result.target_bps / 1000}, {"changed", applied->result.changed},
             {"usage", applied->result.usage});
  if (!applied->result.changed) return;
  PELM_INFO(kTarget, "vdc bitrate adaptation: target changed", {"ac", attempt_id}, {"src", source},
            {"target_kbps", applied->result.target_bps / 1000},
            {"pacer_kbps", applied->pacer_rate / 125});
}

std::unique_ptr<VdcVideoStream> VdcVideoStream::start(
    pelm_webrtc::DataChannel video, pelm_webrtc::DataChannel control,
    const pelm_core::bitrate::Settings& settings, std::string attempt_id,
    pelm_base::async::UnboundedSender<std::string> video_failures, double sctp_max_message_size) {
  std::unique_ptr<VdcVideoStream> s(new VdcVideoStream());
  s->attempt_id_ = std::move(attempt_id);
  s->video_ = std::move(video);
  s->control_ = std::move(control);
  s->shared_ = std::make_shared<StreamShared>();
  s->bitrate_ = std::make_shared<BitrateState>(settings);
  std::uint32_t target = 0;
  {
    pelm_base::MutexLock lock(s->bitrate_->mutex);
    target = s->bitrate_->controller.target_bps();
    s->bitrate_->min_interval_ms = s->bitrate_->controller.settings().min_interval_ms;
  }
  s->bitrate_->encoder_target_bps.store(target);
  s->bitrate_->last_sample_ms.store(0);
  s->frame_channel_ = std::make_shared<FrameChannel>();
  s->frames_.emplace(s->frame_channel_);
  s->key_frame_request_ = std::make_shared<std::atomic<bool>>(true);
  s->message_limit_ =
      std::make_shared<std::atomic<std::uint64_t>>(a1dc_message_limit(sctp_max_message_size));
  s->timer_ = std::make_shared<StreamTimer>();
#ifdef PELM_TEST_HOOKS
  s->wire_ = std::make_shared<WireLatency>();
#endif

  s->pacer_ = pelm_core::pacer::Pacer::create();
  s->pacer_->set_tick_ns(2'000'000);
  s->pacer_->set_rate(pelm_core::bitrate::pacer_rate_for_target(target));
  s->pacer_->set_max_message_size(s->message_limit_->load());
  const std::string& ac = s->attempt_id_;
  PELM_INFO(kTarget, "vdc video packet send mode: paced", {"ac", ac},
            {"target_kbps", target / 1000}, {"pacer_kbps", s->pacer_->rate() / 125});

  EncoderContext ctx{s->frame_channel_,
                     s->timer_,
                     s->key_frame_request_,
                     s->bitrate_,
                     s->pacer_,
                     s->shared_,
                     s->message_limit_,
                     s->video_,
                     s->control_,
                     ac,
                     media_thread_name("pelm-vdc-enc-", ac)
#ifdef PELM_TEST_HOOKS
                         ,
                     s->wire_
#endif
  };
  try {
    s->encoder_ = std::thread(encoder_thread, std::move(ctx));
  } catch (const std::system_error&) {
    throw std::runtime_error("spawn pelm-vdc-enc thread");
  }

  if (!pelm_platform::mac::imp::ensure_screen_capture_permission()) {
    (void)video_failures.send(std::string("screen_capture_permission_denied"));
  } else {
    auto observer = std::make_unique<StreamObserver>(*s->frames_, ac, s->pacer_, s->shared_,
                                                     video_failures, s->video_, s->control_);
    s->capture_ = pelm_media::capture::CaptureThread::create(std::move(observer));
    if (!s->capture_) throw std::runtime_error("pelm_capture_thread_create failed");
    s->capture_->start();
    PELM_INFO(kTarget, "vdc custom av1 streamer started", {"ac", ac});
  }

  StatsContext stats{s->shared_, s->bitrate_, s->control_, ac, s->key_frame_request_, s->capture_};
  auto timer = s->timer_;
  try {
    s->stats_ = std::thread([stats = std::move(stats), timer] {
      name_current_thread("pelm-vdc-stats");
      for (;;) {
        {
          pelm_base::MutexLock lock(timer->mutex);
          const auto report_at = std::chrono::steady_clock::now() + std::chrono::seconds(4);
          for (;;) {
            // Woken early when the stream goes, so that nothing lingers.
            if (timer->stop) return;
            const std::uint64_t now_ms = pelm_time_millis();
            const bool key = timer->key_frame_due_ms != 0 && now_ms >= timer->key_frame_due_ms;
            const bool frame = timer->frame_due_ms != 0 && now_ms >= timer->frame_due_ms;
            if (key || frame) {
              if (key) timer->key_frame_due_ms = 0;
              if (frame) timer->frame_due_ms = 0;
              lock.unlock();
              if (key) stats.key_frame_request->store(true);
              if (auto capture = stats.capture.lock()) capture->request_frame();
              lock.lock();
              continue;
            }
            if (std::chrono::steady_clock::now() >= report_at) break;
            auto wake = report_at;
            for (const std::uint64_t due : {timer->key_frame_due_ms, timer->frame_due_ms}) {
              if (due == 0) continue;
              wake = std::min(
                  wake, std::chrono::steady_clock::now() + std::chrono::milliseconds(due - now_ms));
            }
            lock.wait_until(timer->cv, wake);
          }
        }
        std::string name;
        {
          pelm_base::MutexLock lock(stats.shared->selected_name_mutex);
          name = stats.shared->selected_name;
        }
        std::uint32_t target_bps = 0;
        {
          pelm_base::MutexLock lock(stats.bitrate->mutex);
          target_bps = stats.bitrate->controller.target_bps();
        }
        const arc::DebugStats message{2,
                                      0,
                                      target_bps,
                                      2,
                                      stats.shared->frame_width.load(),
                                      stats.shared->frame_height.load(),
                                      std::move(name)};
        (void)send_control(stats.control, arc::ArcMessage{message}.encode(), "debug stats",
                           stats.attempt_id);
      }
    });
  } catch (const std::system_error&) {
    throw std::runtime_error("spawn pelm-vdc-stats thread");
  }
  return s;
}

VdcVideoStream::~VdcVideoStream() {
  {
    pelm_base::MutexLock lock(timer_->mutex);
    timer_->stop = true;
  }
  timer_->cv.notify_all();
  // The capture thread goes first: with it go the observer, its frame sender
  // and its channel references.
  capture_.reset();
  frames_.reset();
  if (encoder_.joinable()) encoder_.join();
  frame_channel_->close_receiver();
  if (stats_.joinable()) stats_.join();
  pacer_.reset();
#ifdef PELM_TEST_HOOKS
  // Read by the live-session benchmark from the agent's log.
  if (const auto summary = wire_->summary(); summary.frames > 0) {
    PELM_INFO(kTarget, "vdc capture to wire", {"ac", attempt_id_}, {"frames", summary.frames},
              {"p50_us", summary.p50_us}, {"p99_us", summary.p99_us}, {"max_us", summary.max_us},
              {"queued_p50_us", summary.queued_p50_us}, {"queued_p99_us", summary.queued_p99_us});
  }
#endif
}

void VdcVideoStream::control_channel_opened() {
  if (capture_) capture_->refresh_screen_sources();
  retry_cursor_image(*shared_, control_, attempt_id_);
}

void VdcVideoStream::announce_size_again() { shared_->announce_size.store(true); }

void VdcVideoStream::request_key_frame_at(std::uint64_t due_ms) { timer_->key_frame_at(due_ms); }

void StreamTimer::key_frame_at(std::uint64_t due_ms) {
  {
    pelm_base::MutexLock lock(mutex);
    key_frame_due_ms = due_ms;
  }
  cv.notify_all();
}

void StreamTimer::frame_at(std::uint64_t due_ms) {
  bool sooner = false;
  {
    pelm_base::MutexLock lock(mutex);
    if (frame_due_ms == due_ms) return;
    // A later time needs no wake-up (the encoder moves it on every frame
    // while refining): the thread, woken at the earlier one, finds nothing
    // due yet and waits again.
    sooner = frame_due_ms == 0 || due_ms < frame_due_ms;
    frame_due_ms = due_ms;
  }
  if (sooner) cv.notify_all();
}

void VdcVideoStream::set_sctp_max_message_size(double size) {
  const std::uint64_t limit = a1dc_message_limit(size);
  if (message_limit_->exchange(limit) != limit) {
    PELM_INFO(kTarget, "pelm-video message limit", {"ac", attempt_id_}, {"bytes", limit});
  }
  pacer_->set_max_message_size(limit);
}

void VdcVideoStream::apply_receive_stats(std::string_view source,
                                         const arc::VideoReceiveStats* stats) {
  video_stream::apply_receive_stats(attempt_id_, source, *bitrate_, *pacer_, video_, false, stats);
  if (stats != nullptr && bitrate_->guard.on_report(pelm_time_millis(), *stats)) {
    PELM_INFO(kTarget, "vdc frames resumed", {"ac", attempt_id_},
              {"skipped", bitrate_->guard.skipped()});
    // The screen may have stopped changing while frames were held back:
    // its latest state goes out now.
    if (capture_) capture_->request_frame();
  }
}

std::uint32_t VdcVideoStream::target_bps() const {
  pelm_base::MutexLock lock(bitrate_->mutex);
  return bitrate_->controller.target_bps();
}

}  // namespace pelm_agent::video_stream
