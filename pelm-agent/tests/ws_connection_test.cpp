// The agent's WebSocket client against a raw peer of the test's own (plain
// sockets, frames written and read by hand, so that every byte on the wire
// can be checked and misbehaviour scripted), and against the development
// backend for TLS.
#include "pelm-agent/src/net/ws_connection.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "pelm-agent/src/net/ws_frame.hpp"
#include "pelm-base/src/async/runtime.hpp"
#include "pelm-base/src/async/time.hpp"
#include "pelm-base/src/net/tls.hpp"
#include "pelm-base/tests/support/dev_backend.hpp"

namespace {

namespace async = pelm_base::async;
namespace net = pelm_agent::net;
namespace frame = pelm_agent::net::frame;
using namespace std::chrono_literals;
using EvKind = net::WsEvent::Kind;

struct PeerFrame {
  std::uint8_t opcode = 0;
  bool fin = false;
  bool masked = false;
  std::string payload;
};

// A WebSocket server that the test drives step by step.
class RawPeer {
 public:
  explicit RawPeer(std::uint16_t port = 0) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bound_ = ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
             ::listen(listener_, 4) == 0;
    socklen_t len = sizeof a;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~RawPeer() {
    if (conn_ >= 0) ::close(conn_);
    ::close(listener_);
  }
  bool bound() const { return bound_; }
  std::uint16_t port() const { return port_; }
  std::string url(std::string_view path = "/v1/ws/channel?id=abc") const {
    return "ws://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }

  // Accepts one connection and reads the upgrade request (returned whole).
  std::string accept_request() {
    conn_ = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    std::string req;
    while (req.find("\r\n\r\n") == std::string::npos) {
      char c;
      if (!wait_readable(5000) || ::recv(conn_, &c, 1, 0) != 1) break;
      req.push_back(c);
    }
    return req;
  }
  void answer_upgrade(const std::string& request, std::string extra = {}) {
    const auto at = request.find("Sec-WebSocket-Key: ");
    const auto key = request.substr(at + 19, request.find("\r\n", at) - at - 19);
    send_raw(
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Accept: " +
        frame::accept_key(key) + "\r\n\r\n" + extra);
  }
  void upgrade() { answer_upgrade(accept_request()); }

  void send_raw(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(conn_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  void send_frame(std::uint8_t first_byte, std::string_view payload) {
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
    send_raw(out);
  }
  void send_close(std::optional<std::uint16_t> code, std::string_view reason = {}) {
    std::string p;
    if (code) {
      p.push_back(static_cast<char>(*code >> 8));
      p.push_back(static_cast<char>(*code & 0xFF));
      p.append(reason);
    }
    send_frame(0x88, p);
  }

  // The next frame the client sent, unmasked; none at the end or after
  // `timeout_ms` without one.
  std::optional<PeerFrame> read_frame(int timeout_ms = 5000) {
    std::string head;
    if (!read_exact(head, 2, timeout_ms)) return std::nullopt;
    PeerFrame f;
    f.fin = (static_cast<std::uint8_t>(head[0]) & 0x80) != 0;
    f.opcode = static_cast<std::uint8_t>(head[0]) & 0x0F;
    f.masked = (static_cast<std::uint8_t>(head[1]) & 0x80) != 0;
    std::uint64_t len = static_cast<std::uint8_t>(head[1]) & 0x7F;
    std::string ext;
    if (len == 126) {
      if (!read_exact(ext, 2, timeout_ms)) return std::nullopt;
      len = (static_cast<std::uint8_t>(ext[0]) << 8) | static_cast<std::uint8_t>(ext[1]);
    } else if (len == 127) {
      if (!read_exact(ext, 8, timeout_ms)) return std::nullopt;
      len = 0;
      for (char c : ext) len = (len << 8) | static_cast<std::uint8_t>(c);
    }
    std::string mask;
    if (f.masked && !read_exact(mask, 4, timeout_ms)) return std::nullopt;
    if (!read_exact(f.payload, len, timeout_ms)) return std::nullopt;
    for (std::size_t i = 0; f.masked && i < f.payload.size(); ++i) f.payload[i] ^= mask[i & 3];
    return f;
  }
  // True when the client closed its side (end of stream) within the time.
  bool sees_end(int timeout_ms = 5000) {
    char c;
    return wait_readable(timeout_ms) && ::recv(conn_, &c, 1, 0) == 0;
  }
  void close() {
    ::close(conn_);
    conn_ = -1;
  }
  void reset() {
    linger l{1, 0};
    ::setsockopt(conn_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    close();
  }

 private:
  bool wait_readable(int timeout_ms) {
    pollfd p{conn_, POLLIN, 0};
    return ::poll(&p, 1, timeout_ms) == 1;
  }
  bool read_exact(std::string& out, std::uint64_t n, int timeout_ms) {
    out.clear();
    char buf[65536];
    while (out.size() < n) {
      if (!wait_readable(timeout_ms)) return false;
      const std::size_t want = std::min<std::uint64_t>(sizeof buf, n - out.size());
      const ssize_t got = ::recv(conn_, buf, want, 0);
      if (got <= 0) return false;
      out.append(buf, static_cast<std::size_t>(got));
    }
    return true;
  }

  int listener_ = -1;
  int conn_ = -1;
  bool bound_ = false;
  std::uint16_t port_ = 0;
};

class WsClient : public ::testing::Test {
 protected:
  // Opens a connection to the peer: the connect runs on the runtime while
  // the peer answers here.
  net::WsConnection open(RawPeer& peer, std::string* request = nullptr) {
    auto h = rt.spawn(net::connect(peer.url()));
    const std::string req = peer.accept_request();
    if (request) *request = req;
    peer.answer_upgrade(req);
    auto r = h.blocking_join();
    EXPECT_TRUE(r && *r);
    return std::move(**r);
  }
  std::optional<net::WsEvent> recv(net::WsConnection& ws) { return rt.block_on(ws.recv()); }
  std::expected<net::WsConnection, net::WsError> connect(std::string url) {
    auto r = rt.block_on(net::connect(std::move(url)));
    return r;
  }

  async::Runtime rt{async::RuntimeOptions::multi_thread(2, "ws-test")};
};

std::string text_of(const net::WsEvent& ev) { return std::string(ev.data.data(), ev.data.size()); }

TEST_F(WsClient, HandshakeCarriesOnlyTheProtocolHeaders) {
  RawPeer peer;
  std::string request;
  auto ws = open(peer, &request);
  // Host, Connection, Upgrade, Sec-WebSocket-Version, Sec-WebSocket-Key and
  // nothing else: no user agent, origin, cookie or extension.
  const std::string host = "Host: 127.0.0.1:" + std::to_string(peer.port());
  const auto key_at = request.find("Sec-WebSocket-Key: ");
  ASSERT_NE(key_at, std::string::npos);
  const std::string key = request.substr(key_at + 19, 24);
  EXPECT_EQ(request, "GET /v1/ws/channel?id=abc HTTP/1.1\r\n" + host +
                         "\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
                         "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: " +
                         key + "\r\n\r\n");
}

TEST_F(WsClient, RefusedOpeningsStartNothing) {
  for (const char* url :
       {"http://127.0.0.1:1/x", "ftp://127.0.0.1/x", "ws:///nohost", "nonsense"}) {
    SCOPED_TRACE(url);
    auto r = connect(url);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().to_string().starts_with("websocket connect failed: "))
        << r.error().to_string();
  }
  // Nobody listening.
  std::string url;
  {
    RawPeer gone;
    url = gone.url();
  }
  auto refused = connect(url);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string().find("127.0.0.1"), std::string::npos);

  // An answer other than the upgrade.
  RawPeer peer;
  auto h = rt.spawn(net::connect(peer.url()));
  peer.accept_request();
  peer.send_raw("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
  auto r = h.blocking_join();
  ASSERT_TRUE(r);
  ASSERT_FALSE(*r);
  EXPECT_EQ(r->error().to_string(),
            "websocket connect failed: WebSocket upgrade refused: HTTP 404");

  // An upgrade with the wrong accept key.
  RawPeer wrong;
  auto h2 = rt.spawn(net::connect(wrong.url()));
  wrong.accept_request();
  wrong.send_raw(
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Accept: AAAAAAAAAAAAAAAAAAAAAAAAAAA=\r\n\r\n");
  auto r2 = h2.blocking_join();
  ASSERT_TRUE(r2);
  EXPECT_FALSE(*r2);
}

TEST_F(WsClient, DefaultPortOfPlainUrls) {
  RawPeer peer(80);
  if (!peer.bound()) GTEST_SKIP() << "port 80 is taken on this machine";
  auto h = rt.spawn(net::connect("ws://127.0.0.1/x"));
  const std::string req = peer.accept_request();
  EXPECT_NE(req.find("\r\nHost: 127.0.0.1\r\n"), std::string::npos) << req;
  peer.answer_upgrade(req);
  auto r = h.blocking_join();
  ASSERT_TRUE(r && *r);
}

TEST_F(WsClient, PeerCloseIsReportedAndAnsweredWithItsCodeAndReason) {
  RawPeer peer;
  auto ws = open(peer);
  peer.send_frame(0x81, "first");
  peer.send_close(1000, "bye");
  auto a = recv(ws);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->kind, EvKind::Text);
  EXPECT_EQ(text_of(*a), "first");
  auto b = recv(ws);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->kind, EvKind::Closed);
  EXPECT_EQ(b->close_code, 1000);
  EXPECT_EQ(b->close_reason, "bye");
  EXPECT_FALSE(recv(ws));
  auto reply = peer.read_frame();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->opcode, 0x8);
  EXPECT_TRUE(reply->masked);
  EXPECT_EQ(reply->payload, std::string("\x03\xe8", 2) + "bye");
  EXPECT_TRUE(peer.sees_end());
  auto late = ws.send_text(std::string_view("late"));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().to_string(), "websocket is closed");
}

TEST_F(WsClient, ForbiddenCloseCodesBecomeProtocolViolation) {
  for (std::uint16_t code : {1005, 2000, 999}) {
    SCOPED_TRACE(code);
    RawPeer peer;
    auto ws = open(peer);
    peer.send_close(code, "odd");
    auto ev = recv(ws);
    ASSERT_TRUE(ev);
    EXPECT_EQ(ev->kind, EvKind::Closed);
    EXPECT_EQ(ev->close_code, 1002);
    EXPECT_EQ(ev->close_reason, "Protocol violation");
    auto reply = peer.read_frame();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->payload, std::string("\x03\xea", 2) + "Protocol violation");
  }
  // A close without payload: no code, no reason, and an empty reply.
  RawPeer peer;
  auto ws = open(peer);
  peer.send_close(std::nullopt);
  auto ev = recv(ws);
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->close_code, std::nullopt);
  EXPECT_EQ(ev->close_reason, "");
  auto reply = peer.read_frame();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->opcode, 0x8);
  EXPECT_EQ(reply->payload, "");
}

