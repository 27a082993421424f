// The two calls of the agent's channel handler on the peer connection, and
// the native string release of the wrapper's errors: the targets that read
// the session's channel texts link the handler, but never reach the peer
// connection, and the fuzz build has no WebRTC library behind it.
#include <cstdlib>

#include "native/src/webrtc/pelm_webrtc.h"
#include "pelm-webrtc/src/peer_connection.hpp"

extern "C" void pelm_string_free(char* text) { std::free(text); }

namespace pelm_webrtc {

void PeerConnection::set_remote_description(SdpType, std::string_view, Completion) { std::abort(); }

std::expected<void, Error> PeerConnection::add_ice_candidate(std::string_view, std::string_view,
                                                             std::int32_t) {
  std::abort();
}

}  // namespace pelm_webrtc
