// The WebSocket client against the development backend's events socket,
// whose attach answer the tests replace with scripted behaviour.
#include "pelm-base/src/net/websocket.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/websocket.hpp>
#include <thread>

#include "pelm-base/src/async/runtime.hpp"
#include "pelm-base/src/async/time.hpp"
#include "pelm-base/src/json/write.hpp"
#include "pelm-base/src/net/tls.hpp"
#include "pelm-base/tests/support/dev_backend.hpp"

namespace pelm_base::net {
namespace {

using namespace std::chrono_literals;
using test_support::DevBackend;
using Kind = WsMessage::Kind;

class WsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dev_ = DevBackend::start();
    test::set_extra_ca_files({dev_->ca_file()});
  }
  void TearDown() override { test::set_extra_ca_files({}); }

  // The next attach on the events socket does `action` instead.
  void script_attach(const std::string& action) {
    dev_->control_json("POST", "/_control/script",
                       R"({"ws":"events","path":"/v1/ws/events","action":)" + action + "}");
  }
  static std::string quoted(std::string_view text) { return *json::write(json::Value(text)); }
  WsOptions options() { return WsOptions{.connect_timeout = 10s, .user_agent = "pelm-test/1"}; }

  // Connects, runs `body` with the connection, and collects every incoming
  // item until the last one.
  template <class F>
  std::vector<WsMessage> session(F body, std::string url = {}) {
    if (url.empty()) url = dev_->events_url();
    WsOptions o = options();
    auto task = [](std::string u, WsOptions o, F f) -> async::Task<std::vector<WsMessage>> {
      auto ws = co_await WsConnection::connect(std::move(u), std::move(o));
      EXPECT_TRUE(ws) << ws.error().to_string();
      std::vector<WsMessage> got;
      if (!ws) co_return got;
      co_await f(*ws);
      while (auto m = co_await ws->next()) got.push_back(std::move(*m));
      co_return got;
    }(std::move(url), std::move(o), std::move(body));
    return rt_.block_on(std::move(task));
  }

  async::Runtime rt_{async::RuntimeOptions::multi_thread(2, "ws-test")};
  std::unique_ptr<DevBackend> dev_;
};

async::Task<void> nothing(WsConnection&) { co_return; }

TEST_F(WsTest, DeliversMessagesThenTheCloseWithItsCodeAndReason) {
  script_attach(R"({"ping_first":"hello","text":"{\"type\":\"x\"}","binary_base64":"AAEC",
                    "close":{"code":4000,"reason":"device_handed_over"}})");
  std::uint64_t pings = 0;
  auto got = session([&](WsConnection& ws) -> async::Task<void> {
    // Wait for the close before looking at the ping count.
    pings = ws.pings_received();
    co_return;
  });
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].kind, Kind::Text);
  EXPECT_EQ(std::string_view(got[0].data), R"({"type":"x"})");
  EXPECT_EQ(got[1].kind, Kind::Binary);
  EXPECT_EQ(std::string_view(got[1].data), std::string_view("\0\1\2", 3));
  EXPECT_EQ(got[2].kind, Kind::Close);
  EXPECT_EQ(got[2].close.code, 4000);
  EXPECT_EQ(got[2].close.reason, "device_handed_over");
  (void)pings;
}

TEST_F(WsTest, AnswersPingsAndCountsPongs) {
  script_attach(R"({"ping_first":"abc"})");  // then silence until the socket ends
  std::uint64_t pings = 0, pongs = 0;
  auto got = session([&](WsConnection& ws) -> async::Task<void> {
    auto pinged = co_await ws.ping("p1");
    EXPECT_TRUE(pinged);
    for (int i = 0; i < 200 && (ws.pongs_received() == 0 || ws.pings_received() == 0); ++i) {
      co_await async::sleep(10ms);
    }
    pings = ws.pings_received();
    pongs = ws.pongs_received();
    co_await ws.close(1000, "bye");
  });
  EXPECT_EQ(pings, 1u);
  EXPECT_EQ(pongs, 1u);
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back().kind, Kind::Close) << got.back().error.to_string();
}

TEST_F(WsTest, AMessageAboveTheLimitEndsTheConnection) {
  const std::size_t limit = 1 << 20;
  script_attach(R"({"text":)" + quoted(std::string(limit, 'a')) + R"(,"delay_ms":10})");
  auto exact = session([](WsConnection& ws) -> async::Task<void> {
    co_await async::sleep(300ms);
    co_await ws.close();
  });
  ASSERT_GE(exact.size(), 1u);
  EXPECT_EQ(exact[0].kind, Kind::Text);
  EXPECT_EQ(exact[0].data.size(), limit);

  script_attach(R"({"text":)" + quoted(std::string(limit + 1, 'a')) + "}");
  auto over = session(nothing);
  ASSERT_EQ(over.size(), 1u);
  EXPECT_EQ(over[0].kind, Kind::Error);
  EXPECT_EQ(over[0].error.kind(), ErrorKind::TooLarge) << over[0].error.to_string();
}

