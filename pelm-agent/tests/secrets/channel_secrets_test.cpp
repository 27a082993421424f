// The channel's secrets (the attach ticket an attempt sends, the password an
// operator sends at the quick gate) must not be left in freed memory, on the
// attempt's side or in the WebSocket client. The freed-memory scan looks for
// a marker in every block this program frees; blocks of the wiping allocator
// arrive there already zeroed.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string_view>
#include <thread>

#include "pelm-agent/src/net/ws_connection.hpp"
#include "pelm-agent/src/net/ws_frame.hpp"
#include "pelm-agent/src/session/attempt.hpp"
#include "pelm-agent/src/session/signal.hpp"
#include "pelm-base/src/async/runtime.hpp"
#include "pelm-base/tests/support/freed_memory_scan.hpp"

namespace {

constexpr std::string_view kMarker = "Q7-secret-marker-Q7-secret-marker";
#define MARK "Q7-secret-marker-Q7-secret-marker"

namespace async = pelm_base::async;
namespace json = pelm_base::json;
namespace net = pelm_agent::net;
namespace session = pelm_agent::session;
namespace freed_memory = pelm_base::test_support::freed_memory;
using namespace std::chrono_literals;
using pelm_base::secret::WipedString;

TEST(ChannelSecrets, TheMarkerIsFoundInAnOrdinaryString) {
  freed_memory::start(kMarker);
  {
    std::string plain(kMarker);
    plain += "!";
  }
  const int hits = freed_memory::stop();
  EXPECT_GT(hits, 0);
}

// The relay password goes from the attempt's TURN credentials into the ICE
// configuration that the session keeps and copies until the peer connection
// is made: no copy of it may be freed unwiped.
TEST(ChannelSecrets, TheTurnPasswordIsWipedInTheIceConfiguration) {
  freed_memory::start(kMarker);
  {
    pelm_agent::service_ipc::protocol::TurnCredentials turn;
    turn.urls = {"turn:192.0.2.1:3478?transport=udp", "turns:192.0.2.1:443", "stun:192.0.2.2"};
    turn.username = "user";
    turn.password = pelm_base::secret::SecretString(kMarker);
    auto config = session::make_rtc_configuration(pelm_agent::signaling::WebRtcPolicy::All, turn);
    ASSERT_EQ(config.servers.size(), 3u);
    ASSERT_TRUE(config.servers[0].credential.has_value());
    EXPECT_EQ(config.servers[0].credential->expose(), kMarker);
    auto copy = config;
    auto moved = std::move(copy);
    copy = moved;
    moved.servers.clear();
  }
  const int hits = freed_memory::stop();
  EXPECT_EQ(hits, 0);
}

struct Far {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<async::UnboundedSender<net::WsEvent>> to_agent;
  std::optional<async::Receiver<net::OutCmd>> from_agent;
};

async::Task<std::expected<net::WsConnection, net::WsError>> fake_connect(std::shared_ptr<Far> far,
                                                                         std::string) {
  auto [ev_tx, ev_rx] = async::unbounded_channel<net::WsEvent>();
  auto [cmd_tx, cmd_rx] = async::unbounded_channel<net::OutCmd>();
  std::lock_guard lock(far->mu);
  far->to_agent.emplace(std::move(ev_tx));
  far->from_agent.emplace(std::move(cmd_rx));
  far->cv.notify_all();
  co_return net::WsConnection(std::move(ev_rx), std::move(cmd_tx));
}

net::WsEvent text_event(std::string_view text) {
  net::WsEvent ev;
  ev.kind = net::WsEvent::Kind::Text;
  ev.data.assign(text.data(), text.size());
  return ev;
}

TEST(ChannelSecrets, AttemptAndQuickGateWipeTicketAndPassword) {
  async::Runtime rt(async::RuntimeOptions::multi_thread(2, "secret-test"));
  auto far = std::make_shared<Far>();
  auto frames = std::make_shared<std::vector<json::String>>();
  auto frames_mu = std::make_shared<std::mutex>();
  auto [status_tx, status_rx] = async::unbounded_channel<std::string>();

  freed_memory::start(kMarker);
  {
    session::AttemptConfig c;
    c.communication_attempt_id = "att-1";
    c.communication_channel_id = "chan";
    c.agent_attach_ticket = pelm_base::secret::SecretString(MARK);
    c.agent_instance_id = "inst-1";
    c.gateway_url = "ws://gw";
    c.granted_capabilities = {"video"};
    c.quick_gate.emplace(session::QuickGateLink{[frames, frames_mu](json::String t) {
                                                  std::lock_guard lock(*frames_mu);
                                                  frames->push_back(std::move(t));
                                                  return true;
                                                },
                                                std::move(status_rx),
                                                std::make_shared<std::atomic<bool>>(false)});
    session::AttemptOptions options;
    options.connect = [far](std::string e) { return fake_connect(far, std::move(e)); };
    // The session after start_rc is not what this test looks at: it ends at once.
    options.remote_control = [](std::string, pelm_agent::signaling::WebRtcPolicy,
                                session::AttemptConfig&, pelm_agent::net::WsConnection,
                                session::StopReceiver) -> async::Task<session::Outcome> {
      co_return session::failure("remote-control stub ran");
    };
    auto [stop_tx, stop_rx] = session::stop_signal();
    auto running = rt.spawn(session::run_attempt(std::move(c), std::move(stop_rx), options));

    {
      std::unique_lock lock(far->mu);
      far->cv.wait_for(lock, 10s, [&] { return far->to_agent.has_value(); });
    }
    // The attach leaves with the ticket; the test's copy is a wiped one.
    for (auto until = std::chrono::steady_clock::now() + 10s;
         std::chrono::steady_clock::now() < until;) {
      auto cmd = far->from_agent->try_recv();
      if (cmd) break;
      std::this_thread::sleep_for(1ms);
    }
    (void)far->to_agent->send(
        text_event(R"({"type":"channel_attach_result","status":"paired",)"
                   R"("communication_attempt_id":"att-1","agent_instance_id":"inst-1"})"));
    (void)far->to_agent->send(text_event(R"({"type":"quick_auth","password":")" MARK R"("})"));
    // Not a gate frame: its password is wiped all the same.
    (void)far->to_agent->send(
        text_event(R"({"type":"quick_auth","password":")" MARK MARK MARK MARK MARK MARK MARK MARK
                       MARK MARK MARK MARK MARK MARK MARK MARK MARK MARK MARK MARK MARK MARK MARK
                           MARK MARK MARK MARK MARK MARK MARK MARK MARK R"("})"));
    for (auto until = std::chrono::steady_clock::now() + 10s;
         std::chrono::steady_clock::now() < until;) {
      {
        std::lock_guard lock(*frames_mu);
        if (!frames->empty()) break;
      }
      std::this_thread::sleep_for(1ms);
    }
    (void)status_tx.send("ok");
    // The start goes once the gate has passed (one it saw would be dropped).
    for (auto until = std::chrono::steady_clock::now() + 10s;
         std::chrono::steady_clock::now() < until;) {
      auto cmd = far->from_agent->try_recv();
      if (cmd) break;
      std::this_thread::sleep_for(1ms);
    }
    (void)far->to_agent->send(text_event(R"({"type":"start_rc","payload":{}})"));
    auto out = running.blocking_join();
    ASSERT_TRUE(out);
    EXPECT_FALSE(*out);
    {
      std::lock_guard lock(*frames_mu);
      ASSERT_EQ(frames->size(), 1u);
      EXPECT_NE(std::string_view(frames->front().data(), frames->front().size()).find(kMarker),
                std::string_view::npos);
    }
    frames->clear();
    far->to_agent.reset();
    far->from_agent.reset();
  }
  const int hits = freed_memory::stop();
  EXPECT_EQ(hits, 0);
}

