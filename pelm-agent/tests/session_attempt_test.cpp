// The attempt on its channel and the quick gate, with the channel played by
// the test through the two queues of a connection handle, and the service
// side of the gate through its link.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "pelm-agent/src/app/app.hpp"
#include "pelm-agent/src/service_ipc/protocol/attempt.hpp"
#include "pelm-agent/src/session/attempt.hpp"
#include "pelm-agent/src/session/channel_texts.hpp"
#include "pelm-agent/src/session/quick_gate.hpp"
#include "pelm-agent/src/session/signaling.hpp"
#include "pelm-base/src/async/runtime.hpp"
#include "pelm-base/src/json/parse.hpp"
#include "pelm-base/src/log/log.hpp"
#include "pelm-base/tests/support/log_capture.hpp"

namespace {

namespace async = pelm_base::async;
namespace json = pelm_base::json;
namespace log = pelm_base::log;
namespace net = pelm_agent::net;
namespace session = pelm_agent::session;
namespace signaling = pelm_agent::signaling;
using namespace std::chrono_literals;
using EvKind = net::WsEvent::Kind;
using Capture = pelm_base::test_support::LogCapture;

// Log lines of the test process, to see what the attempt decided.
// The far ends of a connection handle.
struct Channel {
  std::optional<async::UnboundedSender<net::WsEvent>> to_agent;
  std::optional<async::Receiver<net::OutCmd>> from_agent;
};

struct Harness {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> endpoints;
  std::optional<Channel> channel;
  bool refuse = false;
};

async::Task<std::expected<net::WsConnection, net::WsError>> fake_connect(std::shared_ptr<Harness> h,
                                                                         std::string endpoint) {
  auto [ev_tx, ev_rx] = async::unbounded_channel<net::WsEvent>();
  auto [cmd_tx, cmd_rx] = async::unbounded_channel<net::OutCmd>();
  std::lock_guard lock(h->mu);
  h->endpoints.push_back(std::move(endpoint));
  if (h->refuse) co_return std::unexpected(net::WsError::connect("connection failed: refused"));
  h->channel.emplace();
  h->channel->to_agent.emplace(std::move(ev_tx));
  h->channel->from_agent.emplace(std::move(cmd_rx));
  h->cv.notify_all();
  co_return net::WsConnection(std::move(ev_rx), std::move(cmd_tx));
}

net::WsEvent text_event(std::string_view text) {
  net::WsEvent ev;
  ev.kind = EvKind::Text;
  ev.data.assign(text.data(), text.size());
  return ev;
}
net::WsEvent kind_event(EvKind kind) {
  net::WsEvent ev;
  ev.kind = kind;
  return ev;
}
net::WsEvent close_event(std::optional<std::uint16_t> code, std::string reason) {
  net::WsEvent ev;
  ev.kind = EvKind::Closed;
  ev.close_code = code;
  ev.close_reason = std::move(reason);
  return ev;
}

// What the service side of the gate received.
struct Sink {
  std::mutex mu;
  std::vector<std::string> frames;
  bool accept = true;
};

class Attempt : public ::testing::Test {
 protected:
  void SetUp() override {
    log::reset_for_tests();
    (void)log::install(capture);
    options.connect = [h = harness](std::string e) { return fake_connect(h, std::move(e)); };
    options.gate_times = {200ms, 300ms, 300ms};
    // The sessions themselves are tested on their own: here the attempt
    // only has to hand over to one.
    options.remote_control = [](std::string, signaling::WebRtcPolicy, session::AttemptConfig&,
                                net::WsConnection,
                                session::StopReceiver) -> async::Task<session::Outcome> {
      co_return session::failure("remote-control stub ran");
    };
  }
  void TearDown() override { log::reset_for_tests(); }

