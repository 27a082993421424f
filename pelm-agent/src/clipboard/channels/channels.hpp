// Binds the clipboard protocols to the data channels of one remote-control
// attempt: "pelm-clipboard" (CLP1, always) and "pelm-fileclip" (FCP1, when
// the policy allows files). The attempt's session loop creates the channels,
// hands them over, and then forwards every state change, message and
// clipboard event here, all on its one task.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "pelm-agent/src/clipboard/fileclip_session/fileclip_session.hpp"
#include "pelm-core/src/clipboard/platform/platform.hpp"
#include "pelm-core/src/clipboard/session/session.hpp"

namespace pelm_agent::clipboard::channels {

enum class Channel { Clipboard, File };

std::string_view channel_name(Channel channel);  // "clipboard" or "file"

// The native data channel as the clipboard needs it. The WebRTC wrapper's
// DataChannel is adapted in webrtc_port.hpp; tests use a fake.
class ChannelPort {
 public:
  virtual ~ChannelPort() = default;
  // 0 connecting, 1 open, 2 closing, 3 closed.
  virtual std::int32_t state() const = 0;
  // True when the message was queued.
  virtual bool send(std::span<const std::uint8_t> bytes, bool binary) = 0;
  virtual std::uint64_t buffered_amount() const = 0;
  // Starts closing; the state change arrives later.
  virtual void close() = 0;
  // No further events for this channel.
  virtual void clear_observer() = 0;
  // Gives this holder's reference back.
  virtual void release() = 0;
};

struct ClipboardDeferred {
  pelm_core::clipboard::session::Deferred event;
};
struct FileclipDeferred {
  fileclip_session::Deferred event;
};
struct ChannelFailed {
  Channel channel = Channel::Clipboard;
  bool fail_attempt = false;
};
using ClipboardEvent = std::variant<ClipboardDeferred, FileclipDeferred, ChannelFailed>;

// Posts into the session loop's unbounded event queue; called from any
// thread (platform and I/O workers), never blocks.
using EventPost = std::function<void(ClipboardEvent)>;

class ClipboardChannels {
 public:
  // `file` may be null. `staging_root` empty: the default one.
  ClipboardChannels(std::shared_ptr<ChannelPort> clipboard, std::shared_ptr<ChannelPort> file,
                    EventPost post, pelm_core::clipboard::platform::PlatformFactory platforms,
                    std::string attempt_label = {}, std::filesystem::path staging_root = {});
  ~ClipboardChannels();
  ClipboardChannels(const ClipboardChannels&) = delete;
  ClipboardChannels& operator=(const ClipboardChannels&) = delete;

  // The attempt's service_connection_id, communication_attempt_id and
  // agent_instance_id, and its policy.
  void create_sessions(std::string_view connection_id, std::string_view attempt_id,
                       std::string_view agent_instance_id,
                       const pelm_core::clipboard::ClipboardPolicy& policy);
  // `sctp_max_message_size` is the peer connection's current value (negative
  // while unknown).
  void handle_dc_state(Channel channel, std::int32_t state, double sctp_max_message_size);
  void handle_dc_message(Channel channel, std::span<const std::uint8_t> bytes, bool binary);
  // True when the whole attempt must end ("clipboard_channel_failed").
  bool handle_event(ClipboardEvent event);
  // The channel's buffered amount fell low: the session sends on.
  void on_buffered_amount_low(Channel channel);
  void stop();

  std::uint32_t message_limit() const { return limit_->load(); }
  // The peer's maximum message size changed; the senders keep to it.
  void set_message_limit(std::uint32_t limit) { limit_->store(limit); }
  pelm_core::clipboard::session::ClipboardSession* clipboard_session() const {
    return clipboard_session_.get();
  }
  fileclip_session::FileclipSession* fileclip_session() const { return fileclip_session_.get(); }

 private:
  std::shared_ptr<ChannelPort> port(Channel channel) const {
    return channel == Channel::Clipboard ? clipboard_ : file_;
  }
  void stop_session(Channel channel);

  std::shared_ptr<ChannelPort> clipboard_;
  std::shared_ptr<ChannelPort> file_;
  EventPost post_;
  pelm_core::clipboard::platform::PlatformFactory platforms_;
  std::string attempt_label_;
  std::filesystem::path staging_root_;
  std::shared_ptr<std::atomic<std::uint32_t>> limit_ =
      std::make_shared<std::atomic<std::uint32_t>>(16384);
  std::unique_ptr<pelm_core::clipboard::session::ClipboardSession> clipboard_session_;
  std::unique_ptr<fileclip_session::FileclipSession> fileclip_session_;
};

}  // namespace pelm_agent::clipboard::channels
