// The snapshot worker runner and the machine-tree channel session, against
// stand-in snapshot workers.
#include <gtest/gtest.h>

#include <fstream>

#include "pelm-agent/src/machine_tree/session.hpp"
#include "pelm-agent/src/machine_tree/snapshot_worker.hpp"
#include "pelm-agent/src/uiql/json_out.hpp"
#include "pelm-agent/src/uiql/worker_process.hpp"
#include "pelm-agent/tests/ax_desktop.hpp"
#include "pelm-agent/tests/uiql/harness.hpp"
#include "pelm-base/src/async/runtime.hpp"
#include "pelm-base/src/json/parse.hpp"
#include "pelm-base/src/json/write.hpp"

namespace pelm_agent::uiql_test {
namespace {

namespace json = pelm_base::json;
namespace mt = machine_tree;

json::Value parse(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? std::move(*v) : json::Value();
}

class SnapshotRunner : public ::testing::Test {
 protected:
  void SetUp() override { record_worker_base_args({"agent"}); }
  void TearDown() override { set_worker_executable_for_tests(""); }

  mt::SnapshotRun run(std::string_view body, json::Value options = json::Object{},
                      std::chrono::milliseconds timeout = 10s) {
    set_worker_executable_for_tests(dir.script("worker", body));
    return rt.block_on(mt::run_snapshot_worker("r-1", std::move(options), {.timeout = timeout}));
  }

