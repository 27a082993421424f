// The signalling of a remote-control session (the signal message both ways,
// what a channel text asks of a running session, the ICE configuration from
// the TURN credentials) and the small rules of the two session kinds: the
// key-frame throttle, the clipboard message limit and the factory mode.
#include <gtest/gtest.h>

#include <optional>

#include "linux-host/desktop/event_poster.hpp"
#include "linux-host/desktop/permissions.hpp"
#include "linux-host/session/chooser.hpp"
#include "linux-host/test_doubles/fixture_permissions.hpp"
#include "linux-host/test_doubles/recording_poster.hpp"
#include "pelm-agent/src/session/session_clipboard.hpp"
#include "pelm-agent/src/session/signal.hpp"
#include "pelm-agent/src/session/vdc_session.hpp"
#include "pelm-agent/src/session/wrtc_session.hpp"
#include "pelm-base/src/async/channel.hpp"
#include "pelm-base/src/async/runtime.hpp"
#include "pelm-base/src/async/select.hpp"
#include "pelm-base/src/log/log.hpp"
#include "pelm-base/tests/support/log_capture.hpp"
#include "pelm-core/src/arc/arc.hpp"
#include "pelm-platform/src/input/mac/inject.hpp"
#include "pelm-platform/src/mac/session_context.hpp"

namespace {

namespace async = pelm_base::async;
namespace log = pelm_base::log;
namespace net = pelm_agent::net;
namespace session = pelm_agent::session;
using pelm_agent::signaling::WebRtcPolicy;
using pelm_webrtc::IceServer;
using Capture = pelm_base::test_support::LogCapture;

TEST(SignalMessage, WrittenCompactInFixedOrder) {
  const struct {
    session::AgentSignalPayload payload;
    const char* text;
  } rows[] = {
      {{"offer", "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\n", "", "", 0},
       R"({"type":"signal","payload":{"kind":"offer","sdp":"v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\n",)"
       R"("candidate":"","sdp_mid":"","sdp_mline_index":0}})"},
      {{"candidate", "", "candidate:1 1 udp 2122260223 127.0.0.1 50000 typ host", "1", 1},
       R"({"type":"signal","payload":{"kind":"candidate","sdp":"","candidate":)"
       R"("candidate:1 1 udp 2122260223 127.0.0.1 50000 typ host","sdp_mid":"1",)"
       R"("sdp_mline_index":1}})"},
      {{"candidate", "", "a\"b\\c\x01", "-", -2},
       R"({"type":"signal","payload":{"kind":"candidate","sdp":"","candidate":"a\"b\\c\u0001",)"
       R"("sdp_mid":"-","sdp_mline_index":-2}})"},
  };
  for (const auto& row : rows) {
    auto text = session::write_signal_message(row.payload);
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(*text, row.text);
    auto back = session::read_signal_message(*text);
    ASSERT_TRUE(back.has_value()) << back.error().to_string();
    EXPECT_EQ(back->payload.candidate, row.payload.candidate);
    EXPECT_EQ(back->payload.sdp_mline_index, row.payload.sdp_mline_index);
  }
}

TEST(SignalMessage, QueuedOnTheChannelOrClosedWithoutAWriter) {
  auto [ev_tx, ev_rx] = async::unbounded_channel<net::WsEvent>();
  auto [cmd_tx, cmd_rx] = async::unbounded_channel<net::OutCmd>();
  net::WsConnection ws(std::move(ev_rx), std::move(cmd_tx));
  ASSERT_TRUE(session::send_signal(ws, "candidate", "", "candidate:x", "0", 0).has_value());
  auto cmd = cmd_rx.try_recv();
  ASSERT_TRUE(cmd.has_value());
  const auto& text = std::get<net::OutText>(*cmd).text;
  EXPECT_EQ(std::string_view(text.data(), text.size()),
            R"({"type":"signal","payload":{"kind":"candidate","sdp":"","candidate":"candidate:x",)"
            R"("sdp_mid":"0","sdp_mline_index":0}})");
  cmd_rx.close();
  auto closed = session::send_signal(ws, "offer", "v=0", "", "", 0);
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(closed.error(), "websocket is closed");
}

