// Stream tasks against the development backend's channel WebSocket: the
// attach checks and exchange, and the terminal, process-monitor and
// unified-log streams run by the worker's link handler end to end, with the
// test playing the service on the link and the operator through the
// backend's control API.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include "pelm-base/src/async/runtime.hpp"
#include "pelm-base/src/async/time.hpp"
#include "pelm-rmm-proto/src/framing/local_stream.hpp"
#include "pelm-rmm-proto/src/lib/worker_frame.hpp"
#include "pelm-rmm-proto/tests/support/worker_link.hpp"
#include "pelm-rmm/src/events/events.hpp"
#include "pelm-rmm/src/streams/streams.hpp"
#include "pelm-rmm/src/worker_ipc/worker_ipc.hpp"

namespace {

namespace async = pelm_base::async;
namespace json = pelm_base::json;
namespace proto = pelm_rmm_proto;
namespace streams = pelm_rmm::streams;
namespace worker_ipc = pelm_rmm::worker_ipc;
using namespace std::chrono_literals;
using rmm_test::parse;
using rmm_test::recv_frame_fd;
using rmm_test::send_frame_fd;
using rmm_test::text_of;

std::string member(const json::Value& v, std::string_view key) {
  const json::Object* o = v.if_object();
  const json::Value* m = o ? o->find(key) : nullptr;
  return m ? std::string(m->as_string()) : std::string();
}

std::string base64_decode(std::string_view in) {
  static const std::string chars =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  int val = 0, bits = -8;
  for (char c : in) {
    const auto p = chars.find(c);
    if (p == std::string::npos) break;
    val = (val << 6) + static_cast<int>(p);
    bits += 6;
    if (bits >= 0) {
      out.push_back(static_cast<char>((val >> bits) & 0xff));
      bits -= 8;
    }
  }
  return out;
}

std::string base64_encode(std::string_view in) {
  static const char* chars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  int val = 0, bits = -6;
  for (unsigned char c : in) {
    val = (val << 8) + c;
    bits += 8;
    while (bits >= 0) {
      out.push_back(chars[(val >> bits) & 0x3f]);
      bits -= 6;
    }
  }
  if (bits > -6) out.push_back(chars[((val << 8) >> (bits + 8)) & 0x3f]);
  while (out.size() % 4) out.push_back('=');
  return out;
}

class Streams : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { session = rmm_test::DevSession::start().release(); }
  static void TearDownTestSuite() {
    delete session;
    session = nullptr;
  }
  void SetUp() override { capture = rmm_test::install_capture(); }
  void TearDown() override {
    if (peer >= 0) ::close(peer);
    pelm_base::log::reset_for_tests();
  }

  struct Stream {
    std::string stream_id, channel_id, ticket;
  };
  Stream push(std::string_view kind, std::string_view params = "null") {
    auto p = session->push_stream(kind, params);
    return {member(p, "stream_id"), member(p, "communication_channel_id"), member(p, "ticket")};
  }
  std::expected<streams::Channel, std::string> attach(const Stream& s, std::string url = {},
                                                      bool insecure = true) {
    if (url.empty()) url = session->channel_url();
    return rt.block_on(streams::attach(url, s.channel_id, insecure, s.stream_id, s.ticket));
  }
  // Runs serve() with a stream task for `s`; returns after rmm_stream_attached
  // (or whatever the worker sent instead).
  std::string serve_stream(const Stream& s, std::string_view kind,
                           std::string_view params = "null") {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    peer = fds[1];
    auto stream = pelm_rmm_proto::framing::LocalStream::adopt(rt.executor(), fds[0]);
    served = rt.spawn(worker_ipc::serve(std::move(*stream), "t-1"));
    EXPECT_TRUE(recv_frame_fd(peer));  // worker_hello
    const std::string frame =
        std::string(R"({"type":"rmm_stream_task","task_id":"t-1","kind":")") + std::string(kind) +
        R"(","params":)" + std::string(params) + R"(,"stream_id":")" + s.stream_id +
        R"(","backend_url":")" + session->channel_url() + R"(","communication_channel_id":")" +
        s.channel_id + R"(","ticket":")" + s.ticket + R"(","allow_insecure_ws":true})";
    EXPECT_TRUE(send_frame_fd(peer, frame));
    return recv_frame_fd(peer, 60000ms).value_or("");
  }
  // Messages the worker sent on the channel (after its attach request),
  // once more than `count` are there or the channel closed.
  std::vector<json::Value> inbox(const Stream& s, std::size_t count, int wait_ms = 20000) {
    auto ch = session->channel(s.channel_id, count, wait_ms);
    std::vector<json::Value> out;
    const auto* items = ch.if_object()->find("inbox")->if_array();
    for (std::size_t i = 1; i < items->size(); ++i) out.push_back((*items)[i]);
    return out;
  }
  bool channel_closed(const Stream& s) {
    auto ch = session->channel(s.channel_id, 1u << 20, 20000);
    return !ch.if_object()->find("closed")->is_null();
  }

  static rmm_test::DevSession* session;
  async::Runtime rt{async::RuntimeOptions::multi_thread(2, "streams-test")};
  std::shared_ptr<rmm_test::LogCapture> capture;
  async::JoinHandle<std::expected<void, worker_ipc::Failure>> served;
  int peer = -1;
};
rmm_test::DevSession* Streams::session = nullptr;