  session::AttemptConfig config(bool gate = false) {
    session::AttemptConfig c;
    c.communication_attempt_id = "att-1";
    c.service_connection_id = "conn-1";
    c.communication_channel_id = "chan 1/ü";
    c.agent_attach_ticket = pelm_base::secret::SecretString("ticket-secret");
    c.agent_instance_id = "inst-1";
    c.gateway_url = "wss://gw.example";
    c.granted_capabilities = {"video", "input"};
    if (gate) {
      auto [tx, rx] = async::unbounded_channel<std::string>();
      statuses.emplace(std::move(tx));
      auto s = sink;
      c.quick_gate.emplace(session::QuickGateLink{[s](json::String text) {
                                                    std::lock_guard lock(s->mu);
                                                    if (!s->accept) return false;
                                                    s->frames.emplace_back(text.data(),
                                                                           text.size());
                                                    return true;
                                                  },
                                                  std::move(rx), reported});
    }
    return c;
  }

  void start(session::AttemptConfig c) {
    auto [tx, rx] = session::stop_signal();
    stop.emplace(std::move(tx));
    running.emplace(rt.spawn(session::run_attempt(std::move(c), std::move(rx), options)));
  }
  session::Outcome finish() {
    auto r = running->blocking_join();
    EXPECT_TRUE(r);
    return r ? *r : session::failure("task failed");
  }

  Channel& channel() {
    std::unique_lock lock(harness->mu);
    harness->cv.wait_for(lock, 10s, [&] { return harness->channel.has_value(); });
    return *harness->channel;
  }
  void push(net::WsEvent ev) { (void)channel().to_agent->send(std::move(ev)); }
  void push_text(std::string_view text) { push(text_event(text)); }
  void end_channel() { channel().to_agent.reset(); }
  // The next text the attempt queued on the channel.
  std::optional<std::string> sent(std::chrono::milliseconds wait = 5s) {
    auto& rx = *channel().from_agent;
    const auto until = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < until) {
      auto cmd = rx.try_recv();
      if (cmd) {
        if (auto* t = std::get_if<net::OutText>(&*cmd))
          return std::string(t->text.data(), t->text.size());
        return std::string("<flushed>");
      }
      if (cmd.error() == async::TryRecvError::Closed) return std::nullopt;
      std::this_thread::sleep_for(2ms);
    }
    return std::nullopt;
  }
  void attach_text_only() { ASSERT_TRUE(sent()); }
  // Attaches successfully (the attach text is checked).
  void attach() {
    auto a = sent();
    ASSERT_TRUE(a);
    EXPECT_EQ(*a,
              R"({"type":"channel_attach","protocol_version":1,"communication_attempt_id":"att-1",)"
              R"("ticket":"ticket-secret"})");
    push_text(R"({"type":"channel_attach_result","status":"paired",)"
              R"("communication_attempt_id":"att-1","agent_instance_id":"inst-1"})");
  }
  std::vector<std::string> sink_frames(std::size_t at_least, std::chrono::milliseconds wait = 5s) {
    const auto until = std::chrono::steady_clock::now() + wait;
    for (;;) {
      {
        std::lock_guard lock(sink->mu);
        if (sink->frames.size() >= at_least || std::chrono::steady_clock::now() >= until) {
          return sink->frames;
        }
      }
      std::this_thread::sleep_for(2ms);
    }
  }

  async::Runtime rt{async::RuntimeOptions::multi_thread(2, "attempt-test")};
  std::shared_ptr<Capture> capture = std::make_shared<Capture>();
  std::shared_ptr<Harness> harness = std::make_shared<Harness>();
  std::shared_ptr<Sink> sink = std::make_shared<Sink>();
  std::shared_ptr<std::atomic<bool>> reported = std::make_shared<std::atomic<bool>>(false);
  std::optional<async::UnboundedSender<std::string>> statuses;
  session::AttemptOptions options;
  std::optional<session::StopSender> stop;
  std::optional<async::JoinHandle<session::Outcome>> running;
};

