// The clipboard side shared by both remote-control session kinds: the
// channels "pelm-clipboard" and, with files allowed, "pelm-fileclip", and
// the routing of their data-channel events to the clipboard sessions.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "pelm-agent/src/attempt/attempt_config.hpp"
#include "pelm-agent/src/clipboard/channels/channels.hpp"
#include "pelm-agent/src/session/observers.hpp"
#include "pelm-base/src/async/channel.hpp"
#include "pelm-webrtc/src/peer_connection.hpp"

namespace pelm_agent::session {

struct SessionClipboard {
  std::unique_ptr<clipboard::channels::ClipboardChannels> channels;
  pelm_base::async::Receiver<clipboard::channels::ClipboardEvent> events;
};

// None unless "clipboard" is granted and the policy is enabled; otherwise
// the channels with their observers installed and the clipboard sessions
// created (they start when their channels open).
std::expected<std::optional<SessionClipboard>, std::string> create_clipboard_channels(
    pelm_webrtc::PeerConnection& pc, const AttemptConfig& config,
    const pelm_base::async::UnboundedSender<DcEvt>& dc_events);

// The channel kind of a clipboard label; none for other labels.
std::optional<clipboard::channels::Channel> clipboard_channel_of(std::string_view label);

// The shared message limit for a size the channel reported: 16,384 when
// negative as a signed 32-bit number, 65,536 for 0, else at most 65,536.
std::uint32_t clipboard_message_limit(std::uint64_t reported);

}  // namespace pelm_agent::session
