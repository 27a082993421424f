// The RFC 6455 framing of the agent's WebSocket client, apart from any
// socket: the client's frames (always masked, never fragmented), the
// decoding of the server's frames into messages, the close payload, and the
// handshake's accept key.
//
// The decoder enforces the limits the link relies on: a frame above 16 MiB
// or a message above 64 MiB, a masked or reserved-bit frame, a control frame
// that is fragmented or longer than 125 bytes, an unknown opcode, a
// continuation out of place and a text message that is not UTF-8 are all
// errors, after which the connection ends.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "pelm-base/src/expected.hpp"
#include "pelm-base/src/secret/secret.hpp"

namespace pelm_agent::net::frame {

using pelm_base::secret::WipedString;

inline constexpr std::size_t kMaxFrame = 16u << 20;
inline constexpr std::size_t kMaxMessage = 64u << 20;

enum class Opcode : std::uint8_t {
  Continuation = 0x0,
  Text = 0x1,
  Binary = 0x2,
  Close = 0x8,
  Ping = 0x9,
  Pong = 0xA,
};

// One client frame with FIN set, its payload masked with `mask`.
WipedString encode(Opcode opcode, std::string_view payload, const std::uint8_t (&mask)[4]);
// The same with a mask from the system's random source.
WipedString encode(Opcode opcode, std::string_view payload);

// The payload of a close frame: empty without a code; else the code
// (big-endian) and the reason, cut to 123 bytes at a character boundary.
std::string close_payload(std::optional<std::uint16_t> code, std::string_view reason);

// Whether a close message may carry this code (1000-1003, 1007-1013,
// 3000-4999).
bool close_code_allowed(std::uint16_t code);

// One item decoded from the server's stream.
struct Item {
  enum class Kind : std::uint8_t { Text, Binary, Ping, Pong, Close };
  Kind kind = Kind::Text;
  WipedString data;  // message or control payload
  // Close: the code (none for an empty payload), and the reason.
  std::optional<std::uint16_t> close_code;
  std::string close_reason;
};

// A decoding failure; the text is for tests and diagnostics only.
struct DecodeError {
  std::string message;
};

// Turns the server's bytes into items.
class Decoder {
 public:
  // Appends received bytes.
  void feed(std::string_view bytes);
  // The next complete item, none when more bytes are needed, or an error
  // (the decoder is then of no further use).
  std::expected<std::optional<Item>, DecodeError> next();
  // Bytes received but not decoded yet.
  std::size_t buffered() const { return in_.size() - pos_; }

 private:
  WipedString in_;
  std::size_t pos_ = 0;
  bool in_message_ = false;
  bool message_text_ = false;
  WipedString message_;
};

// The Sec-WebSocket-Accept value for a Sec-WebSocket-Key.
std::string accept_key(std::string_view key);
// A fresh random Sec-WebSocket-Key (16 random bytes in Base64).
std::string new_key();

}  // namespace pelm_agent::net::frame