TEST(ChannelText, WhatARunningSessionDoesWithEachText) {
  auto capture = std::make_shared<Capture>();
  log::reset_for_tests();
  (void)log::install(capture);
  enum class Want { Ignore, Candidate, Answer, Error };
  const struct {
    const char* text;
    Want want;
    const char* log_line;  // a line the handler writes, or ""
  } rows[] = {
      {R"({"type":"signal","payload":{"kind":"answer","sdp":"v=0","candidate":"","sdp_mid":"",)"
       R"("sdp_mline_index":0,"extra":[1]}})",
       Want::Answer, "answer received"},
      {R"({"type":"signal","payload":{"kind":"candidate","sdp":"","candidate":"candidate:1",)"
       R"("sdp_mid":"0","sdp_mline_index":0}})",
       Want::Candidate, ""},
      {R"({"type":"signal","payload":{"kind":"Answer","sdp":"v=0","candidate":"","sdp_mid":"",)"
       R"("sdp_mline_index":0}})",
       Want::Ignore, "ignored signal kind attempt=attempt-1 kind=\"Answer\""},
      {R"({"type":"signal","payload":{"kind":"offer","sdp":"v=0","candidate":"","sdp_mid":"",)"
       R"("sdp_mline_index":0}})",
       Want::Ignore, "ignored signal kind attempt=attempt-1 kind=\"offer\""},
      {R"({"type":"start_rc","payload":{}})", Want::Ignore, "remote control already started"},
      {R"({"type":"hello"})", Want::Ignore,
       "ignored channel message attempt=attempt-1 message_type=\"hello\""},
      {"not json", Want::Ignore, "non-JSON channel message ignored"},
      {R"({"type":7})", Want::Ignore, "non-JSON channel message ignored"},
      {R"({"type":"signal","payload":{"kind":"answer","sdp":"v=0"}})", Want::Error, ""},
      {R"({"type":"signal","payload":{"kind":"candidate","sdp":"","candidate":"c",)"
       R"("sdp_mid":null,"sdp_mline_index":0}})",
       Want::Error, ""},
      {R"({"type":"signal","payload":{"kind":"candidate","sdp":"","candidate":"c",)"
       R"("sdp_mid":"0","sdp_mline_index":1.0}})",
       Want::Error, ""},
      {R"({"type":"signal","payload":{"kind":"candidate","sdp":"","candidate":"c",)"
       R"("sdp_mid":"0","sdp_mline_index":4294967296}})",
       Want::Error, ""},
      {R"({"type":"signal","payload":{"kind":"answer","kind":"answer","sdp":"v=0",)"
       R"("candidate":"","sdp_mid":"","sdp_mline_index":0}})",
       Want::Error, ""},
      {R"({"type":"signal","payload":{"kind":"answer","sdp":"v=0","candidate":"","sdp_mid":"",)"
       // Bytes after the object make the whole text unreadable as a
       // control message, so it is ignored before the signal is read.
       R"("sdp_mline_index":0}} x)",
       Want::Ignore, "non-JSON channel message ignored"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    auto action = session::interpret_channel_text("attempt-1", row.text);
    const auto lines = capture->take();
    if (row.want == Want::Error) {
      ASSERT_FALSE(action.has_value());
      EXPECT_EQ(action.error().rfind("signal parse: ", 0), 0u) << action.error();
      continue;
    }
    ASSERT_TRUE(action.has_value()) << action.error();
    switch (row.want) {
      case Want::Ignore:
        EXPECT_TRUE(std::holds_alternative<session::IgnoreText>(*action));
        break;
      case Want::Candidate: {
        auto* c = std::get_if<session::ApplyCandidate>(&*action);
        ASSERT_NE(c, nullptr);
        EXPECT_EQ(c->candidate, "candidate:1");
        EXPECT_EQ(c->sdp_mid, "0");
        break;
      }
      case Want::Answer: {
        auto* a = std::get_if<session::ApplyAnswer>(&*action);
        ASSERT_NE(a, nullptr);
        EXPECT_EQ(a->sdp, "v=0");
        break;
      }
      case Want::Error:
        break;
    }
    if (*row.log_line != '\0') {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_NE(lines[0].find(row.log_line), std::string::npos) << lines[0];
      EXPECT_NE(lines[0].find("attempt=attempt-1"), std::string::npos) << lines[0];
    }
  }
  log::reset_for_tests();
}

TEST(IceConfiguration, ServersByRoutePolicy) {
  pelm_agent::service_ipc::protocol::TurnCredentials turn;
  turn.urls = {" TURN:192.0.2.1:3478?transport=udp ",
               "stun:192.0.2.2:3478",
               "turns:192.0.2.3:443",
               "foo:1",
               "stun:",
               "stun",
               "",
               " \t\r\n\f"};
  turn.username = "user";
  turn.password = pelm_base::secret::SecretString("pass");
  const IceServer turn1{"TURN:192.0.2.1:3478?transport=udp", "user",
                        pelm_base::secret::SecretString("pass")};
  const IceServer stun2{"stun:192.0.2.2:3478", std::nullopt, std::nullopt};
  const IceServer turns3{"turns:192.0.2.3:443", "user", pelm_base::secret::SecretString("pass")};
  const IceServer bare{"stun:", std::nullopt, std::nullopt};
  const struct {
    WebRtcPolicy policy;
    std::vector<IceServer> servers;
    std::int32_t transport;
  } rows[] = {
      {WebRtcPolicy::Relay, {turn1, turns3}, 1},
      {WebRtcPolicy::Direct, {stun2, bare}, 0},
      {WebRtcPolicy::All, {turn1, stun2, turns3, bare}, 0},
      {WebRtcPolicy::Local, {}, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(pelm_agent::signaling::policy_name(row.policy));
    const auto config = session::make_rtc_configuration(row.policy, turn);
    EXPECT_EQ(config.servers, row.servers);
    EXPECT_EQ(config.ice_transport_policy, row.transport);
    // Without credentials nothing is configured, and relay still means relay only.
    const auto none = session::make_rtc_configuration(row.policy, std::nullopt);
    EXPECT_TRUE(none.servers.empty());
    EXPECT_EQ(none.ice_transport_policy, row.transport);
  }
}

// The session loops' select: the earliest ready source wins, every time.
async::Task<std::vector<std::size_t>> take_in_order(session::StopReceiver stop,
                                                    async::Receiver<std::string>& failures,
                                                    async::Receiver<std::string>& texts,
                                                    bool stop_live, int passes) {
  std::vector<std::size_t> order;
  for (int i = 0; i < passes; ++i) {
    auto r = co_await async::select_in_order(async::enabled(stop_live, stop.source()),
                                             async::on(failures), async::on(texts));
    order.push_back(r.index());
  }
  co_return order;
}

TEST(SessionRules, EarliestReadySourceWins) {
  async::Runtime rt;
  auto [fail_tx, fail_rx] = async::unbounded_channel<std::string>();
  auto [text_tx, text_rx] = async::unbounded_channel<std::string>();
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(fail_tx.send("video").has_value());
    ASSERT_TRUE(text_tx.send("text").has_value());
  }
  {
    // A raised stop wins over everything, pass after pass.
    auto [stop_tx, stop_rx] = session::stop_signal();
    stop_tx.raise();
    auto order = rt.block_on(take_in_order(stop_rx, fail_rx, text_rx, true, 3));
    EXPECT_EQ(order, (std::vector<std::size_t>{0, 0, 0}));
  }
  {
    // A stop whose sender went away, once left out, starves nothing.
    std::optional<session::StopReceiver> abandoned;
    {
      auto [stop_tx, stop_rx] = session::stop_signal();
      abandoned.emplace(stop_rx);
    }
    auto order = rt.block_on(take_in_order(*abandoned, fail_rx, text_rx, false, 6));
    EXPECT_EQ(order, (std::vector<std::size_t>{1, 1, 1, 2, 2, 2}));
  }
}

TEST(SessionRules, KeyFrameThrottle) {
  const struct {
    std::uint64_t last, now;
    bool passes;
    std::uint64_t elapsed, last_after;
  } rows[] = {
      {0, 5, true, 5, 5},  // the first request always passes
      {10000, 11999, false, 1999, 10000},
      {10000, 12000, true, 2000, 12000},
      {10000, 9000, false, 0, 10000},  // the clock went back
  };
  for (const auto& row : rows) {
    std::uint64_t last = row.last;
    std::uint64_t elapsed = 99;
    EXPECT_EQ(session::key_frame_request_passes(row.now, last, elapsed), row.passes) << row.now;
    EXPECT_EQ(elapsed, row.elapsed) << row.now;
    EXPECT_EQ(last, row.last_after) << row.now;
  }
}

// Requests that the throttle holds back are kept, one at a time, for the
// end of the window; the window then runs on from the kept one.
TEST(SessionRules, KeyFrameRequestsHeldBackAreKept) {
  std::uint64_t last = 0, elapsed = 0;
  ASSERT_TRUE(session::key_frame_request_passes(1000, last, elapsed));
  const struct {
    std::uint64_t now;
    bool passes;
    std::optional<std::uint64_t> due;
  } script[] = {
      {1500, false, 3000},          // kept for the window's end
      {2500, false, std::nullopt},  // answered by the kept one
      {3100, false, 5000},          // the window runs from 3000 now
      {7000, true, std::nullopt},   // the next window passes at once
  };
  for (const auto& step : script) {
    const bool passes = session::key_frame_request_passes(step.now, last, elapsed);
    EXPECT_EQ(passes, step.passes) << step.now;
    if (!passes) {
      EXPECT_EQ(session::defer_key_frame_request(step.now, last), step.due) << step.now;
    }
  }
  EXPECT_EQ(last, 7000u);
}

TEST(SessionRules, ClipboardLimitAndFactoryMode) {
  const struct {
    std::uint64_t reported;
    std::uint32_t limit;
  } limits[] = {{0xFFFFFFFFull, 16384}, {0, 65536}, {262144, 65536}, {1200, 1200}, {65536, 65536}};
  for (const auto& row : limits) {
    EXPECT_EQ(session::clipboard_message_limit(row.reported), row.limit) << row.reported;
  }
  const struct {
    const char* codec;
    std::int32_t mode;
  } modes[] = {{"h264", 1}, {"H264", 1}, {"H.264", 2}, {"h264 ", 2}, {"vp8", 2}, {"av1", 2}};
  for (const auto& row : modes) {
    EXPECT_EQ(session::wrtc_factory_mode(row.codec), row.mode) << row.codec;
  }
  EXPECT_EQ(session::clipboard_channel_of("pelm-clipboard"),
            pelm_agent::clipboard::channels::Channel::Clipboard);
  EXPECT_EQ(session::clipboard_channel_of("pelm-fileclip"),
            pelm_agent::clipboard::channels::Channel::File);
  EXPECT_FALSE(session::clipboard_channel_of("pelm-video").has_value());
}

namespace arc = pelm_core::arc;

// The control messages of both kinds before any video stream exists, with
// input posted to the recording poster.
class ControlMessages : public ::testing::Test {
 protected:
  void SetUp() override {
    poster_ = std::make_shared<linux_host::input::RecordingPoster>();
    linux_host::session::replace_for_tests([&](auto& f) {
      f.poster = poster_;
      f.permissions = std::make_shared<linux_host::session_facts::FixturePermissions>(
          linux_host::session_facts::FixturePermissions::Values{});
    });
    pelm_platform::mac::imp::set_launch_context_for_tests(
        pelm_platform::mac::SessionContext{257, 7, 501, true, true, false, true, true});
    log::reset_for_tests();
    (void)log::install(capture_);
  }
  void TearDown() override {
    log::reset_for_tests();
    linux_host::session::replace_for_tests([&](auto& f) {
      f.poster = nullptr;
      f.permissions = nullptr;
    });
    pelm_platform::mac::imp::set_launch_context_for_tests(std::nullopt);
  }

  struct Row {
    std::vector<std::uint8_t> bytes;
    bool input_granted;
    const char* log_line;  // "" when nothing may be logged
    bool posts;
  };
  static std::vector<std::uint8_t> wire(arc::ArcPayload payload) {
    return arc::ArcMessage{std::move(payload)}.encode();
  }
  static arc::KeyboardControl key_down() {
    arc::KeyboardControl k;
    k.virtual_key = 0x41;
    k.down = 1;
    return k;
  }
  static arc::VideoReceiveStats stats(std::uint32_t version) {
    arc::VideoReceiveStats s;
    s.version = version;
    return s;
  }

  template <class F>
  void check(const std::vector<Row>& rows, F&& handle) {
    for (std::size_t i = 0; i < rows.size(); ++i) {
      SCOPED_TRACE(i);
      const Row& row = rows[i];
      (void)poster_->take();
      (void)capture_->take();
      session::InputState input;
      handle(row, input);
      const auto lines = capture_->take();
      if (*row.log_line == '\0') {
        EXPECT_TRUE(lines.empty()) << lines.front();
      } else {
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_NE(lines[0].find(row.log_line), std::string::npos) << lines[0];
      }
      EXPECT_EQ(!poster_->take().empty(), row.posts);
    }
  }

  std::shared_ptr<linux_host::input::RecordingPoster> poster_;
  std::shared_ptr<Capture> capture_ = std::make_shared<Capture>();
};

TEST_F(ControlMessages, CustomVideoKindWithoutAStream) {
  const std::vector<Row> rows = {
      {wire(arc::PointerControl{}), true,
       "vdc pointer control ignored: video streamer is not ready", false},
      {wire(arc::PointerControl{}), false, "", false},
      {wire(key_down()), true, "", true},
      {wire(key_down()), false, "", false},
      {wire(stats(2)), false,
       "vdc receive stats ignored: unsupported version attempt=attempt-1 version=2", false},
      {wire(stats(1)), true, "", false},
      {wire(arc::CursorImage{}), true,
       "vdc unknown binary data channel message attempt=attempt-1 CursorImage", false},
      {wire(arc::SelectScreenSource{5}), true,
       "ARC: SelectScreenSource attempt=attempt-1 source_id=5", false},
      {wire(arc::RefreshScreenSources{}), true, "", false},
      {{1, 2, 3}, true, "ARC decode failed attempt=attempt-1 error=TooShort", false},
  };
  std::uint64_t last = 0;
  check(rows, [&](const Row& row, session::InputState& input) {
    session::handle_arc_message(
        session::ArcContext{"attempt-1", nullptr, nullptr, row.input_granted, &input, &last, 5000},
        row.bytes);
  });
  // A key-frame request without a stream does not move the throttle.
  check({{wire(arc::VideoKeyFrameRequest{}), true, "", false}}, [&](const Row& row,
                                                                    session::InputState& input) {
    session::handle_arc_message(
        session::ArcContext{"attempt-1", nullptr, nullptr, true, &input, &last, 5000}, row.bytes);
  });
  EXPECT_EQ(last, 0u);
}

TEST_F(ControlMessages, TrackKindActsOnInputOnly) {
  const std::vector<Row> rows = {
      {wire(arc::PointerControl{}), true, "pointer control ignored: video source is not ready",
       false},
      {wire(arc::PointerControl{}), false, "", false},
      {wire(key_down()), true, "", true},
      {wire(key_down()), false, "", false},
      {wire(arc::VideoKeyFrameRequest{}), true,
       "wrtc unknown binary data channel message attempt=attempt-1 VideoKeyFrameRequest", false},
      {wire(arc::SelectScreenSource{5}), false,
       "wrtc unknown binary data channel message attempt=attempt-1 SelectScreenSource", false},
      {wire(stats(1)), true,
       "wrtc unknown binary data channel message attempt=attempt-1 VideoReceiveStats", false},
      {{1, 2, 3}, true, "wrtc ARC decode failed attempt=attempt-1 error=TooShort", false},
  };
  check(rows, [&](const Row& row, session::InputState& input) {
    session::handle_arc_message_wrtc("attempt-1", row.bytes, row.input_granted, input, nullptr);
  });
}

}  // namespace
