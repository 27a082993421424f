#include "pelm-base/src/net/url.hpp"

#include <gtest/gtest.h>

namespace pelm_base::net {
namespace {

TEST(Url, ParsesTheFormsTheClientsUse) {
  struct Case {
    std::string_view text;
    std::string_view scheme, host;
    std::uint16_t port;
    bool default_port;
    std::string_view target, host_header;
  };
  const Case cases[] = {
      {"https://api.example.com/v1/x?y=1#frag", "https", "api.example.com", 443, true, "/v1/x?y=1",
       "api.example.com"},
      {"HTTP://Example.COM:8080", "http", "example.com", 8080, false, "/", "example.com:8080"},
      {"wss://127.0.0.1:41234/v1/ws/events", "wss", "127.0.0.1", 41234, false, "/v1/ws/events",
       "127.0.0.1:41234"},
      {"ws://[::1]:80/a", "ws", "::1", 80, true, "/a", "[::1]"},
      {"https://h:443?q", "https", "h", 443, true, "/?q", "h"},
  };
  for (const auto& c : cases) {
    auto u = parse_url(c.text);
    ASSERT_TRUE(u) << c.text << ": " << u.error().to_string();
    EXPECT_EQ(u->scheme, c.scheme) << c.text;
    EXPECT_EQ(u->host, c.host) << c.text;
    EXPECT_EQ(u->port, c.port) << c.text;
    EXPECT_EQ(u->default_port, c.default_port) << c.text;
    EXPECT_EQ(u->target, c.target) << c.text;
    EXPECT_EQ(u->host_header(), c.host_header) << c.text;
  }
}

TEST(Url, RefusesAmbiguousAuthoritiesWithoutEchoingTheUrl) {
  const std::string_view bad[] = {
      "ftp://example.com/",    "example.com/path",          "https://user:pw@example.com",
      "https://exa mple.com/", "https://exa\\mple.com/",    "https://exa%2Emple.com/",
      "https://127.1/",        "https://0x7f.0.0.1/",       "https://1.2.3.256/",
      "https://host:0/",       "https://host:65536/",       "https://host:/",
      "https://[::1/",         "https://[fe80::1%25eth0]/", "https:///path",
      "https://host/pa th",    "https://host/\x7f",
  };
  for (auto text : bad) {
    auto u = parse_url(text);
    ASSERT_FALSE(u) << text;
    EXPECT_EQ(u.error().kind(), ErrorKind::InvalidUrl);
    EXPECT_EQ(u.error().to_string().find("host/"), std::string::npos);
    EXPECT_EQ(u.error().to_string().rfind("invalid URL: ", 0), 0u) << u.error().to_string();
  }
}

TEST(Url, EscapesPathSegmentsAndFormValues) {
  EXPECT_EQ(encode_path_segment("abc-._~XYZ09"), "abc-._~XYZ09");
  EXPECT_EQ(encode_path_segment("../devices/self/join?x#y"), "..%2Fdevices%2Fself%2Fjoin%3Fx%23y");
  EXPECT_EQ(encode_path_segment("a b%\xc3\xa9"), "a%20b%25%C3%A9");
  EXPECT_EQ(form_encode("agent ended & left=1~"), "agent+ended+%26+left%3D1%7E");
}

}  // namespace
}  // namespace pelm_base::net
