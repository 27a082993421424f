// Names of a remote-control attempt that the attempt and the signalling of
// its session share: the channel endpoint, the route policy and the codecs
// that select the custom-video session.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace pelm_agent::signaling {

// gateway_url, "/v1/ws/channel?id=", then the channel id percent-encoded
// byte by byte (A-Z a-z 0-9 - . _ ~ are kept; every other byte becomes %XX
// in upper case). No slash is added or removed at the seam.
std::string make_channel_endpoint(std::string_view gateway_url, std::string_view channel_id);

// The route policy of a remote-control session.
enum class WebRtcPolicy : std::uint8_t { Relay = 0, All = 1, Direct = 2, Local = 3 };

// "all", "direct" and "local" (ASCII whitespace trimmed, any letter case);
// every other text, the empty one and "relay" included, is Relay.
WebRtcPolicy parse_webrtc_policy(std::string_view text);
// "relay", "all", "direct" or "local".
std::string_view policy_name(WebRtcPolicy policy);

// "vdc", "custom_av1" or "av1_custom" in any letter case (no trimming).
bool is_vdc_codec(std::string_view codec);

}  // namespace pelm_agent::signaling