TEST_F(WsClient, PingsAreReportedAndAnsweredAndFragmentsJoined) {
  RawPeer peer;
  auto ws = open(peer);
  peer.send_frame(0x89, "p\x01q");
  peer.send_frame(0x01, "frag");
  peer.send_frame(0x8A, "pong!");
  peer.send_frame(0x80, "mented");
  auto ping = recv(ws);
  ASSERT_TRUE(ping);
  EXPECT_EQ(ping->kind, EvKind::Ping);
  EXPECT_EQ(text_of(*ping), "p\x01q");
  auto pong_reply = peer.read_frame();
  ASSERT_TRUE(pong_reply);
  EXPECT_EQ(pong_reply->opcode, 0xA);
  EXPECT_EQ(pong_reply->payload, "p\x01q");
  auto pong = recv(ws);
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->kind, EvKind::Pong);
  auto text = recv(ws);
  ASSERT_TRUE(text);
  EXPECT_EQ(text->kind, EvKind::Text);
  EXPECT_EQ(text_of(*text), "fragmented");
}

TEST_F(WsClient, ResetOrOversizeEndsWithoutACloseEvent) {
  {
    RawPeer peer;
    auto ws = open(peer);
    peer.send_frame(0x82, "bin");
    auto ev = recv(ws);
    ASSERT_TRUE(ev);
    EXPECT_EQ(ev->kind, EvKind::Binary);
    peer.reset();
    EXPECT_FALSE(recv(ws));
  }
  {
    // A frame above 16 MiB: refused at its header.
    RawPeer peer;
    auto ws = open(peer);
    std::string head("\x82\x7f", 2);
    const std::uint64_t n = (16u << 20) + 1;
    for (int s = 56; s >= 0; s -= 8) head.push_back(static_cast<char>((n >> s) & 0xFF));
    peer.send_raw(head);
    EXPECT_FALSE(recv(ws));
  }
  {
    // A message above 64 MiB, in frames of 16 MiB.
    RawPeer peer;
    auto ws = open(peer);
    const std::string chunk(16u << 20, 'm');
    std::thread feeder([&] {
      peer.send_frame(0x02, chunk);
      for (int i = 0; i < 3; ++i) peer.send_frame(0x00, chunk);
      peer.send_frame(0x80, "x");
    });
    EXPECT_FALSE(recv(ws));
    feeder.join();
  }
}