  TempDir dir;
  async::Runtime rt{async::RuntimeOptions::current_thread()};
};

TEST_F(SnapshotRunner, PassesArgumentsAndSortedOptionsAndParsesTheSnapshot) {
  const char* echo =
      "data = sys.stdin.read()\n"
      "print(json.dumps({'args': sys.argv[1:], 'stdin': data}))\n";
  struct Case {
    const char* options;
    const char* stdin_text;
  } cases[] = {
      {"{}", "{}"},
      {R"({"pid":7,"max_nodes":5})", R"({"max_nodes":5,"pid":7})"},
      {R"({"pid":null,"max_depth":3})", R"({"max_depth":3,"pid":null})"},
      {"[1,null,3]", "[1,null,3]"},
  };
  for (const auto& c : cases) {
    auto r = run(echo, parse(c.options));
    EXPECT_EQ(r.request_id, "r-1");
    ASSERT_TRUE(r.snapshot) << r.error;
    const auto* o = r.snapshot->if_object();
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(*o->find("args"), parse(R"(["agent","--machine-tree-worker"])"));
    EXPECT_EQ(o->find("stdin")->as_string(), c.stdin_text);
  }
}

TEST_F(SnapshotRunner, MapsExitStatusOutputSizeAndJsonToResults) {
  struct Case {
    std::string body;
    std::optional<std::string> error;  // none: a snapshot is expected
  } cases[] = {
      // Exactly the limit, with a newline after the value, is a snapshot.
      {"sys.stdout.write('\"' + 'a' * (786432 - 3) + '\"\\n')", std::nullopt},
      {"sys.stdout.write('\"' + 'a' * (786432 - 1) + '\"')", "snapshot exceeds byte limit"},
      {"sys.exit(1)", ""},
      {"sys.stderr.write('no provider\\n'); sys.exit(1)", "no provider\n"},
      {"os.kill(os.getpid(), 9)", ""},
      {"sys.stderr.buffer.write(b'bad \\xff\\xfe end'); sys.exit(3)",
       "bad \xEF\xBF\xBD\xEF\xBF\xBD end"},
      {"print('{} {}')", "invalid snapshot: trailing characters at line 1 column 4"},
      {"print('')", "invalid snapshot: EOF while parsing a value at line 2 column 0"},
  };
  for (const auto& c : cases) {
    auto r = run(c.body);
    if (c.error) {
      EXPECT_FALSE(r.snapshot) << c.body;
      if (c.error->starts_with("invalid snapshot: ")) {
        EXPECT_TRUE(r.error.starts_with("invalid snapshot: ")) << r.error;
      } else {
        EXPECT_EQ(r.error, *c.error) << c.body;
      }
    } else {
      EXPECT_TRUE(r.snapshot) << c.body << ": " << r.error;
    }
  }
}

TEST_F(SnapshotRunner, StderrIsCutAtFiveHundredTwelveCharacters) {
  // 600 characters, every third one of two bytes: exactly the first 512 come back.
  auto r = run("sys.stderr.write(('ab\\u00e9' * 200)); sys.exit(1)");
  ASSERT_FALSE(r.snapshot);
  std::string expected;
  for (int i = 0; i < 200; ++i) expected += "ab\xC3\xA9";
  // 512 characters: 170 whole groups (510) and "ab".
  expected = expected.substr(0, 170 * 4 + 2);
  EXPECT_EQ(r.error, expected);

  // A child that floods both streams is drained on both at once.
  r = run("sys.stdout.write('x' * 3000000); sys.stderr.write('e' * 3000000); sys.exit(2)");
  EXPECT_EQ(r.error, std::string(512, 'e'));
}

TEST_F(SnapshotRunner, AHungWorkerIsKilledAtTheLimit) {
  const std::string pid_file = dir.file("pid");
  // Long enough for the stand-in to start and say who it is.
  auto r =
      run("open(DIR + '/pid', 'w').write(str(os.getpid()))\ntime.sleep(60)", json::Object{}, 2s);
  EXPECT_FALSE(r.snapshot);
  EXPECT_EQ(r.error, mt::kTimeoutText);
  EXPECT_TRUE(eventually([&] { return process_gone(pid_file); }));
}

TEST_F(SnapshotRunner, AWorkerThatNeverReadsItsInputStillFinishes) {
  // The options are small, so a worker that ignores its input is not stalled.
  auto r = run("print('[1]')");
  ASSERT_TRUE(r.snapshot) << r.error;
  EXPECT_EQ(*r.snapshot, parse("[1]"));
}

TEST_F(SnapshotRunner, AMissingExecutableIsAStartFailure) {
  set_worker_executable_for_tests(dir.file("absent"));
  auto r = rt.block_on(mt::run_snapshot_worker("r-2", json::Object{}));
  EXPECT_EQ(r.request_id, "r-2");
  EXPECT_EQ(r.error, "snapshot worker: No such file or directory (os error 2)");
}

TEST(SnapshotOptions, ReadsStrictly) {
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {
      {"{}", true},
      {R"({"pid":1,"max_depth":99,"max_nodes":0})", true},
      {R"({"pid":null})", true},
      {"[null,null,null]", true},
      {"[1,2]", false},
      {"[1,2,3,4]", false},
      {R"({"max_nodes":5,"depth":1})", false},
      {R"({"pid":1,"pid":2})", false},
      {R"({"pid":-1})", false},
      {R"({"pid":4294967296})", false},
      {R"({"max_nodes":5.0})", false},
      {"7", false},
      {R"("x")", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(mt::read_snapshot_options_value(parse(c.text)).has_value(), c.ok) << c.text;
  }
}

// The runner against the real snapshot worker (this build's zedeviv over the
// accessibility fixture): every options form the agent accepts is one the
// worker takes, with the same meaning.
TEST_F(SnapshotRunner, TheRealWorkerTakesEveryFormOfOptionsTheAgentAccepts) {
  std::ofstream(dir.file("desktop.json")) << testing_support::kAxDesktop;
  ::setenv("PELM_AX_FIXTURE", dir.file("desktop.json").c_str(), 1);
  set_worker_executable_for_tests(PELM_ZEDEVIV_BINARY);
  struct Case {
    const char* options;
    std::size_t nodes;  // the application, its window, the window's button
  } cases[] = {
      {"[42,2,null]", 3}, {R"({"pid":42,"max_depth":2})", 3},
      {"[42,1,null]", 2}, {"[null,null,2]", 2},
      {"{}", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options);
    const json::Value options = parse(c.options);
    ASSERT_TRUE(mt::read_snapshot_options_value(options).has_value());
    auto r = rt.block_on(mt::run_snapshot_worker("r-1", options));
    ASSERT_TRUE(r.snapshot) << r.error;
    const auto* nodes = r.snapshot->if_object()->find("nodes");
    ASSERT_TRUE(nodes && nodes->if_array());
    EXPECT_EQ(nodes->if_array()->size(), c.nodes) << json::write(*r.snapshot).value_or("");
  }
  ::unsetenv("PELM_AX_FIXTURE");
}

// The machine-tree session over a channel the test plays.
class MachineTreeSession : public ::testing::Test {
 protected:
  void SetUp() override {
    record_worker_base_args({"agent"});
    config.communication_attempt_id = "att-1";
    config.agent_instance_id = "inst-1";
  }
  void TearDown() override {
    if (handle.valid()) {
      stop_tx.raise();
      (void)eventually([&] { return handle.is_finished(); });
    }
    set_worker_executable_for_tests("");
  }

  void start(std::string_view worker_body, std::chrono::milliseconds timeout = 10s) {
    set_worker_executable_for_tests(dir.script("worker", worker_body));
    auto pair = FakeChannel::create();
    channel.emplace(std::move(pair.first));
    handle = rt.spawn(mt::run_machine_tree_session(std::move(pair.second), stop_rx, config,
                                                   {.runner = {.timeout = timeout}}));
  }
  // The session's result once it has ended.
  std::optional<std::expected<void, std::string>> ended(std::chrono::milliseconds wait = 10s) {
    if (!eventually([&] { return handle.is_finished(); }, wait)) return std::nullopt;
    auto r = handle.try_join();
    if (!r || !*r) return std::nullopt;
    return std::move(**r);
  }
  std::string refresh(std::string_view id, std::string_view extra = "") {
    return std::string(R"({"type":"machine_tree_refresh","protocol_version":1,"request_id":")") +
           std::string(id) + R"(","communication_attempt_id":"att-1")" + std::string(extra) + "}";
  }