TEST(AttemptNames, ChannelEndpointPolicyAndCodec) {
  EXPECT_EQ(signaling::make_channel_endpoint("wss://gw.example", "a b/\xc3\xbc-._~Z9"),
            "wss://gw.example/v1/ws/channel?id=a%20b%2F%C3%BC-._~Z9");
  EXPECT_EQ(signaling::make_channel_endpoint("wss://gw.example/", "c"),
            "wss://gw.example//v1/ws/channel?id=c");
  using P = signaling::WebRtcPolicy;
  const std::vector<std::pair<std::string, P>> policies = {
      {"all", P::All},     {" DiReCt\t\n", P::Direct}, {"LOCAL", P::Local},
      {"relay", P::Relay}, {"RELAY", P::Relay},        {"", P::Relay},
      {"turn", P::Relay},  {"al l", P::Relay},         {"\fall\r", P::All}};
  for (const auto& [text, policy] : policies) {
    EXPECT_EQ(signaling::parse_webrtc_policy(text), policy) << text;
  }
  EXPECT_EQ(signaling::policy_name(P::Direct), "direct");
  for (const char* c : {"vdc", "VDC", "custom_av1", "Av1_Custom"}) {
    EXPECT_TRUE(signaling::is_vdc_codec(c)) << c;
  }
  for (const char* c : {"av1", " vdc", "h264", ""}) EXPECT_FALSE(signaling::is_vdc_codec(c)) << c;
}

TEST(AttemptTexts, GateFramesAndOperatorResult) {
  using session::ClientGateFrame;
  const std::string max(1024, 'p');
  auto ok = ClientGateFrame::parse(R"({"type":"quick_auth","password":")" + max + R"("})");
  ASSERT_TRUE(ok);
  ASSERT_TRUE(std::holds_alternative<ClientGateFrame::Auth>(ok->answer));
  EXPECT_EQ(std::get<ClientGateFrame::Auth>(ok->answer).password.expose(), max);
  EXPECT_FALSE(ClientGateFrame::parse(R"({"type":"quick_auth","password":")" + max + R"(p"})"));
  EXPECT_FALSE(ClientGateFrame::parse(R"({"type":"quick_auth","password":""})"));
  EXPECT_FALSE(ClientGateFrame::parse(R"({"type":"quick_auth"})"));
  auto consent = ClientGateFrame::parse(R"({"type":"quick_consent","password":"x","extra":1})");
  ASSERT_TRUE(consent);
  EXPECT_TRUE(std::holds_alternative<ClientGateFrame::Consent>(consent->answer));
  EXPECT_TRUE(ClientGateFrame::parse(R"(["quick_auth","pw"])"));
  EXPECT_FALSE(
      ClientGateFrame::parse(R"({"type":"quick_auth","type":"quick_auth","password":"a"})"));
  EXPECT_FALSE(ClientGateFrame::parse(R"({"type":"start_rc"})"));
  EXPECT_FALSE(ClientGateFrame::parse("not json"));
  EXPECT_EQ(session::write_operator_gate_result("password_required"),
            R"({"status":"password_required","type":"quick_gate_result"})");

  EXPECT_EQ(session::close_code_text(1000), "Some(1000)");
  EXPECT_EQ(session::close_code_text(std::nullopt), "None");
  auto attach =
      session::read_channel_attach_result(R"(["channel_attach_result","paired","a","i"])");
  ASSERT_TRUE(attach);
  EXPECT_TRUE(session::attach_result_matches(*attach, "a", "i"));
}

TEST_F(Attempt, ConnectsToTheEncodedEndpointAndReportsAConnectFailure) {
  harness->refuse = true;
  start(config());
  const auto out = finish();
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), "connect_failed");
  EXPECT_EQ(harness->endpoints,
            std::vector<std::string>{"wss://gw.example/v1/ws/channel?id=chan%201%2F%C3%BC"});
  EXPECT_TRUE(
      capture->has("channel WS connect failed attempt=att-1 "
                   "error=websocket connect failed: connection failed: refused"));
}