TEST_F(WsClient, CommandsAreWrittenInOrderAndFlushedSendsConfirmed) {
  RawPeer peer;
  auto ws = open(peer);
  ASSERT_TRUE(ws.send_text(std::string_view("one")));
  net::WsMessage bin{true, net::WipedString("two")};
  auto flushed = rt.spawn(ws.send_flushed(std::move(bin)));
  auto first = peer.read_frame();
  auto second = peer.read_frame();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->opcode, 0x1);
  EXPECT_EQ(first->payload, "one");
  EXPECT_TRUE(first->fin);
  EXPECT_EQ(second->opcode, 0x2);
  EXPECT_EQ(second->payload, "two");
  auto done = flushed.blocking_join();
  ASSERT_TRUE(done);
  EXPECT_TRUE(*done);
}

TEST_F(WsClient, DroppingTheHandleClosesWithoutACodeUnlessAClonePersists) {
  RawPeer peer;
  auto ws = open(peer);
  auto clone = ws.command_sender();
  { net::WsConnection gone = std::move(ws); }
  // The clone still sends; nothing was closed.
  ASSERT_TRUE(net::send_text(clone, net::WipedString("from the clone")));
  auto f = peer.read_frame();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->payload, "from the clone");
  { auto last = std::move(clone); }
  auto close = peer.read_frame();
  ASSERT_TRUE(close);
  EXPECT_EQ(close->opcode, 0x8);
  EXPECT_EQ(close->payload, "");
  // The task goes on reading until the peer's answer, then ends.
  EXPECT_FALSE(peer.sees_end(300));
  peer.send_close(1000);
  EXPECT_TRUE(peer.sees_end());
}