  TempDir dir;
  async::Runtime rt{async::RuntimeOptions::multi_thread(2, "mt-test")};
  session::AttemptConfig config;
  std::pair<session::StopSender, session::StopReceiver> stop = session::stop_signal();
  session::StopSender& stop_tx = stop.first;
  session::StopReceiver stop_rx = stop.second;
  std::optional<FakeChannel> channel;
  async::JoinHandle<std::expected<void, std::string>> handle;
};

constexpr const char* kEcho =
    "data = sys.stdin.read()\n"
    "print(json.dumps({'z': 1, 'stdin': data, 'a': {'d': 2.5, 'c': [1, 2]}}))\n";

TEST_F(MachineTreeSession, AnnouncesThenAnswersARefreshWithTheSortedSnapshot) {
  start(kEcho);
  // The request is already waiting; the ready message still comes first.
  channel->push_text(refresh("q1"));
  EXPECT_EQ(channel->next_text(),
            R"({"actions_executable":false,"agent_instance_id":"inst-1",)"
            R"("communication_attempt_id":"att-1","operations":["refresh_session"],)"
            R"("protocol_version":1,"type":"machine_tree_ready"})");
  EXPECT_EQ(channel->next_text(),
            R"({"communication_attempt_id":"att-1","payload":{"snapshot":)"
            R"({"a":{"c":[1,2],"d":2.5},"stdin":"{}","z":1}},"protocol_version":1,)"
            R"("request_id":"q1","type":"machine_tree_result"})");
  // Options null and options in the request's own order.
  channel->push_text(refresh("q2", R"(,"options":null)"));
  auto t = channel->next_text();
  ASSERT_TRUE(t);
  EXPECT_NE(t->find(R"("stdin":"{}")"), std::string::npos) << *t;
  channel->push_text(refresh("q3", R"(,"options":{"pid":4,"max_nodes":5})"));
  t = channel->next_text();
  ASSERT_TRUE(t);
  EXPECT_NE(t->find(R"("stdin":"{\"max_nodes\":5,\"pid\":4}")"), std::string::npos) << *t;
  channel->push(net::WsEvent::Kind::Closed);
  auto r = ended();
  ASSERT_TRUE(r);
  EXPECT_TRUE(*r);
}

TEST_F(MachineTreeSession, ASecondRequestWhileOneRunsIsAnsweredBusy) {
  // The worker waits for a gate file.
  start(
      "open(DIR + '/started', 'w').close()\n"
      "while not os.path.exists(DIR + '/gate'): time.sleep(0.01)\n"
      "print('{\"n\":1}')");
  ASSERT_TRUE(channel->next_text());
  channel->push_text(refresh("first"));
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(dir.file("started")); }));
  channel->push(net::WsEvent::Kind::Ping, "p");
  channel->push_text(refresh("second"));
  EXPECT_EQ(
      channel->next_text(),
      R"({"communication_attempt_id":"att-1","payload":{"error":"Refresh already in progress"},)"
      R"("protocol_version":1,"request_id":"second","type":"machine_tree_result"})");
  std::ofstream(dir.file("gate")).close();
  EXPECT_EQ(channel->next_text(),
            R"({"communication_attempt_id":"att-1","payload":{"snapshot":{"n":1}},)"
            R"("protocol_version":1,"request_id":"first","type":"machine_tree_result"})");
}

TEST_F(MachineTreeSession, AFailedRunIsAnsweredAndTheNextRequestIsServed) {
  start(
      "if os.path.exists(DIR + '/fast'):\n"
      "  print('[]')\n"
      "else:\n"
      "  time.sleep(60)",
      // Long enough for the fast run's interpreter to start on a loaded
      // machine; the slow run waits it out once.
      2000ms);
  ASSERT_TRUE(channel->next_text());
  channel->push_text(refresh("slow"));
  EXPECT_EQ(channel->next_text(),
            R"({"communication_attempt_id":"att-1","payload":{"error":)"
            R"("Accessibility provider timed out; refresh to retry"},"protocol_version":1,)"
            R"("request_id":"slow","type":"machine_tree_result"})");
  std::ofstream(dir.file("fast")).close();
  channel->push_text(refresh("again"));
  EXPECT_EQ(channel->next_text(),
            R"({"communication_attempt_id":"att-1","payload":{"snapshot":[]},)"
            R"("protocol_version":1,"request_id":"again","type":"machine_tree_result"})");
}