TEST_F(Streams, AttachChecksTheUrlBeforeDialing) {
  const Stream s{"s", "c", "k"};
  const std::pair<std::string, const char*> cases[] = {
      {"backend.example/v1/ws/channel", "backend url has no scheme: backend.example/v1/ws/channel"},
      {"WSS://h/v1/ws/channel",
       "backend url must be wss:// (ws:// needs allow_insecure_ws): WSS://h/v1/ws/channel"},
      {"https://h/v1/ws/channel",
       "backend url must be wss:// (ws:// needs allow_insecure_ws): https://h/v1/ws/channel"},
      {"wss://bad host/x", "channel url: invalid URL"},
  };
  for (const auto& [url, message] : cases) {
    SCOPED_TRACE(url);
    auto r = attach(s, url, false);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with(message)) << r.error();
  }
  auto insecure = attach(s, session->channel_url(), false);
  ASSERT_FALSE(insecure);
  EXPECT_TRUE(insecure.error().starts_with("backend url must be wss://")) << insecure.error();
  EXPECT_EQ(streams::channel_url("wss://h/v1/ws/channel", "c1"), "wss://h/v1/ws/channel?id=c1");
  EXPECT_EQ(streams::channel_url("wss://h/x", "a&b#c"), "wss://h/x?id=a%26b%23c");
}

TEST_F(Streams, AttachPairsWithTheBackend) {
  const auto before = session->dev->journal_next();
  const Stream s = push("term");
  auto ch = attach(s);
  ASSERT_TRUE(ch) << ch.error();
  auto record = session->channel(s.channel_id, 0, 1000);
  EXPECT_EQ(record.if_object()->find("paired")->if_bool() != nullptr &&
                *record.if_object()->find("paired")->if_bool(),
            true);
  const auto& first = (*record.if_object()->find("inbox")->if_array())[0];
  EXPECT_EQ(member(first, "text"),
            R"({"type":"channel_attach","protocol_version":1,"rmm_stream_id":")" + s.stream_id +
                R"(","ticket":")" + s.ticket + R"("})");
  auto journal = session->dev->requests(before, "&path=/v1/ws/channel");
  bool agent = false;
  for (const auto& e : *journal.if_array()) {
    const std::string t = text_of(e);
    agent = agent || t.find("pelm-rmm-worker/0.1.351") != std::string::npos;
  }
  EXPECT_TRUE(agent) << text_of(journal).substr(0, 2000);
  // The ticket is one-time: a second attach is refused.
  auto again = attach(s);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "backend refused the channel attach: channel_attach_result rejected");
}

TEST_F(Streams, AttachFailuresFromTheBackend) {
  struct Case {
    const char* action;
    const char* error;
  };
  const Case cases[] = {
      {R"({"text":"{\"type\":\"channel_attach_result\",\"status\":\"paired\",\"rmm_stream_id\":\"x\"}"})",
       "channel attach result names another stream"},
      {R"({"text":"{\"type\":\"channel_attach_result\",\"status\":\"paired\"}"})",
       "channel attach result names another stream"},
      {R"({"text":"not json"})", "channel attach result: "},
      {R"({"text":"{\"type\":\"channel_attach_result\"}"})",
       "channel attach result: missing field `status`"},
      {R"({"close":{"code":1008,"reason":"nope"}})",
       "backend closed the channel during attach: code 1008, reason \"nope\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.action);
    session->dev->control_json("POST", "/_control/script",
                               std::string(R"({"ws":"channel","action":)") + c.action + "}");
    auto r = attach(push("term"));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with(c.error)) << r.error();
  }
}

