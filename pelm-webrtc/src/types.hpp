// Plain records of the wrapper: ICE configuration, SDP types, channel options.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pelm-base/src/secret/secret.hpp"

namespace pelm_webrtc {

struct IceServer {
  std::string url;
  std::optional<std::string> username;
  // A TURN password: wiped wherever it is copied, up to the native call.
  std::optional<pelm_base::secret::SecretString> credential;
  bool operator==(const IceServer& o) const {
    if (url != o.url || username != o.username) return false;
    if (credential.has_value() != o.credential.has_value()) return false;
    return !credential || credential->equals(o.credential->expose());
  }
};

struct RtcConfiguration {
  std::vector<IceServer> servers;         // in order
  std::int32_t ice_transport_policy = 0;  // passed unchanged; 1 = relay only
  bool operator==(const RtcConfiguration&) const = default;
};

// The native numbers.
enum class SdpType : std::int32_t { Offer = 0, PrAnswer = 1, Answer = 2, Rollback = 3 };

// "Offer", "PrAnswer", "Answer", "Rollback".
std::string_view sdp_type_name(SdpType type);
// A native number; outside 1..3 it is an offer.
SdpType sdp_type_from_native(std::int32_t number);

struct DataChannelInit {
  bool ordered = true;
  std::optional<std::int32_t> max_retransmits;
  std::optional<std::int32_t> max_packet_life_time;  // milliseconds
  std::optional<std::string> protocol;
  bool negotiated = false;
  std::optional<std::int32_t> id;
};

}  // namespace pelm_webrtc