TEST_F(Attempt, AttachResultsThatEndTheAttempt) {
  struct Case {
    const char* name;
    std::vector<net::WsEvent> events;
    bool end = false;
    std::string reason;
  };
  std::vector<Case> cases;
  cases.push_back(
      {"status in another case",
       {text_event(R"({"type":"channel_attach_result","status":"Paired",)"
                   R"("communication_attempt_id":"att-1","agent_instance_id":"inst-1"})")},
       false,
       "attach_rejected"});
  cases.push_back({"another agent",
                   {text_event(R"({"type":"channel_attach_result","status":"paired",)"
                               R"("communication_attempt_id":"att-1","agent_instance_id":"x"})")},
                   false,
                   "attach_rejected"});
  cases.push_back({"a key missing",
                   {text_event(R"({"type":"channel_attach_result","status":"paired",)"
                               R"("communication_attempt_id":"att-1"})")},
                   false,
                   "attach_rejected"});
  cases.push_back({"a ping first", {kind_event(EvKind::Ping)}, false, "attach_result_not_text"});
  cases.push_back({"binary", {kind_event(EvKind::Binary)}, false, "attach_result_not_text"});
  cases.push_back({"the end", {}, true, "attach_result_not_text"});
  cases.push_back(
      {"a close", {close_event(1008, "ticket_invalid")}, false, "attach_channel_closed"});
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    harness->channel.reset();
    start(config());
    attach_text_only();
    for (auto& ev : c.events) push(std::move(ev));
    if (c.end) end_channel();
    const auto out = finish();
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), c.reason);
  }
  EXPECT_TRUE(
      capture->has("channel closed before attach result attempt=att-1 code=Some(1008) "
                   "reason=\"ticket_invalid\""));
}

TEST_F(Attempt, StopEndsEveryWaitWithSuccess) {
  // While attaching.
  start(config());
  ASSERT_TRUE(sent());
  stop->raise();
  EXPECT_TRUE(finish());
  // While waiting for the start.
  harness->channel.reset();
  start(config());
  attach();
  push_text(R"({"type":"signal"})");
  stop->raise();
  EXPECT_TRUE(finish());
  // The attach text went exactly once.
  EXPECT_FALSE(sent(50ms));
}

TEST_F(Attempt, WaitsForTheStartThroughOtherMessages) {
  start(config());
  attach();
  push(kind_event(EvKind::Binary));
  push(kind_event(EvKind::Pong));
  push_text("not json");
  push_text(R"({"type":"signal","payload":{}})");
  push_text(R"({"type":"start_rc"})");  // no payload: av1 over relay
  const auto out = finish();
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), "remote-control stub ran");
  EXPECT_TRUE(capture->has("non-JSON channel message before start_rc"));
  EXPECT_TRUE(capture->has("ignoring channel message before start_rc message_type=\"signal\""));
  EXPECT_TRUE(capture->has("start_rc parse failed, using av1/relay"));
  EXPECT_TRUE(capture->has("remote control starting attempt=att-1 codec=av1 policy=relay"));
}

TEST_F(Attempt, SelectedCodecWinsOverTheStartMessage) {
  auto c = config();
  c.selected_codec = "AV1_CUSTOM";
  start(std::move(c));
  attach();
  push_text(
      R"({"type":"start_rc","payload":{"webrtc_policy":" Direct ","preferred_codec":"h264"}})");
  EXPECT_FALSE(finish());
  EXPECT_TRUE(capture->has("remote control starting attempt=att-1 codec=AV1_CUSTOM policy=direct"));
}