TEST_F(Streams, TerminalEndToEnd) {
  const Stream s = push("term");
  const std::string attached =
      serve_stream(s, "term", R"({"shell":"/bin/sh","cols":90,"rows":30})");
  ASSERT_EQ(attached, R"({"type":"rmm_stream_attached","task_id":"t-1"})") << capture->dump();
  ASSERT_TRUE(
      capture->wait_for({"term: session attached", "shell=\"/bin/sh\"", "rows=30", "cols=90"}));
  session->channel_send(s.channel_id, "json", R"({"type":"resize","cols":120,"rows":40})");
  session->channel_send(s.channel_id, "binary_base64",
                        "\"" + base64_encode("stty size; echo hi-$((6*7)); exit 3\n") + "\"");
  ASSERT_TRUE(channel_closed(s)) << capture->dump();
  std::string output;
  std::vector<std::string> texts;
  for (const auto& m : inbox(s, 0, 0)) {
    if (member(m, "type") == "binary") output += base64_decode(member(m, "base64"));
    if (member(m, "type") == "text") texts.push_back(member(m, "text"));
  }
  EXPECT_NE(output.find("40 120"), std::string::npos) << output;
  EXPECT_NE(output.find("hi-42"), std::string::npos) << output;
  ASSERT_FALSE(texts.empty());
  EXPECT_EQ(texts.back(), R"({"code":3,"type":"exit"})");
  auto r = served.blocking_join();
  ASSERT_TRUE(r);
  EXPECT_TRUE(*r) << r->error().to_string();
  EXPECT_TRUE(capture->has({"stream ended", "kind=\"term\""}));
}

// One stream against tests/tools/term_peer.py, which plays the operator.
struct TermPeer {
  explicit TermPeer(const std::string& scenario) {
    const std::string script =
        pelm_base::test_support::source_dir() + "/pelm-rmm/tests/tools/term_peer.py";
    pelm_base::process::Command cmd("/usr/bin/python3");
    cmd.args({script, scenario});
    cmd.stdout_mode(pelm_base::process::Stdio::Pipe)
        .stderr_mode(pelm_base::process::Stdio::Inherit);
    auto spawned = pelm_base::process::Child::spawn(cmd);
    if (!spawned) throw std::runtime_error("term_peer.py: " + spawned.error().to_string());
    child.emplace(std::move(*spawned));
    out = child->take_stdout();
    const auto first = line(30s);
    if (!first) throw std::runtime_error("term_peer.py gave no port");
    port = *parse(*first).if_object()->find("port")->if_u64();
  }
  std::optional<std::string> line(std::chrono::milliseconds limit) {
    return rmm_test::read_line(out.get(), buffer, limit);
  }
  std::string url() const { return "ws://127.0.0.1:" + std::to_string(port) + "/channel"; }
  std::optional<pelm_base::process::Child> child;
  pelm_base::process::Fd out;
  std::string buffer;
  std::uint64_t port = 0;
};

TEST_F(Streams, TerminalTakesALargePasteAndStillHearsEofExitAndClose) {
  for (const std::string scenario : {"paste-eof-exit", "paste-close"}) {
    SCOPED_TRACE(scenario);
    TermPeer peer(scenario);
    auto run = [](std::string url) -> async::Task<bool> {
      auto ch = co_await streams::attach(std::move(url), "c-1", true, "s-1", "ticket");
      if (!ch) co_return false;
      auto body = streams::run(pelm_rmm_proto::TaskKind::Term, parse(R"({"shell":"/bin/sh"})"),
                               std::move(*ch));
      auto r = co_await async::timeout(90s, std::move(body));
      co_return r.has_value();
    };
    // The run ends by itself: the shell's exit in the first scenario, the
    // operator's close in the second.
    EXPECT_TRUE(rt.block_on(run(peer.url()))) << capture->dump();
    const auto verdict_line = peer.line(30s);
    ASSERT_TRUE(verdict_line);
    const auto verdict = parse(*verdict_line);
    const auto& v = *verdict.if_object();
    EXPECT_EQ(*v.find("sent")->if_bool(), true) << *verdict_line;
    if (scenario == "paste-eof-exit") {
      // With the echo off, cat gave every pasted line back, then ended at
      // EOF, and the shell ran the next line and exited.
      EXPECT_EQ(*v.find("last_line_seen")->if_u64(), 1u) << *verdict_line;
      EXPECT_EQ(*v.find("lines_back")->if_u64(), 21000u) << *verdict_line;
      EXPECT_EQ(*v.find("after")->if_bool(), true) << *verdict_line;
      const auto& texts = *v.find("texts")->if_array();
      ASSERT_FALSE(texts.empty()) << *verdict_line;
      EXPECT_EQ(texts.back().as_string(), R"({"code":5,"type":"exit"})");
    } else {
      EXPECT_TRUE(v.find("texts")->if_array()->empty()) << *verdict_line;
    }
    (void)peer.child->wait_until(std::chrono::steady_clock::now() + 10s);
  }
}

