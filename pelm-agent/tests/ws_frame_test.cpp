// The WebSocket framing on its own: client frames, the decoder's items and
// refusals, close payloads and the handshake key.
#include "pelm-agent/src/net/ws_frame.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

namespace frame = pelm_agent::net::frame;
using Kind = frame::Item::Kind;

// A server frame (never masked).
std::string server_frame(std::uint8_t first_byte, std::string_view payload) {
  std::string out;
  out.push_back(static_cast<char>(first_byte));
  const std::size_t n = payload.size();
  if (n < 126) {
    out.push_back(static_cast<char>(n));
  } else if (n <= 0xFFFF) {
    out.push_back(static_cast<char>(126));
    out.push_back(static_cast<char>(n >> 8));
    out.push_back(static_cast<char>(n & 0xFF));
  } else {
    out.push_back(static_cast<char>(127));
    for (int s = 56; s >= 0; s -= 8) out.push_back(static_cast<char>((n >> s) & 0xFF));
  }
  out.append(payload);
  return out;
}

std::string header_only(std::uint8_t first_byte, std::uint64_t length) {
  std::string out;
  out.push_back(static_cast<char>(first_byte));
  out.push_back(static_cast<char>(127));
  for (int s = 56; s >= 0; s -= 8) out.push_back(static_cast<char>((length >> s) & 0xFF));
  return out;
}

TEST(WsFrame, ClientFramesAreMaskedAndSized) {
  const std::uint8_t mask[4] = {1, 2, 3, 4};
  const auto small = frame::encode(frame::Opcode::Text, "abc", mask);
  const std::string masked = {'a' ^ 1, 'b' ^ 2, 'c' ^ 3};
  EXPECT_EQ(std::string(small.data(), small.size()),
            std::string("\x81\x83\x01\x02\x03\x04", 6) + masked);
  const auto mid = frame::encode(frame::Opcode::Binary, std::string(300, 'x'), mask);
  EXPECT_EQ(static_cast<std::uint8_t>(mid[1]), 0x80 | 126);
  EXPECT_EQ(mid.size(), 2u + 2 + 4 + 300);
  const auto big = frame::encode(frame::Opcode::Binary, std::string(70000, 'x'), mask);
  EXPECT_EQ(static_cast<std::uint8_t>(big[1]), 0x80 | 127);
  EXPECT_EQ(big.size(), 2u + 8 + 4 + 70000);
}

TEST(WsFrame, HandshakeKeyAndCloseCodes) {
  // The example of the protocol's own definition.
  EXPECT_EQ(frame::accept_key("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  const auto a = frame::new_key();
  const auto b = frame::new_key();
  EXPECT_EQ(a.size(), 24u);
  EXPECT_NE(a, b);
  for (std::uint16_t c : {1000, 1001, 1002, 1003, 1007, 1013, 3000, 4999}) {
    EXPECT_TRUE(frame::close_code_allowed(c)) << c;
  }
  for (std::uint16_t c : {0, 999, 1004, 1005, 1006, 1014, 1015, 2000, 2999, 5000}) {
    EXPECT_FALSE(frame::close_code_allowed(c)) << c;
  }
  EXPECT_EQ(frame::close_payload(std::nullopt, "ignored"), "");
  EXPECT_EQ(frame::close_payload(1000, "bye"), std::string("\x03\xe8") + "bye");
  EXPECT_EQ(frame::close_payload(1000, std::string(200, 'r')).size(), 125u);
}

TEST(WsFrame, DecodesMessagesAndControlFrames) {
  frame::Decoder d;
  std::string stream = server_frame(0x01, "hel") + server_frame(0x89, "abc") +  // ping inside
                       server_frame(0x80, "lo") + server_frame(0x82, std::string(70000, 'b')) +
                       server_frame(0x8A, "") + server_frame(0x88, "") +
                       server_frame(0x88, std::string("\x03\xe8", 2) + "bye");
  // Fed a byte at a time, the items come out whole and in order.
  std::vector<frame::Item> items;
  for (char c : stream) {
    d.feed(std::string_view(&c, 1));
    for (;;) {
      auto n = d.next();
      ASSERT_TRUE(n) << n.error().message;
      if (!*n) break;
      items.push_back(std::move(**n));
    }
  }
  ASSERT_EQ(items.size(), 6u);
  EXPECT_EQ(items[0].kind, Kind::Ping);
  EXPECT_EQ(std::string(items[0].data.data(), items[0].data.size()), "abc");
  EXPECT_EQ(items[1].kind, Kind::Text);
  EXPECT_EQ(std::string(items[1].data.data(), items[1].data.size()), "hello");
  EXPECT_EQ(items[2].kind, Kind::Binary);
  EXPECT_EQ(items[2].data.size(), 70000u);
  EXPECT_EQ(items[3].kind, Kind::Pong);
  EXPECT_EQ(items[4].kind, Kind::Close);
  EXPECT_EQ(items[4].close_code, std::nullopt);
  EXPECT_EQ(items[5].close_code, 1000);
  EXPECT_EQ(items[5].close_reason, "bye");
  EXPECT_EQ(d.buffered(), 0u);
}

TEST(WsFrame, RefusesWhatTheLinkDoesNotAccept) {
  struct Case {
    const char* name;
    std::string bytes;
  };
  const std::vector<Case> cases = {
      {"masked", std::string("\x81\x81\x00\x00\x00\x00x", 7)},
      {"reserved bit", server_frame(0xC1, "x")},
      {"unknown opcode", server_frame(0x83, "x")},
      {"fragmented ping", server_frame(0x09, "x")},
      {"long ping", server_frame(0x89, std::string(126, 'p'))},
      {"lone continuation", server_frame(0x80, "x")},
      {"new message inside a fragmented one", server_frame(0x01, "a") + server_frame(0x81, "b")},
      {"text not UTF-8", server_frame(0x81, "\xff")},
      {"close of one byte", server_frame(0x88, "\x03")},
      {"close reason not UTF-8", server_frame(0x88, std::string("\x03\xe8\xff", 3))},
      {"frame above 16 MiB", header_only(0x82, frame::kMaxFrame + 1)},
      {"length with the top bit", header_only(0x82, 1ull << 63)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    frame::Decoder d;
    d.feed(c.bytes);
    std::expected<std::optional<frame::Item>, frame::DecodeError> r;
    do {
      r = d.next();
    } while (r && *r);
    EXPECT_FALSE(r);
  }

  // A message of fragments that grows past 64 MiB is refused at the frame
  // header that would carry it over, without waiting for its payload.
  frame::Decoder d;
  const std::string chunk(frame::kMaxFrame, 'm');
  d.feed(server_frame(0x02, chunk));
  for (int i = 0; i < 3; ++i) d.feed(server_frame(0x00, chunk));
  EXPECT_TRUE(d.next());
  d.feed(header_only(0x80, 1));
  auto r = d.next();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "message too long");
}

}  // namespace