TEST_F(WsTest, ADroppedConnectionEndsTheQueue) {
  script_attach(R"({"text":"one","drop":true})");
  auto got = session(nothing);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].kind, Kind::Text);
  EXPECT_TRUE(got[1].kind == Kind::End || got[1].kind == Kind::Error);
  if (got[1].kind == Kind::Error) {
    EXPECT_EQ(got[1].error.to_string().find("127.0.0"), std::string::npos);
  }
}

// A peer (often a proxy) that sends its close frame and then resets the TCP
// link as soon as our close answer arrives: the close frame that was read
// decides how the connection ended, not the reset that follows it.
TEST_F(WsTest, ACloseFrameFollowedByAResetIsTheClose) {
  namespace beast = boost::beast;
  using boost::asio::ip::tcp;
  boost::asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
  const auto port = acceptor.local_endpoint().port();
  std::thread server([&] {
    boost::system::error_code ec;
    tcp::socket sock = acceptor.accept(ec);
    if (ec) return;
    {
      beast::websocket::stream<tcp::socket&> ws(sock);
      ws.accept(ec);
      if (ec) return;
    }
    // The close frame by hand (server frames are not masked): code 4001 and
    // "device_handed_over".
    const std::string reason = "device_handed_over";
    std::string frame = {char(0x88), char(2 + reason.size()), char(4001 >> 8), char(4001 & 0xff)};
    frame += reason;
    boost::asio::write(sock, boost::asio::buffer(frame), ec);
    char answer[64];
    (void)sock.read_some(boost::asio::buffer(answer), ec);
    // Then a reset instead of the orderly end.
    sock.set_option(boost::asio::socket_base::linger(true, 0), ec);
    sock.close(ec);
  });
  auto got = session(nothing, "ws://127.0.0.1:" + std::to_string(port) + "/v1/ws/events");
  server.join();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].kind, Kind::Close) << got[0].error.to_string();
  EXPECT_EQ(got[0].close.code, 4001);
  EXPECT_EQ(got[0].close.reason, "device_handed_over");
}

TEST_F(WsTest, ConnectFailuresCarryNoUrl) {
  // The upgrade answered with 404.
  auto connect = [&](std::string url, WsOptions o) {
    auto task = WsConnection::connect(std::move(url), std::move(o));
    return rt_.block_on(std::move(task));
  };
  auto refused =
      connect("wss://127.0.0.1:" + std::to_string(dev_->port()) + "/v1/ws/nowhere", options());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ErrorKind::Upgrade);
  EXPECT_EQ(refused.error().to_string(), "WebSocket upgrade refused: HTTP 404");

  // A listener that never answers: the connect time-out ends it.
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(fd, 4), 0);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  auto o = options();
  o.connect_timeout = 300ms;
  auto silent = connect("wss://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/x", o);
  close(fd);
  ASSERT_FALSE(silent);
  EXPECT_TRUE(silent.error().is_timeout()) << silent.error().to_string();

  // Plain ws to a TLS port fails in the upgrade.
  auto plain =
      connect("ws://127.0.0.1:" + std::to_string(dev_->port()) + "/v1/ws/events", options());
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().to_string().find("127.0.0"), std::string::npos);
}

TEST_F(WsTest, SendsTheAttachAndReadsTheRefusal) {
  // Unscripted: the events socket wants an attach with a valid token.
  auto got = session([](WsConnection& ws) -> async::Task<void> {
    const std::string attach = R"({"type":"events_attach","protocol_version":1,"token":"nope"})";
    auto sent = co_await ws.send_text(attach);
    EXPECT_TRUE(sent) << sent.error().to_string();
  });
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].kind, Kind::Text);
  EXPECT_NE(std::string_view(got[0].data).find(R"("status":"unauthorized")"),
            std::string_view::npos)
      << std::string_view(got[0].data);
  EXPECT_EQ(got[1].kind, Kind::Close);
  EXPECT_EQ(got[1].close.code, 1008);
  EXPECT_EQ(got[1].close.reason, "unauthorized");
  // The server saw our User-Agent on the upgrade.
  auto seen = dev_->requests(0, "&path=/v1/ws/events&kind=http");
  ASSERT_EQ(seen.if_array()->size(), 1u);
  auto headers = *json::write(*(*seen.if_array())[0].if_object()->find("headers"));
  EXPECT_NE(headers.find(R"(["User-Agent","pelm-test/1"])"), std::string::npos) << headers;
}

}  // namespace
}  // namespace pelm_base::net