TEST_F(Streams, ProcessMonitorSnapshotViewAndServiceClose) {
  const Stream s = push("pmon.watch");
  ASSERT_EQ(serve_stream(s, "pmon.watch", R"({"interval_ms":50,"sort":"mem"})"),
            R"({"type":"rmm_stream_attached","task_id":"t-1"})");
  auto first = inbox(s, 1);
  ASSERT_GE(first.size(), 1u);
  auto snapshot = parse(member(first[0], "text"));
  EXPECT_EQ(member(snapshot, "type"), "snapshot");
  EXPECT_GT(snapshot.if_object()->find("processes")->if_array()->size(), 1u);
  // Frames after it are deltas, until a view frame asks for a new picture.
  auto more = inbox(s, 3);
  ASSERT_GE(more.size(), 2u);
  EXPECT_EQ(member(parse(member(more[1], "text")), "type"), "delta");
  session->channel_send(s.channel_id, "text", "\"not a view\"");
  session->channel_send(s.channel_id, "json", R"({"type":"view","top":1})");
  ASSERT_TRUE(capture->wait_for({"ignoring pmon watch text frame", "frame=\"not a view\""}));
  bool cut = false;
  for (int round = 0; round < 50 && !cut; ++round) {
    const auto all = inbox(s, more.size() + 1);
    for (std::size_t i = more.size(); i < all.size(); ++i) {
      auto f = parse(member(all[i], "text"));
      if (member(f, "type") == "snapshot" &&
          f.if_object()->find("processes")->if_array()->size() == 1) {
        cut = true;
      }
    }
    more = all;
  }
  EXPECT_TRUE(cut);
  // The service closing the link ends the stream.
  ::shutdown(peer, SHUT_WR);
  auto r = served.blocking_join();
  ASSERT_TRUE(r);
  EXPECT_TRUE(*r) << r->error().to_string();
  EXPECT_TRUE(capture->has({"service closed the IPC connection; ending stream"}));
}

TEST_F(Streams, EventsWatchReportsThatTheLogCannotBeRead) {
  // A log store that refuses this reader.
  pelm_rmm::events::set_store_opener(
      []() -> std::expected<std::unique_ptr<linux_host::unified_log::Store>, int> {
        return std::unexpected(EACCES);
      });
  struct Restore {
    ~Restore() { pelm_rmm::events::set_store_opener({}); }
  } restore;
  const Stream s = push("events.watch");
  ASSERT_EQ(serve_stream(s, "events.watch", R"({"min_severity":"info"})"),
            R"({"type":"rmm_stream_attached","task_id":"t-1"})");
  ASSERT_TRUE(channel_closed(s));
  auto msgs = inbox(s, 0, 0);
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(member(msgs[0], "text"), R"j({"error":"permission denied: OSLogStore.local denied: )j"
                                     R"j(Permission denied (os error 13)"})j");
  EXPECT_TRUE(*served.blocking_join());
  EXPECT_TRUE(capture->has({"WARN pelm_rmm::streams", "events watch failed"}));

  // Parameters that the list would refuse: the stream error frame.
  const Stream bad = push("events.watch");
  ASSERT_EQ(serve_stream(bad, "events.watch", R"({"min_severity":"ANY"})"),
            R"({"type":"rmm_stream_attached","task_id":"t-1"})");
  ASSERT_TRUE(channel_closed(bad));
  auto err = inbox(bad, 0, 0);
  ASSERT_EQ(err.size(), 1u);
  EXPECT_EQ(member(err[0], "text"),
            R"({"error":"invalid_params","message":"unknown severity: ANY"})");
}

TEST_F(Streams, FailedAttachIsAnErrorResultAndAQueryKindFailsTheWorker) {
  Stream s = push("term");
  s.ticket = "wrong";
  const std::string answer = serve_stream(s, "term");
  EXPECT_EQ(answer,
            R"({"type":"rmm_result","task_id":"t-1","status":"error","error":"attach_failed",)"
            R"("message":"backend refused the channel attach: channel_attach_result rejected"})");
  EXPECT_TRUE(*served.blocking_join());
  EXPECT_TRUE(capture->has({"WARN pelm_rmm::worker_ipc", "stream attach failed"}));
  ::close(peer);
  peer = -1;

  const Stream q = push("report.system");
  ASSERT_EQ(serve_stream(q, "report.system"), R"({"type":"rmm_stream_attached","task_id":"t-1"})");
  auto r = served.blocking_join();
  ASSERT_TRUE(r);
  ASSERT_FALSE(*r);
  EXPECT_EQ(r->error().to_string(), "report.system is not a stream kind");
  EXPECT_FALSE(capture->has({"stream ended"}));
}

}  // namespace
