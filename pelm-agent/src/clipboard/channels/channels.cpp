#include "pelm-agent/src/clipboard/channels/channels.hpp"

#include <cmath>

#include "pelm-base/src/log/log.hpp"

namespace pelm_agent::clipboard::channels {

namespace session = pelm_core::clipboard::session;
namespace fcs = fileclip_session;

namespace {

constexpr std::string_view kTarget = "pelm_agent::clipboard::channels";
constexpr std::size_t kMaxMessage = 65536;

// The send callback of a session: only whole binary frames within the
// message limit, only while the channel is open.
std::function<bool(pelm_core::clipboard::Bytes)> sender(
    std::shared_ptr<ChannelPort> port, std::shared_ptr<std::atomic<std::uint32_t>> limit) {
  return [port, limit](pelm_core::clipboard::Bytes frame) {
    if (port->state() != 1 || frame.empty() || frame.size() > limit->load()) return false;
    return port->send(frame, true);
  };
}

}  // namespace

std::string_view channel_name(Channel channel) {
  return channel == Channel::Clipboard ? "clipboard" : "file";
}

ClipboardChannels::ClipboardChannels(std::shared_ptr<ChannelPort> clipboard,
                                     std::shared_ptr<ChannelPort> file, EventPost post,
                                     pelm_core::clipboard::platform::PlatformFactory platforms,
                                     std::string attempt_label, std::filesystem::path staging_root)
    : clipboard_(std::move(clipboard)),
      file_(std::move(file)),
      post_(std::move(post)),
      platforms_(std::move(platforms)),
      attempt_label_(std::move(attempt_label)),
      staging_root_(std::move(staging_root)) {}

ClipboardChannels::~ClipboardChannels() { stop(); }

void ClipboardChannels::create_sessions(std::string_view connection_id, std::string_view attempt_id,
                                        std::string_view agent_instance_id,
                                        const pelm_core::clipboard::ClipboardPolicy& policy) {
  EventPost post = post_;
  if (clipboard_) {
    session::SessionCallbacks cb;
    cb.send = sender(clipboard_, limit_);
    cb.message_limit = [limit = limit_] { return limit->load(); };
    cb.buffered_amount = [port = clipboard_] { return port->buffered_amount(); };
    cb.deferred_sink = std::make_shared<const std::function<void(session::Deferred)>>(
        [post](session::Deferred d) { post(ClipboardDeferred{std::move(d)}); });
    cb.failure = [post](bool fail_attempt) {
      post(ChannelFailed{Channel::Clipboard, fail_attempt});
    };
    auto created = session::ClipboardSession::create(connection_id, attempt_id, agent_instance_id,
                                                     policy, std::move(cb), platforms_(), 16384);
    if (clipboard_session_) clipboard_session_->stop();
    clipboard_session_ = std::move(created);
    clipboard_session_->start();
  }
  if (file_) {
    fcs::FileclipCallbacks cb;
    cb.send = sender(file_, limit_);
    cb.message_limit = [limit = limit_] { return limit->load(); };
    cb.buffered_amount = [port = file_] { return port->buffered_amount(); };
    cb.deferred_sink = std::make_shared<const std::function<void(fcs::Deferred)>>(
        [post](fcs::Deferred d) { post(FileclipDeferred{std::move(d)}); });
    cb.failure = [post](bool fail_attempt) { post(ChannelFailed{Channel::File, fail_attempt}); };
    auto created =
        std::make_unique<fcs::FileclipSession>(policy, connection_id, attempt_id, agent_instance_id,
                                               std::move(cb), platforms_(), staging_root_);
    if (fileclip_session_) fileclip_session_->stop();
    fileclip_session_ = std::move(created);
  }
}

void ClipboardChannels::stop_session(Channel channel) {
  if (channel == Channel::Clipboard) {
    if (clipboard_session_) clipboard_session_->stop();
  } else if (fileclip_session_) {
    fileclip_session_->stop();
  }
}

void ClipboardChannels::handle_dc_state(Channel channel, std::int32_t state, double sctp) {
  if (channel == Channel::File && !file_) return;
  if (sctp >= 0) {
    const double capped = (sctp == 0 || std::isinf(sctp)) ? 65536.0 : std::min(sctp, 65536.0);
    limit_->store(static_cast<std::uint32_t>(capped));
  }
  PELM_INFO(kTarget, "vdc clipboard data channel state", {"channel", channel_name(channel)},
            {"state", state}, {"attempt", attempt_label_});
  if (state == 2 || state == 3) {
    stop_session(channel);
  } else if (state == 1) {
    if (channel == Channel::Clipboard) {
      if (clipboard_session_) clipboard_session_->on_channel_open();
    } else if (fileclip_session_) {
      fileclip_session_->on_channel_open();
    }
  }
}

void ClipboardChannels::handle_dc_message(Channel channel, std::span<const std::uint8_t> bytes,
                                          bool binary) {
  if (channel == Channel::File && !file_) return;
  if (binary && !bytes.empty() && bytes.size() <= kMaxMessage) {
    if (channel == Channel::Clipboard) {
      if (clipboard_session_) clipboard_session_->on_message(bytes);
    } else if (fileclip_session_) {
      fileclip_session_->on_message(bytes);
    }
    return;
  }
  if (binary) {
    PELM_WARN(kTarget, "vdc clipboard oversized message rejected",
              {"channel", channel_name(channel)}, {"size", bytes.size()},
              {"attempt", attempt_label_});
  } else {
    PELM_WARN(kTarget, "vdc clipboard text message rejected", {"channel", channel_name(channel)},
              {"attempt", attempt_label_});
  }
  stop_session(channel);
  if (auto p = port(channel)) p->close();
}

bool ClipboardChannels::handle_event(ClipboardEvent event) {
  if (auto* d = std::get_if<ClipboardDeferred>(&event)) {
    if (clipboard_session_) clipboard_session_->handle_deferred(std::move(d->event));
    return false;
  }
  if (auto* d = std::get_if<FileclipDeferred>(&event)) {
    if (fileclip_session_) fileclip_session_->handle_deferred(std::move(d->event));
    return false;
  }
  const auto& failed = std::get<ChannelFailed>(event);
  if (failed.channel == Channel::File && !file_) return failed.fail_attempt;
  stop_session(failed.channel);
  if (auto p = port(failed.channel)) p->close();
  return failed.fail_attempt;
}

void ClipboardChannels::on_buffered_amount_low(Channel channel) {
  if (channel == Channel::Clipboard) {
    if (clipboard_session_) clipboard_session_->pump_upload();
  } else if (fileclip_session_) {
    fileclip_session_->pump_ranges();
  }
}

void ClipboardChannels::stop() {
  if (auto s = std::move(fileclip_session_)) s->stop();
  if (auto p = std::exchange(file_, nullptr)) {
    p->clear_observer();
    p->close();
    p->release();
  }
  if (auto s = std::move(clipboard_session_)) s->stop();
  // Released as well: a channel handle kept after the attempt would keep the
  // native channel alive.
  if (auto p = std::exchange(clipboard_, nullptr)) {
    p->clear_observer();
    p->close();
    p->release();
  }
}

}  // namespace pelm_agent::clipboard::channels
