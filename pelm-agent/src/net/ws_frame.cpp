#include "pelm-agent/src/net/ws_frame.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <stdexcept>

#include "pelm-base/src/text/utf8.hpp"

namespace pelm_agent::net::frame {

namespace {

constexpr std::string_view kAcceptGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

void random_bytes(unsigned char* out, std::size_t n) {
  if (RAND_bytes(out, static_cast<int>(n)) != 1) {
    // The system's random source is gone: nothing sound can go on.
    throw std::runtime_error("no random bytes for the WebSocket client");
  }
}

std::string base64(const unsigned char* data, std::size_t n) {
  std::string out(4 * ((n + 2) / 3), '\0');
  const int written =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(n));
  out.resize(static_cast<std::size_t>(written));
  return out;
}

bool is_control(std::uint8_t opcode) { return (opcode & 0x8) != 0; }

bool known_opcode(std::uint8_t opcode) {
  switch (opcode) {
    case 0x0:
    case 0x1:
    case 0x2:
    case 0x8:
    case 0x9:
    case 0xA:
      return true;
    default:
      return false;
  }
}

std::unexpected<DecodeError> fail(std::string message) {
  return std::unexpected(DecodeError{std::move(message)});
}

}  // namespace

WipedString encode(Opcode opcode, std::string_view payload, const std::uint8_t (&mask)[4]) {
  WipedString out;
  const std::size_t n = payload.size();
  out.reserve(n + 14);
  out.push_back(static_cast<char>(0x80 | static_cast<std::uint8_t>(opcode)));
  if (n < 126) {
    out.push_back(static_cast<char>(0x80 | n));
  } else if (n <= 0xFFFF) {
    out.push_back(static_cast<char>(0x80 | 126));
    out.push_back(static_cast<char>((n >> 8) & 0xFF));
    out.push_back(static_cast<char>(n & 0xFF));
  } else {
    out.push_back(static_cast<char>(0x80 | 127));
    for (int shift = 56; shift >= 0; shift -= 8) {
      out.push_back(static_cast<char>((static_cast<std::uint64_t>(n) >> shift) & 0xFF));
    }
  }
  for (std::uint8_t b : mask) out.push_back(static_cast<char>(b));
  const std::size_t start = out.size();
  out.resize(start + n);
  for (std::size_t i = 0; i < n; ++i) {
    out[start + i] = static_cast<char>(static_cast<std::uint8_t>(payload[i]) ^ mask[i & 3]);
  }
  return out;
}

WipedString encode(Opcode opcode, std::string_view payload) {
  std::uint8_t mask[4];
  random_bytes(mask, sizeof mask);
  return encode(opcode, payload, mask);
}

std::string close_payload(std::optional<std::uint16_t> code, std::string_view reason) {
  std::string out;
  if (!code) return out;
  out.push_back(static_cast<char>(*code >> 8));
  out.push_back(static_cast<char>(*code & 0xFF));
  out.append(pelm_base::text::utf8_cut(reason, 123));
  return out;
}

bool close_code_allowed(std::uint16_t code) {
  return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1013) ||
         (code >= 3000 && code <= 4999);
}

void Decoder::feed(std::string_view bytes) {
  // Drop what has been decoded once it is the larger part of the buffer.
  if (pos_ > 0 && pos_ >= in_.size() / 2) {
    in_.erase(0, pos_);
    pos_ = 0;
  }
  in_.append(bytes.data(), bytes.size());
}

std::expected<std::optional<Item>, DecodeError> Decoder::next() {
  for (;;) {
    const std::string_view avail(in_.data() + pos_, in_.size() - pos_);
    if (avail.size() < 2) return std::optional<Item>{};
    const auto b0 = static_cast<std::uint8_t>(avail[0]);
    const auto b1 = static_cast<std::uint8_t>(avail[1]);
    const bool fin = (b0 & 0x80) != 0;
    const std::uint8_t opcode = b0 & 0x0F;
    if ((b0 & 0x70) != 0) return fail("reserved bits set");
    if ((b1 & 0x80) != 0) return fail("masked frame from the server");
    if (!known_opcode(opcode)) return fail("unknown opcode");
    std::size_t header = 2;
    std::uint64_t length = b1 & 0x7F;
    if (length == 126) {
      if (avail.size() < 4) return std::optional<Item>{};
      length = (static_cast<std::uint64_t>(static_cast<std::uint8_t>(avail[2])) << 8) |
               static_cast<std::uint8_t>(avail[3]);
      header = 4;
    } else if (length == 127) {
      if (avail.size() < 10) return std::optional<Item>{};
      length = 0;
      for (int i = 0; i < 8; ++i) {
        length = (length << 8) | static_cast<std::uint8_t>(avail[2 + i]);
      }
      if ((length >> 63) != 0) return fail("frame length out of range");
      header = 10;
    }
    if (is_control(opcode)) {
      if (!fin) return fail("fragmented control frame");
      if (length > 125) return fail("control frame too long");
    } else {
      if (length > kMaxFrame) return fail("frame too long");
      if (opcode == 0x0 && !in_message_) return fail("continuation without a message");
      if (opcode != 0x0 && in_message_) return fail("new message inside a fragmented one");
      if (message_.size() + length > kMaxMessage) return fail("message too long");
    }
    if (avail.size() - header < length) return std::optional<Item>{};
    const std::string_view payload = avail.substr(header, static_cast<std::size_t>(length));
    pos_ += header + static_cast<std::size_t>(length);

    if (is_control(opcode)) {
      Item item;
      if (opcode == 0x8) {
        item.kind = Item::Kind::Close;
        if (payload.size() == 1) return fail("close payload of one byte");
        if (payload.size() >= 2) {
          item.close_code = static_cast<std::uint16_t>(
              (static_cast<std::uint8_t>(payload[0]) << 8) | static_cast<std::uint8_t>(payload[1]));
          const std::string_view reason = payload.substr(2);
          if (!pelm_base::text::is_valid_utf8(reason)) return fail("close reason not UTF-8");
          item.close_reason.assign(reason);
        }
      } else {
        item.kind = opcode == 0x9 ? Item::Kind::Ping : Item::Kind::Pong;
        item.data.assign(payload.data(), payload.size());
      }
      return std::optional<Item>(std::move(item));
    }

    if (opcode != 0x0) {
      in_message_ = true;
      message_text_ = opcode == 0x1;
      message_.clear();
    }
    message_.append(payload.data(), payload.size());
    if (!fin) continue;
    in_message_ = false;
    Item item;
    item.kind = message_text_ ? Item::Kind::Text : Item::Kind::Binary;
    if (message_text_ &&
        !pelm_base::text::is_valid_utf8(std::string_view(message_.data(), message_.size()))) {
      return fail("text message not UTF-8");
    }
    item.data = std::move(message_);
    message_ = WipedString();
    return std::optional<Item>(std::move(item));
  }
}

std::string accept_key(std::string_view key) {
  std::string input(key);
  input.append(kAcceptGuid);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(input.data(), input.size(), digest, &size, EVP_sha1(), nullptr) != 1) {
    throw std::runtime_error("SHA-1 is not available");
  }
  return base64(digest, size);
}

std::string new_key() {
  unsigned char raw[16];
  random_bytes(raw, sizeof raw);
  return base64(raw, sizeof raw);
}

}  // namespace pelm_agent::net::frame
