#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <string_view>

#include "pelm-service/src/protocol/clipboard_bridge.hpp"

namespace {

namespace protocol = pelm_service::protocol;
using pelm_service::ipc::validate_clipboard_bridge_event;

constexpr std::string_view kEnvelope = "invalid clipboard bridge envelope";
constexpr std::string_view kDirection =
    "clipboard bridge event direction is not authorized for this Agent role";
constexpr std::string_view kFail = "clipboard bridge fail_attempt is not authorized for this event";
constexpr std::string_view kPayload =
    "clipboard bridge control event carries an unexpected payload";
constexpr std::string_view kRange = "clipboard bridge control value exceeds its allowed range";
constexpr std::string_view kFrameFields = "clipboard bridge frame control fields must be zero";
constexpr std::string_view kBase64 = "clipboard bridge frame is not canonical base64";
constexpr std::string_view kSize = "clipboard bridge frame payload is invalid or too large";

std::string encode(const std::string& bytes) {
  static constexpr char a[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t n = (std::uint8_t(bytes[i]) << 16) | (std::uint8_t(bytes[i + 1]) << 8) |
                            std::uint8_t(bytes[i + 2]);
    out += a[n >> 18];
    out += a[(n >> 12) & 63];
    out += a[(n >> 6) & 63];
    out += a[n & 63];
  }
  if (bytes.size() - i == 1) {
    const std::uint32_t n = std::uint8_t(bytes[i]) << 16;
    out += a[n >> 18];
    out += a[(n >> 12) & 63];
    out += "==";
  } else if (bytes.size() - i == 2) {
    const std::uint32_t n = (std::uint8_t(bytes[i]) << 16) | (std::uint8_t(bytes[i + 1]) << 8);
    out += a[n >> 18];
    out += a[(n >> 12) & 63];
    out += a[(n >> 6) & 63];
    out += '=';
  }
  return out;
}

protocol::ClipboardBridgeEvent event(std::string_view name) {
  protocol::ClipboardBridgeEvent e;
  e.type = "clipboard_bridge_event";
  e.protocol_version = 3;
  e.service_connection_id = "sc-1";
  e.communication_attempt_id = "att-1";
  e.channel = "clipboard";
  e.event = std::string(name);
  return e;
}

std::string verdict(std::string_view role, const protocol::ClipboardBridgeEvent& e) {
  auto r = validate_clipboard_bridge_event(role, e);
  if (r) return "";
  EXPECT_EQ(r.error().code(), EACCES);
  return r.error().to_string();
}

TEST(ClipboardBridgeValidation, Envelope) {
  auto e = event("open");
  EXPECT_EQ(verdict("rc", e), "");
  e.channel = "Clipboard";
  EXPECT_EQ(verdict("rc", e), kEnvelope);
  e = event("open");
  e.channel = "file";
  EXPECT_EQ(verdict("rc", e), "");
  e.protocol_version = 4;
  EXPECT_EQ(verdict("rc", e), kEnvelope);
  e = event("open");
  e.type = "clipboard_bridge";
  EXPECT_EQ(verdict("rc", e), kEnvelope);
  e = event("open");
  e.service_connection_id = "";
  EXPECT_EQ(verdict("rc", e), kEnvelope);
  e = event("open");
  e.communication_attempt_id = std::string(129, 'a');
  EXPECT_EQ(verdict("rc", e), kEnvelope);
  e.communication_attempt_id = std::string(128, 'a');
  EXPECT_EQ(verdict("rc", e), "");
}

TEST(ClipboardBridgeValidation, RolesEventsAndFailAttempt) {
  struct Row {
    std::string_view role;
    std::string_view event;
    bool fail_attempt;
    std::string_view error;
  };
  const Row rows[] = {
      {"clipboard", "close", false, ""},
      {"clipboard", "close", true, ""},
      {"clipboard", "open", false, kDirection},
      {"clipboard", "closed", false, kDirection},
      {"rc", "open", false, ""},
      {"rc", "closed", false, ""},
      {"rc", "buffered_amount", false, ""},
      {"rc", "sctp_max_message_size", false, ""},
      {"rc", "close", false, kDirection},
      {"rc", "closed", true, kFail},
      {"rc", "open", true, kFail},
      {"rc", "Open", false, kDirection},
      {"rc", "", false, kDirection},
      {"launcher", "open", false, kDirection},
      {"launcher", "close", true, kDirection},
      {"permissions", "frame", false, kDirection},
      {"", "open", false, kDirection},
  };
  for (const Row& row : rows) {
    auto e = event(row.event);
    e.fail_attempt = row.fail_attempt;
    EXPECT_EQ(verdict(row.role, e), row.error) << row.role << " " << row.event;
  }
}

TEST(ClipboardBridgeValidation, ControlValuesAndPayload) {
  struct Row {
    std::string_view role;
    std::string_view event;
    std::uint64_t value;
    std::string_view error;
  };
  const Row rows[] = {
      {"rc", "buffered_amount", 1073741824, ""},
      {"rc", "buffered_amount", 1073741825, kRange},
      {"rc", "sctp_max_message_size", 16777216, ""},
      {"rc", "sctp_max_message_size", 16777217, kRange},
      {"rc", "open", 1, kRange},
      {"rc", "closed", 1, kRange},
      {"clipboard", "close", 1, kRange},
      {"rc", "buffered_amount", 0, ""},
  };
  for (const Row& row : rows) {
    auto e = event(row.event);
    e.value = row.value;
    EXPECT_EQ(verdict(row.role, e), row.error) << row.event << " " << row.value;
  }
  auto e = event("open");
  e.payload_base64 = "AAAA";
  EXPECT_EQ(verdict("rc", e), kPayload);
}

TEST(ClipboardBridgeValidation, FramePayload) {
  auto e = event("frame");
  e.payload_base64 = encode("hello");
  EXPECT_EQ(verdict("clipboard", e), "");
  EXPECT_EQ(verdict("rc", e), "");

  e.value = 5;
  EXPECT_EQ(verdict("rc", e), kFrameFields);
  e.value = 0;

  e.payload_base64 = "";
  EXPECT_EQ(verdict("rc", e), kSize);
  e.payload_base64 = encode(std::string(65536, 'x'));
  EXPECT_EQ(verdict("rc", e), "");
  e.payload_base64 = encode(std::string(65537, 'x'));
  EXPECT_EQ(verdict("rc", e), kSize);

  const std::string_view not_canonical[] = {
      "aGVsbG8",     // padding left out
      "aGVsbG9=",    // trailing bits set
      "aGVsbA==x",   // not a multiple of 4
      "aG Vs",       // white space
      "aGVs\nbG8=",  // line break
      "aGVsbA=A",    // padding inside
      "a===",        // too much padding
      "====",        // padding only
      "aGVsbG-_",    // URL-safe alphabet
      "aGVsbB==",    // trailing bits set with two padding characters
  };
  for (std::string_view text : not_canonical) {
    e.payload_base64 = std::string(text);
    EXPECT_EQ(verdict("rc", e), kBase64) << text;
  }
}

TEST(CanonicalBase64, MatchesAReferenceEncoderForRandomLengths) {
  std::mt19937 rng(20240611);
  for (std::size_t n = 0; n < 300; ++n) {
    std::string bytes(n, '\0');
    for (char& c : bytes) c = static_cast<char>(rng() & 0xff);
    const std::string text = encode(bytes);
    ASSERT_EQ(protocol::canonical_base64_length(text), n) << text;
    if (n % 3 != 0) {
      // The lowest bit of the last data character is never used.
      static constexpr std::string_view a =
          "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
      std::string spoiled = text;
      const std::size_t last = spoiled.find('=') - 1;
      spoiled[last] = a[a.find(spoiled[last]) | 1];
      EXPECT_FALSE(protocol::canonical_base64_length(spoiled)) << spoiled;
    }
  }
}

}  // namespace