TEST_F(WsClient, FlushedSendsFailOnceTheLinkHasEnded) {
  RawPeer peer;
  auto ws = open(peer);
  peer.close();
  EXPECT_FALSE(recv(ws));
  net::WsMessage m{false, net::WipedString("x")};
  auto r = rt.block_on(ws.send_flushed(std::move(m)));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "websocket is closed");
}

// The flushed send's time limit: a peer that stops reading leaves the
// write unfinished, the send fails and the link ends.
TEST_F(WsClient, AFlushedSendNotWrittenInItsTimeEndsTheLink) {
  RawPeer peer;
  auto ws = open(peer);
  net::WsMessage big{true, net::WipedString(std::size_t(48) << 20, 'z')};
  const auto started = std::chrono::steady_clock::now();
  auto r = rt.block_on(ws.send_flushed(std::move(big)));
  ASSERT_FALSE(r);
  EXPECT_GE(std::chrono::steady_clock::now() - started, net::kFlushLimit - 1s);
  EXPECT_FALSE(recv(ws));
}

class WsClientTls : public WsClient {
 protected:
  void TearDown() override { pelm_base::net::test::set_extra_ca_files({}); }
};

TEST_F(WsClientTls, VerifiesTheServerAgainstTrustedRootsAndItsName) {
  auto dev = pelm_base::test_support::DevBackend::start({.host = "0.0.0.0"});
  const std::string port = std::to_string(dev->port());
  const std::string path = "/v1/ws/channel?id=unknown";

  // Without the test CA nothing vouches for the server.
  auto untrusted = connect("wss://127.0.0.1:" + port + path);
  ASSERT_FALSE(untrusted);
  EXPECT_NE(untrusted.error().to_string().find("certificate"), std::string::npos)
      << untrusted.error().to_string();

  pelm_base::net::test::set_extra_ca_files({dev->ca_file()});
  // A trusted certificate that does not name 127.0.0.2.
  auto mismatch = connect("wss://127.0.0.2:" + port + path);
  ASSERT_FALSE(mismatch);
  EXPECT_NE(mismatch.error().to_string().find("mismatch"), std::string::npos)
      << mismatch.error().to_string();

  // With the right name TLS completes; the backend answers the unknown
  // channel with 404, which is the upgrade's refusal.
  auto refused = connect("wss://localhost:" + port + path);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(),
            "websocket connect failed: WebSocket upgrade refused: HTTP 404");
}

}  // namespace