TEST_F(MachineTreeSession, AStopWhileARefreshRunsEndsQuietlyAndKillsTheWorker) {
  start("open(DIR + '/pid', 'w').write(str(os.getpid()))\ntime.sleep(60)");
  ASSERT_TRUE(channel->next_text());
  channel->push_text(refresh("q"));
  ASSERT_TRUE(eventually([&] { return !read_file(dir.file("pid")).empty(); }));
  stop_tx.raise();
  auto r = ended();
  ASSERT_TRUE(r);
  EXPECT_TRUE(*r);
  EXPECT_TRUE(channel->quiet());
  EXPECT_TRUE(eventually([&] { return process_gone(dir.file("pid")); }));
}

TEST_F(MachineTreeSession, TheEndOfThePeersStreamEndsWithoutError) {
  start(kEcho);
  ASSERT_TRUE(channel->next_text());
  channel->end();
  auto r = ended();
  ASSERT_TRUE(r);
  EXPECT_TRUE(*r);
}

TEST_F(MachineTreeSession, ProtocolFailuresEndTheSessionWithTheirCode) {
  const std::string id80(80, 'i');
  const std::string base = refresh("q");
  // A valid request padded with white space to exactly 4096 bytes is read.
  std::string padded = base + std::string(4096 - base.size(), ' ');
  struct Case {
    std::string text;
    bool binary;
    std::optional<std::string> code;  // none: the request is served
  } cases[] = {
      {padded, false, std::nullopt},
      {padded + " ", false, "machine_tree_request_too_large"},
      {"{}", true, "machine_tree_expected_json"},
      {refresh(id80), false, std::nullopt},
      {refresh(id80 + "i"), false, "invalid_machine_tree_request"},
      {refresh(""), false, "invalid_machine_tree_request"},
      {"not json", false, "invalid_machine_tree_request"},
      {R"(["machine_tree_refresh",1,"q","att-1"])", false, std::nullopt},
      {R"(["machine_tree_refresh",1,"q"])", false, "invalid_machine_tree_request"},
      {refresh("q", R"(,"extra":1)"), false, "invalid_machine_tree_request"},
      {refresh("q", R"(,"request_id":"q")"), false, "invalid_machine_tree_request"},
      {R"({"type":"machine_tree_refresh","protocol_version":2,"request_id":"q",)"
       R"("communication_attempt_id":"att-1"})",
       false, "invalid_machine_tree_request"},
      {R"({"type":"machine_tree_refresh","protocol_version":1,"request_id":"q",)"
       R"("communication_attempt_id":"att-2"})",
       false, "invalid_machine_tree_request"},
      {R"({"type":"machine_tree_refresh ","protocol_version":1,"request_id":"q",)"
       R"("communication_attempt_id":"att-1"})",
       false, "invalid_machine_tree_request"},
      {refresh("q", R"(,"options":{"max_nodes":5,"depth":1})"), false,
       "invalid_machine_tree_options"},
      {refresh("q", R"(,"options":7)"), false, "invalid_machine_tree_options"},
  };
  for (const auto& c : cases) {
    start("sys.stdin.read(); print('1')");
    ASSERT_TRUE(channel->next_text());
    channel->push(c.binary ? net::WsEvent::Kind::Binary : net::WsEvent::Kind::Text, c.text);
    if (c.code) {
      auto r = ended();
      ASSERT_TRUE(r) << c.text;
      EXPECT_EQ(*r, std::unexpected(*c.code)) << c.text;
      EXPECT_TRUE(channel->quiet(50ms)) << c.text;
    } else {
      auto t = channel->next_text();
      ASSERT_TRUE(t) << c.text;
      EXPECT_NE(t->find(R"("payload":{"snapshot":1})"), std::string::npos) << *t;
      stop_tx.raise();
      ASSERT_TRUE(ended());
      stop = session::stop_signal();
      stop_rx = stop.second;
    }
  }
}

TEST(JsonOut, SortsEveryObjectAndKeepsTheLastOfARepeatedName) {
  auto v = json::parse(R"({"b":[{"y":1,"x":2}],"a":1,"b2":100.0,"a":2,"":null})");
  ASSERT_TRUE(v);
  EXPECT_EQ(uiql::write_sorted(*v), R"({"":null,"a":2,"b":[{"x":2,"y":1}],"b2":100.0})");
}

}  // namespace
}  // namespace pelm_agent::uiql_test