TEST_F(Attempt, EndsOfTheWaitForTheStart) {
  struct Case {
    const char* name;
    std::vector<std::string> texts;
    std::optional<net::WsEvent> last;
    bool end = false;
    std::vector<std::string> grants = {"video"};
    std::string reason;
  };
  std::vector<Case> cases;
  cases.push_back({"close",
                   {},
                   close_event(4000, "gone"),
                   false,
                   {"video"},
                   "channel closed before start_rc: code=Some(4000) reason=gone"});
  cases.push_back({"close without code",
                   {},
                   close_event(std::nullopt, ""),
                   false,
                   {"video"},
                   "channel closed before start_rc: code=None reason="});
  cases.push_back(
      {"end", {}, std::nullopt, true, {"video"}, "channel WS terminated before start_rc"});
  cases.push_back({"uiql version 2",
                   {R"({"type":"start_uiql","protocol_version":2})"},
                   std::nullopt,
                   false,
                   {"video"},
                   "unsupported_uiql_version"});
  cases.push_back({"uiql version as text",
                   {R"({"type":"start_uiql","protocol_version":"1"})"},
                   std::nullopt,
                   false,
                   {"video"},
                   "unsupported_uiql_version"});
  cases.push_back({"uiql version 1.0",
                   {R"({"type":"start_uiql","protocol_version":1.0})"},
                   std::nullopt,
                   false,
                   {"video"},
                   "unsupported_uiql_version"});
  cases.push_back({"machine tree without a version",
                   {R"({"type":"start_machine_tree"})"},
                   std::nullopt,
                   false,
                   {"video"},
                   "unsupported_machine_tree_version"});

  // The query sessions take over the channel: their own protocol failures
  // end the attempt.
  net::WsEvent binary;
  binary.kind = net::WsEvent::Kind::Binary;
  cases.push_back({"uiql",
                   {R"({"type":"start_uiql","protocol_version":1})"},
                   binary,
                   false,
                   {"video"},
                   "uiql_expected_json"});
  cases.push_back({"machine tree",
                   {R"({"type":"start_machine_tree","protocol_version":1})"},
                   binary,
                   false,
                   {"video"},
                   "machine_tree_expected_json"});
  cases.push_back({"uiql without video",
                   {R"({"type":"start_uiql","protocol_version":1})"},
                   std::nullopt,
                   false,
                   {"input"},
                   "video_capability_missing"});
  cases.push_back({"remote control without video",
                   {R"({"type":"start_rc","payload":{}})"},
                   std::nullopt,
                   false,
                   {"Video"},
                   "video_capability_missing"});
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    harness->channel.reset();
    auto cfg = config();
    cfg.granted_capabilities = c.grants;
    start(std::move(cfg));
    attach();
    for (const auto& t : c.texts) push_text(t);
    if (c.last) push(std::move(*c.last));
    if (c.end) end_channel();
    const auto out = finish();
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), c.reason);
  }
}

TEST_F(Attempt, StartRequestsOfTheStartMessage) {
  struct Case {
    std::string text;
    std::string codec;
    signaling::WebRtcPolicy policy;
  };
  using P = signaling::WebRtcPolicy;
  const std::vector<Case> cases = {
      {R"({"type":"start_rc","payload":{}})", "av1", P::Relay},
      {R"({"type":"start_rc","payload":{"webrtc_policy":null,"preferred_codec":null}})", "av1",
       P::Relay},
      {R"({"type":"start_rc","payload":{"webrtc_policy":"","preferred_codec":"vdc"}})", "vdc",
       P::Relay},
      {R"({"type":"start_rc","payload":{"webrtc_policy":"LOCAL"},"x":[1]})", "av1", P::Local},
      // The one-value array reads as a control message but carries no payload.
      {R"(["start_rc"])", "av1", P::Relay},
      {R"({"type":"start_rc","payload":{"webrtc_policy":7}})", "av1", P::Relay},
      {R"({"type":"start_rc","payload":{},"payload":{}})", "av1", P::Relay},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto [ev_tx, ev_rx] = async::unbounded_channel<net::WsEvent>();
    auto [cmd_tx, cmd_rx] = async::unbounded_channel<net::OutCmd>();
    net::WsConnection ws(std::move(ev_rx), std::move(cmd_tx));
    (void)ev_tx.send(text_event(c.text));
    (void)ev_tx.send(close_event(1000, "no start"));
    auto [stop_tx, stop_rx] = session::stop_signal();
    auto waited = rt.block_on(session::wait_for_start_rc(ws, std::move(stop_rx)));
    ASSERT_TRUE(std::holds_alternative<session::StartRequest>(waited));
    const auto& req = std::get<session::StartRequest>(waited);
    ASSERT_TRUE(std::holds_alternative<session::RemoteControlStart>(req));
    EXPECT_EQ(std::get<session::RemoteControlStart>(req).codec, c.codec);
    EXPECT_EQ(std::get<session::RemoteControlStart>(req).policy, c.policy);
  }
}