// A peer on the stack only: nothing it handles reaches the heap.
TEST(ChannelSecrets, TheWebSocketClientWipesWhatItSendsAndReceives) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  socklen_t len = sizeof a;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
  char url[64];
  std::snprintf(url, sizeof url, "ws://127.0.0.1:%u/x", ntohs(a.sin_port));

  bool peer_saw_marker = false;
  std::thread peer([&] {
    const int c = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    static char buf[1 << 16];
    std::size_t have = 0;
    auto fill = [&] {
      pollfd p{c, POLLIN, 0};
      if (::poll(&p, 1, 5000) != 1) return false;
      const ssize_t n = ::recv(c, buf + have, sizeof buf - have, 0);
      if (n <= 0) return false;
      have += static_cast<std::size_t>(n);
      return true;
    };
    while (memmem(buf, have, "\r\n\r\n", 4) == nullptr && fill()) {
    }
    const char* key_at = static_cast<const char*>(memmem(buf, have, "Sec-WebSocket-Key: ", 19));
    char key[25] = {};
    std::memcpy(key, key_at + 19, 24);
    const std::string accept = pelm_agent::net::frame::accept_key(key);  // no secret in it
    char answer[256];
    const int n = std::snprintf(answer, sizeof answer,
                                "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                                "Connection: Upgrade\r\nSec-WebSocket-Accept: %s\r\n\r\n",
                                accept.c_str());
    ::send(c, answer, static_cast<std::size_t>(n), MSG_NOSIGNAL);
    // The client's text frame with the marker, masked: unmask in place.
    have = 0;
    while (have < 6 + kMarker.size() && fill()) {
    }
    const std::size_t plen = static_cast<std::uint8_t>(buf[1]) & 0x7F;
    for (std::size_t i = 0; i < plen && 6 + i < have; ++i) buf[6 + i] ^= buf[2 + (i & 3)];
    peer_saw_marker = memmem(buf + 6, plen, kMarker.data(), kMarker.size()) != nullptr;
    // A text frame with the marker back, then a close.
    static const char reply[] = "\x81\x21" MARK "\x88\x00";
    ::send(c, reply, sizeof reply - 1, MSG_NOSIGNAL);
    have = 0;
    while (fill()) {
    }
    ::close(c);
  });

  async::Runtime rt(async::RuntimeOptions::multi_thread(2, "secret-ws"));
  freed_memory::start(kMarker);
  {
    auto ws = rt.block_on(net::connect(url));
    ASSERT_TRUE(ws);
    ASSERT_TRUE(ws->send_text(WipedString(MARK)));
    auto got = rt.block_on(ws->recv());
    ASSERT_TRUE(got);
    EXPECT_EQ(std::string_view(got->data.data(), got->data.size()), kMarker);
    auto closed = rt.block_on(ws->recv());
    ASSERT_TRUE(closed);
    EXPECT_EQ(closed->kind, net::WsEvent::Kind::Closed);
  }
  peer.join();
  rt.shutdown();
  const int hits = freed_memory::stop();
  ::close(listener);
  EXPECT_TRUE(peer_saw_marker);
  EXPECT_EQ(hits, 0);
}

}  // namespace
