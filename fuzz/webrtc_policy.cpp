// The route policy of a remote-control session, fed from the network: the
// operator's "start_rc" message names it, and the relay servers come with
// the attempt. The input is the start message, then a NUL byte and the
// relay URLs, one per line. Reading never crashes; every text maps to one
// of the four policies, whose names map back to them; and the ICE
// configuration built from it follows the policy: relay takes TURN servers
// only (and relays only), direct STUN servers only, all either, local none,
// and only relay servers carry the credentials.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.hpp"
#include "pelm-agent/src/session/channel_texts.hpp"
#include "pelm-agent/src/session/signal.hpp"
#include "pelm-agent/src/session/signaling.hpp"
#include "pelm-base/src/text/utf8.hpp"

namespace {

namespace session = pelm_agent::session;
namespace signaling = pelm_agent::signaling;

// The scheme test of the oracle, written apart from the agent's.
bool has_scheme(std::string_view url, std::string_view scheme) {
  return url.size() > scheme.size() && url[scheme.size()] == ':' &&
         pelm_base::text::eq_ignore_ascii_case(url.substr(0, scheme.size()), scheme);
}

bool is_turn(std::string_view url) { return has_scheme(url, "turn") || has_scheme(url, "turns"); }
bool is_stun(std::string_view url) { return has_scheme(url, "stun") || has_scheme(url, "stuns"); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t nul = input.find('\0');
  const std::string_view start = input.substr(0, nul);
  const std::string_view relays = nul == std::string_view::npos ? "" : input.substr(nul + 1);

  // As the attempt reads its start: an absent or empty policy is relay.
  std::string policy_text = "relay";
  if (auto read = session::read_start_rc(start);
      read && read->payload.webrtc_policy && !read->payload.webrtc_policy->empty()) {
    policy_text = *read->payload.webrtc_policy;
  }
  const auto policy = signaling::parse_webrtc_policy(policy_text);
  PELM_FUZZ_CHECK(signaling::parse_webrtc_policy(signaling::policy_name(policy)) == policy);
  // The raw text as a policy too: every text is one of the four.
  const auto raw = signaling::parse_webrtc_policy(start);
  PELM_FUZZ_CHECK(signaling::parse_webrtc_policy(signaling::policy_name(raw)) == raw);

  pelm_agent::service_ipc::protocol::TurnCredentials turn;
  std::size_t pos = 0;
  while (pos <= relays.size() && turn.urls.size() < 64) {
    const std::size_t end = std::min(relays.find('\n', pos), relays.size());
    turn.urls.emplace_back(relays.substr(pos, end - pos));
    pos = end + 1;
  }
  turn.username = "fuzz-user";
  turn.password = pelm_base::secret::SecretString("fuzz-password");
  for (const bool with_turn : {true, false}) {
    const auto config = session::make_rtc_configuration(
        policy, with_turn ? std::optional(turn) : std::optional<decltype(turn)>());
    using signaling::WebRtcPolicy;
    PELM_FUZZ_CHECK(config.ice_transport_policy == (policy == WebRtcPolicy::Relay ? 1 : 0));
    if (!with_turn || policy == WebRtcPolicy::Local) PELM_FUZZ_CHECK(config.servers.empty());
    for (const auto& server : config.servers) {
      const std::string_view url = server.url;
      PELM_FUZZ_CHECK(!url.empty());
      PELM_FUZZ_CHECK(is_turn(url) || is_stun(url));
      if (policy == WebRtcPolicy::Relay) PELM_FUZZ_CHECK(is_turn(url));
      if (policy == WebRtcPolicy::Direct) PELM_FUZZ_CHECK(is_stun(url));
      PELM_FUZZ_CHECK(server.username.has_value() == is_turn(url));
      PELM_FUZZ_CHECK(server.credential.has_value() == is_turn(url));
    }
  }
  return 0;
}