TEST_F(Attempt, GateRelaysAPasswordAndPassesOnOk) {
  start(config(true));
  attach();
  // Not gate frames: ignored without moving the deadline.
  push_text(R"({"type":"quick_auth","password":""})");
  push_text(R"({"type":"quick_auth","password":")" + std::string(1025, 'x') + R"("})");
  push_text(R"({"type":"start_rc","payload":{}})");  // not kept for after the gate
  push_text(R"({"type":"quick_auth","password":")" + std::string(1024, 'k') + R"("})");
  auto frames = sink_frames(1);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0], R"({"type":"quick_gate","protocol_version":3,"communication_attempt_id":)"
                       R"("att-1","kind":"auth","password":")" +
                           std::string(1024, 'k') + R"("})");
  (void)statuses->send("ok");
  auto relayed = sent();
  ASSERT_TRUE(relayed);
  EXPECT_EQ(*relayed, R"({"status":"ok","type":"quick_gate_result"})");
  // The start_rc seen at the gate is gone: a new one is awaited.
  push_text(R"({"type":"start_rc","payload":{"preferred_codec":"vdc"}})");
  const auto out = finish();
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), "remote-control stub ran");
  EXPECT_TRUE(capture->has("codec=vdc"));
  EXPECT_FALSE(reported->load());
  EXPECT_TRUE(capture->has("ignoring a channel message at the quick gate attempt=att-1"));
  EXPECT_FALSE(capture->has(std::string(1024, 'k')));
}

TEST_F(Attempt, GateConsentPasswordRequiredAndRefusal) {
  start(config(true));
  attach();
  // A verdict that comes before any relayed frame waits for one.
  (void)statuses->send("password_required");
  push_text(R"({"type":"quick_consent","password":"ignored"})");
  auto frames = sink_frames(1);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_NE(frames[0].find(R"("kind":"consent","password":"")"), std::string::npos) << frames[0];
  auto relayed = sent();
  ASSERT_TRUE(relayed);
  EXPECT_EQ(*relayed, R"({"status":"password_required","type":"quick_gate_result"})");
  push_text(R"({"type":"quick_auth","password":"pw"})");
  frames = sink_frames(2);
  ASSERT_EQ(frames.size(), 2u);
  (void)statuses->send("unattended_denied");
  frames = sink_frames(3);
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[2], R"({"type":"attempt_status","protocol_version":3,)"
                       R"("communication_attempt_id":"att-1","status":"rejected",)"
                       R"("reason":"unattended_denied"})");
  // Not relayed to the operator side; the linger ends at the channel's close.
  push_text("during the linger");
  push(close_event(1000, ""));
  EXPECT_TRUE(finish());
  EXPECT_TRUE(reported->load());
  EXPECT_FALSE(sent(50ms));
}

