#include "pelm-agent/src/session/session_clipboard.hpp"

#include <algorithm>

#include "pelm-agent/src/clipboard/channels/webrtc_port.hpp"
#include "pelm-base/src/log/log.hpp"
#include "pelm-platform/src/clipboard/mac/mac_platform.hpp"

namespace pelm_agent::session {

namespace log = pelm_base::log;
namespace cc = clipboard::channels;

namespace {

constexpr std::string_view kTarget = "pelm_agent::session";

}  // namespace

std::expected<std::optional<SessionClipboard>, std::string> create_clipboard_channels(
    pelm_webrtc::PeerConnection& pc, const AttemptConfig& config,
    const pelm_base::async::UnboundedSender<DcEvt>& dc_events) {
  if (!config.allows_capability("clipboard") || !config.clipboard_policy.enabled) {
    return std::optional<SessionClipboard>();
  }
  const std::string& attempt = config.communication_attempt_id;
  const pelm_webrtc::DataChannelInit reliable{.ordered = true};
  auto text = pc.create_data_channel("pelm-clipboard", reliable);
  if (!text) {
    return std::unexpected("VDC clipboard data channel creation failed: " +
                           text.error().to_string());
  }
  observe_channel(*text, "pelm-clipboard", dc_events, true);
  PELM_INFO(kTarget, "vdc clipboard data channel created", {"attempt", log::display(attempt)});

  std::shared_ptr<cc::ChannelPort> file_port;
  if (config.clipboard_policy.files) {
    auto file = pc.create_data_channel("pelm-fileclip", reliable);
    if (!file) {
      text->clear_observer();
      return std::unexpected("VDC file clipboard data channel creation failed: " +
                             file.error().to_string());
    }
    observe_channel(*file, "pelm-fileclip", dc_events, true);
    PELM_INFO(kTarget, "vdc file clipboard data channel created",
              {"attempt", log::display(attempt)});
    file_port = std::make_shared<cc::WebrtcChannelPort>(std::move(*file));
  }

  auto [tx, rx] = pelm_base::async::unbounded_channel<cc::ClipboardEvent>();
  cc::EventPost post = [tx = std::move(tx)](cc::ClipboardEvent event) {
    (void)tx.send(std::move(event));
  };
  pelm_core::clipboard::platform::PlatformFactory platforms = config.clipboard_platforms;
  if (!platforms) platforms = [] { return pelm_platform::clipboard::create_platform(); };
  auto channels = std::make_unique<cc::ClipboardChannels>(
      std::make_shared<cc::WebrtcChannelPort>(std::move(*text)), std::move(file_port),
      std::move(post), std::move(platforms), attempt);
  channels->create_sessions(config.service_connection_id, config.communication_attempt_id,
                            config.agent_instance_id, config.clipboard_policy);
  return std::optional<SessionClipboard>(SessionClipboard{std::move(channels), std::move(rx)});
}

std::optional<cc::Channel> clipboard_channel_of(std::string_view label) {
  if (label == "pelm-clipboard") return cc::Channel::Clipboard;
  if (label == "pelm-fileclip") return cc::Channel::File;
  return std::nullopt;
}

std::uint32_t clipboard_message_limit(std::uint64_t reported) {
  const auto size = static_cast<std::int32_t>(static_cast<std::uint32_t>(reported));
  if (size < 0) return 16384;
  if (size == 0) return 65536;
  return std::min<std::uint32_t>(static_cast<std::uint32_t>(size), 65536);
}

}  // namespace pelm_agent::session
