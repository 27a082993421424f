#include "pelm-agent/src/session/signaling.hpp"

#include "pelm-base/src/text/utf8.hpp"

namespace pelm_agent::signaling {

namespace {

bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

// The ASCII white space of the policy text: space, tab, line feed, form
// feed, carriage return.
std::string_view trim_policy(std::string_view text) {
  constexpr std::string_view ws = " \t\n\f\r";
  const auto first = text.find_first_not_of(ws);
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(ws);
  return text.substr(first, last - first + 1);
}

}  // namespace

std::string make_channel_endpoint(std::string_view gateway_url, std::string_view channel_id) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out(gateway_url);
  out += "/v1/ws/channel?id=";
  for (const char ch : channel_id) {
    const auto c = static_cast<unsigned char>(ch);
    if (unreserved(c)) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

WebRtcPolicy parse_webrtc_policy(std::string_view text) {
  const std::string_view t = trim_policy(text);
  using pelm_base::text::eq_ignore_ascii_case;
  if (eq_ignore_ascii_case(t, "all")) return WebRtcPolicy::All;
  if (eq_ignore_ascii_case(t, "direct")) return WebRtcPolicy::Direct;
  if (eq_ignore_ascii_case(t, "local")) return WebRtcPolicy::Local;
  return WebRtcPolicy::Relay;
}

std::string_view policy_name(WebRtcPolicy policy) {
  switch (policy) {
    case WebRtcPolicy::Relay:
      return "relay";
    case WebRtcPolicy::All:
      return "all";
    case WebRtcPolicy::Direct:
      return "direct";
    case WebRtcPolicy::Local:
      return "local";
  }
  return "relay";
}

bool is_vdc_codec(std::string_view codec) {
  using pelm_base::text::eq_ignore_ascii_case;
  return eq_ignore_ascii_case(codec, "vdc") || eq_ignore_ascii_case(codec, "custom_av1") ||
         eq_ignore_ascii_case(codec, "av1_custom");
}

}  // namespace pelm_agent::signaling