TEST_F(Attempt, GateWithoutAnAnswerIsRejectedInTime) {
  // Nobody on the operator side.
  start(config(true));
  attach();
  auto frames = sink_frames(1);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_NE(frames[0].find(R"("status":"rejected","reason":"no_answer")"), std::string::npos);
  EXPECT_TRUE(finish());  // the linger ends by its time
  EXPECT_TRUE(reported->load());
  EXPECT_TRUE(capture->has("quick gate: no answer in time attempt=att-1 awaiting_answer=false"));
  // A relayed frame and no verdict.
  harness->channel.reset();
  sink->frames.clear();
  reported->store(false);
  start(config(true));
  attach();
  push_text(R"({"type":"quick_consent"})");
  frames = sink_frames(2);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_NE(frames[1].find(R"("reason":"no_answer")"), std::string::npos);
  EXPECT_TRUE(finish());
  EXPECT_TRUE(capture->has("awaiting_answer=true"));
}

TEST_F(Attempt, GateFailures) {
  // The channel closes at the gate.
  start(config(true));
  attach();
  push(close_event(1001, "away"));
  auto out = finish();
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), "channel_closed_at_gate");
  // The service's status queue ends while a verdict is awaited.
  harness->channel.reset();
  start(config(true));
  attach();
  push_text(R"({"type":"quick_consent"})");
  sink_frames(1);
  statuses.reset();
  out = finish();
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), "agent_ipc_closed");
  // The service connection takes no frame.
  harness->channel.reset();
  sink->accept = false;
  start(config(true));
  attach();
  push_text(R"({"type":"quick_consent"})");
  out = finish();
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), "agent_ipc_closed");
}

// The attempt's task posts how its attempt ended, whatever the end: a fault
// below the session (an exception that escapes it) ends the attempt with a
// code, never with nothing posted, which left the attempt registered with
// its channel closed and no status until its lease ran out.
TEST_F(Attempt, ItsTaskPostsEveryEndAndAFaultAsACode) {
  enum class Ends : std::uint8_t { Success, Failure, Exception, Other };
  struct Case {
    const char* name;
    Ends ends;
    std::optional<std::string> failure;  // none: success
    const char* logged;                  // part of the fault's log line, if any
  };
  const Case cases[] = {
      {"success", Ends::Success, std::nullopt, nullptr},
      {"failure", Ends::Failure, "peer_connection_failed", nullptr},
      {"std exception", Ends::Exception, "agent_internal_error", "capture lost its frame"},
      {"other exception", Ends::Other, "agent_internal_error", "panicked"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    harness->channel.reset();
    options.remote_control =
        [ends = c.ends](std::string, signaling::WebRtcPolicy, session::AttemptConfig&,
                        net::WsConnection, session::StopReceiver) -> async::Task<session::Outcome> {
      if (ends == Ends::Exception) throw std::runtime_error("capture lost its frame");
      if (ends == Ends::Other) throw 7;
      if (ends == Ends::Failure) co_return session::failure("peer_connection_failed");
      co_return session::success();
    };
    auto [events_tx, events_rx] = async::unbounded_channel<pelm_agent::app::AppEvent>();
    auto [stop_tx, stop_rx] = session::stop_signal();
    auto task = rt.spawn(pelm_agent::app::attempt_task(config(), "att-1", std::move(stop_rx),
                                                       std::move(events_tx), options));
    attach();
    push_text(R"({"type":"start_rc","payload":{}})");
    auto event = rt.block_on(async::timeout(10s, events_rx.recv()));
    ASSERT_TRUE(event) << "nothing posted in time";
    ASSERT_TRUE(*event) << "the task ended without posting its outcome";
    auto* finished = std::get_if<pelm_agent::app::AttemptFinished>(&**event);
    ASSERT_NE(finished, nullptr);
    EXPECT_EQ(finished->communication_attempt_id, "att-1");
    if (c.failure) {
      ASSERT_FALSE(finished->outcome);
      EXPECT_EQ(finished->outcome.error(), *c.failure);
    } else {
      EXPECT_TRUE(finished->outcome);
    }
    if (c.logged) {
      EXPECT_TRUE(capture->has({"attempt ended by a fault attempt=att-1 error=", c.logged}));
    } else {
      EXPECT_FALSE(capture->has("attempt ended by a fault"));
    }
    EXPECT_TRUE(task.blocking_join());
  }
}

}  // namespace
