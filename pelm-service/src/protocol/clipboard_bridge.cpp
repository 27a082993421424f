#include "pelm-service/src/protocol/clipboard_bridge.hpp"

#include <array>
#include <cerrno>
#include <cstdint>

#include "pelm-rmm-proto/src/agent_link/identifier.hpp"

namespace pelm_service::protocol {

namespace {

// The 6-bit value of each Base64 character, or -1.
constexpr std::array<std::int8_t, 256> kBase64 = [] {
  std::array<std::int8_t, 256> t{};
  for (auto& v : t) v = -1;
  constexpr std::string_view alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (std::size_t i = 0; i < alphabet.size(); ++i) {
    t[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
  }
  return t;
}();

int sextet(char c) { return kBase64[static_cast<unsigned char>(c)]; }

}  // namespace

std::optional<std::size_t> canonical_base64_length(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  if (text.empty()) return 0;
  std::size_t padding = 0;
  if (text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;
  const std::size_t data = text.size() - padding;
  for (std::size_t i = 0; i < data; ++i) {
    if (sextet(text[i]) < 0) return std::nullopt;
  }
  // The bits of the last character that no output byte uses must be zero.
  if (padding == 2 && (sextet(text[data - 1]) & 0x0f) != 0) return std::nullopt;
  if (padding == 1 && (sextet(text[data - 1]) & 0x03) != 0) return std::nullopt;
  return text.size() / 4 * 3 - padding;
}

}  // namespace pelm_service::protocol

namespace pelm_service::ipc {

namespace {

using pelm_base::error::OsError;
using pelm_rmm_proto::agent_link::identifier_length_valid;

constexpr std::uint64_t kMaxBufferedAmount = 1073741824;
constexpr std::uint64_t kMaxSctpMessageSize = 16777216;
constexpr std::size_t kMaxFrameBytes = 65536;

std::unexpected<OsError> denied(const char* text) {
  return std::unexpected(OsError::custom(EACCES, text));
}

bool event_allowed(std::string_view role, std::string_view event) {
  if (role == "clipboard") return event == "frame" || event == "close";
  if (role == "rc") {
    return event == "open" || event == "frame" || event == "closed" || event == "buffered_amount" ||
           event == "sctp_max_message_size";
  }
  return false;
}

}  // namespace

std::expected<void, OsError> validate_clipboard_bridge_event(
    std::string_view role, const protocol::ClipboardBridgeEvent& e) {
  if (e.type != "clipboard_bridge_event" || e.protocol_version != 3 ||
      !identifier_length_valid(e.service_connection_id) ||
      !identifier_length_valid(e.communication_attempt_id) ||
      (e.channel != "clipboard" && e.channel != "file")) {
    return denied("invalid clipboard bridge envelope");
  }
  if (!event_allowed(role, e.event)) {
    return denied("clipboard bridge event direction is not authorized for this Agent role");
  }
  if (e.fail_attempt && !(e.event == "close" && role == "clipboard")) {
    return denied("clipboard bridge fail_attempt is not authorized for this event");
  }
  if (e.event != "frame") {
    if (!e.payload_base64.empty()) {
      return denied("clipboard bridge control event carries an unexpected payload");
    }
    std::uint64_t max = 0;
    if (e.event == "buffered_amount") max = kMaxBufferedAmount;
    if (e.event == "sctp_max_message_size") max = kMaxSctpMessageSize;
    if (e.value > max) return denied("clipboard bridge control value exceeds its allowed range");
    return {};
  }
  if (e.value != 0) return denied("clipboard bridge frame control fields must be zero");
  const std::optional<std::size_t> bytes = protocol::canonical_base64_length(e.payload_base64);
  if (!bytes) return denied("clipboard bridge frame is not canonical base64");
  // A canonical text is exactly the encoding of what it decodes to, so only
  // the size is left to check.
  if (*bytes < 1 || *bytes > kMaxFrameBytes) {
    return denied("clipboard bridge frame payload is invalid or too large");
  }
  return {};
}

}  // namespace pelm_service::ipc
