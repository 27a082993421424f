// The UIQL worker client against a stand-in worker that speaks the pipe
// frames (standin_uiql_worker.py).
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <regex>
#include <sstream>

#include "pelm-agent/src/uiql/worker_client.hpp"
#include "pelm-agent/tests/uiql/harness.hpp"
#include "pelm-base/src/async/runtime.hpp"
#include "pelm-base/src/json/parse.hpp"

namespace pelm_agent::uiql_test {
namespace {

using namespace uiql_worker;
using pelm_accessibility::uiql::Op;
using uiql::ImageResult;
using uiql::QueryError;
using uiql::QueryResult;

Query find_query(std::string command) {
  Query q;
  q.op = Op::Find;
  q.scope.emplace();
  q.selector = std::move(command);
  return q;
}

Query click_query(std::string command) {
  Query q;
  q.op = Op::Click;
  q.ref = std::move(command);
  return q;
}

std::string hex(std::uint64_t v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%llx", static_cast<unsigned long long>(v));
  return buf;
}

class WorkerClientTest : public ::testing::Test {
 protected:
  void SetUp() override { ::setenv("PELM_UIQL_STANDIN_DIR", dir.path().c_str(), 1); }

  WorkerClient make(bool actions, std::chrono::milliseconds timeout = 10s,
                    std::string exe = PELM_UIQL_STANDIN) {
    ClientOptions o;
    o.timeout = timeout;
    o.now = [this] { return std::chrono::steady_clock::time_point{} + *clock; };
    return WorkerClient(std::move(exe), {"agent"}, actions, std::move(o));
  }
  uiql::Outcome exchange(WorkerClient& c, Query q) { return rt.block_on(c.exchange(std::move(q))); }
  static std::string code(const uiql::Outcome& o) {
    const auto* e = std::get_if<QueryError>(&o);
    return e ? e->code : "";
  }
  std::vector<std::string> argv_of(pid_t pid) {
    auto v = pelm_base::json::parse(read_file(dir.file("argv-" + std::to_string(pid))));
    std::vector<std::string> out;
    if (v && v->if_array()) {
      for (const auto& a : *v->if_array()) out.emplace_back(a.as_string());
    }
    return out;
  }

  // The pid of the last stand-in worker started.
  pid_t last_worker_pid() {
    std::istringstream lines(read_file(dir.file("pids")));
    std::string line, last;
    while (std::getline(lines, line)) last = line;
    return last.empty() ? -1 : static_cast<pid_t>(std::stol(last));
  }

  TempDir dir;
  async::Runtime rt{async::RuntimeOptions::current_thread()};
  std::shared_ptr<std::chrono::nanoseconds> clock = std::make_shared<std::chrono::nanoseconds>(0);
};

TEST_F(WorkerClientTest, StartsOneWorkerLazilyAndReusesIt) {
  auto c = make(false);
  EXPECT_FALSE(c.worker_id());
  const std::uint64_t generation = GENERATION.load();
  auto first = exchange(c, find_query("ok"));
  ASSERT_EQ(first.index(), 0u) << code(first);
  const std::string id = *c.worker_id();
  // pid-realtime-generation in lower-case hexadecimal.
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]+-[0-9a-f]+-[0-9a-f]+")));
  EXPECT_TRUE(id.starts_with(hex(static_cast<std::uint64_t>(::getpid())) + "-"));
  EXPECT_TRUE(id.ends_with("-" + hex(generation)));
  EXPECT_EQ(std::get<QueryResult>(first).epoch, id);
  EXPECT_EQ(argv_of(*c.worker_pid()), (std::vector<std::string>{"agent", "--uiql-worker", id}));

  auto second = exchange(c, find_query("ok"));
  ASSERT_EQ(second.index(), 0u);
  EXPECT_EQ(std::get<QueryResult>(second).visited, 2u);
  EXPECT_EQ(*c.worker_id(), id);
  // The request bodies are the compact query form with its budget.
  EXPECT_EQ(read_file(dir.file("requests")),
            std::string(R"({"op":"find","scope":{},"selector":"ok",)"
                        R"("budget":{"max_nodes":null,"max_depth":null,"timeout_ms":null}})"
                        "\n") +
                R"({"op":"find","scope":{},"selector":"ok",)"
                R"("budget":{"max_nodes":null,"max_depth":null,"timeout_ms":null}})"
                "\n");

  auto with_actions = make(true);
  auto acted = exchange(with_actions, click_query("action"));
  ASSERT_EQ(acted.index(), 2u) << code(acted);
  EXPECT_EQ(std::get<uiql::ActionResult>(acted).op, Op::Click);
  EXPECT_EQ(argv_of(*with_actions.worker_pid()).back(), "--uiql-actions");
}

TEST_F(WorkerClientTest, AnActionWithoutTheGrantIsRefusedAndTheWorkerKept) {
  auto c = make(false);
  ASSERT_EQ(exchange(c, find_query("ok")).index(), 0u);
  const std::string id = *c.worker_id();
  auto refused = exchange(c, click_query("action"));
  ASSERT_EQ(refused.index(), 3u);
  EXPECT_EQ(std::get<QueryError>(refused),
            QueryError::create("permission_denied", "UIQL action requires the input grant"));
  EXPECT_EQ(*c.worker_id(), id);
}

TEST_F(WorkerClientTest, AWorkerOlderThanItsAgeLimitIsReplacedBeforeTheRequest) {
  auto c = make(false);
  ASSERT_EQ(exchange(c, find_query("ok")).index(), 0u);
  const std::string id = *c.worker_id();
  const pid_t pid = *c.worker_pid();
  *clock = std::chrono::seconds(300);
  ASSERT_EQ(exchange(c, find_query("ok")).index(), 0u);
  EXPECT_EQ(*c.worker_id(), id);
  const std::uint64_t next = GENERATION.load();
  *clock += std::chrono::nanoseconds(1);
  auto fresh = exchange(c, find_query("ok"));
  ASSERT_EQ(fresh.index(), 0u);
  EXPECT_NE(*c.worker_id(), id);
  EXPECT_TRUE(c.worker_id()->ends_with("-" + hex(next)));
  EXPECT_EQ(std::get<QueryResult>(fresh).visited, 1u);
  EXPECT_TRUE(eventually([&] { return ::kill(pid, 0) != 0; }));
}

TEST_F(WorkerClientTest, TransportFailuresDropTheWorkerWithWordingByKind) {
  const char* commands[] = {
      "frame-over",     "trail-x",        "undecodable",       "baddesc",
      "badchunk:empty", "badchunk:index", "badchunk:lenfield", "badchunk:over",
      "badchunk:magic", "badchunk:id",    "badchunk:huge",     "exit",
  };
  auto c = make(true);
  for (const char* cmd : commands) {
    for (bool action : {false, true}) {
      ASSERT_EQ(exchange(c, find_query("ok")).index(), 0u) << cmd;
      const std::string id = *c.worker_id();
      auto failed = exchange(c, action ? click_query(cmd) : find_query(cmd));
      ASSERT_EQ(failed.index(), 3u) << cmd;
      EXPECT_EQ(
          std::get<QueryError>(failed),
          action ? QueryError::create("action_outcome_unknown",
                                      "UIQL worker stopped; action may have executed; "
                                      "inspect the UI before retrying")
                 : QueryError::create("worker_failed", "UIQL worker stopped; query context again"))
          << cmd;
      EXPECT_FALSE(c.worker_id()) << cmd;
      ASSERT_EQ(exchange(c, find_query("ok")).index(), 0u) << cmd;
      EXPECT_NE(*c.worker_id(), id) << cmd;
    }
  }
}

TEST_F(WorkerClientTest, DecodesAnswersAndKeepsOrDropsTheWorkerByErrorCode) {
  auto c = make(false);
  struct Case {
    const char* command;
    std::size_t index;
    bool kept;
  } cases[] = {
      {"trail-ws", 0, true},
      {"frame-max", 0, true},
      {"ok-also-image", 0, true},
      {"error:stale_ref", 3, true},
      {"error:provider_unavailable", 3, false},
      {"error:unsupported_platform", 3, false},
  };
  for (const auto& k : cases) {
    ASSERT_EQ(exchange(c, find_query("ok")).index(), 0u);
    const std::string id = *c.worker_id();
    auto o = exchange(c, find_query(k.command));
    ASSERT_EQ(o.index(), k.index) << k.command;
    if (k.index == 3) {
      EXPECT_EQ(std::get<QueryError>(o).code, std::string(k.command).substr(6));
      EXPECT_EQ(std::get<QueryError>(o).message, "worker says no");
    }
    EXPECT_EQ(c.worker_id() == id, k.kept) << k.command;
  }
}

TEST_F(WorkerClientTest, CollectsImageBytesFromTheChunks) {
  auto c = make(false);
  for (std::size_t n :
       {std::size_t{100}, std::size_t{61440}, std::size_t{61441}, std::size_t{300000}}) {
    auto o = exchange(c, find_query("image:" + std::to_string(n)));
    ASSERT_EQ(o.index(), 1u) << n << " " << code(o);
    const auto& image = std::get<ImageResult>(o);
    ASSERT_EQ(image.bytes.size(), n);
    for (std::size_t i = 0; i < n; i += 997) ASSERT_EQ(image.bytes[i], i % 251);
    EXPECT_EQ(image.mapping, (pelm_base::json::Value(pelm_base::json::Object{{"scale", 2}})));
  }
  // Any split that adds up is accepted.
  auto split = exchange(c, find_query("badchunk:split"));
  ASSERT_EQ(split.index(), 1u) << code(split);
  EXPECT_EQ(std::get<ImageResult>(split).bytes.size(), 100u);
}

TEST_F(WorkerClientTest, ARequestAboveTheFrameLimitIsATransportFailure) {
  auto c = make(false);
  ASSERT_EQ(exchange(c, find_query("ok")).index(), 0u);
  Query q = find_query("ok");
  q.text = "";
  const std::size_t base = pelm_accessibility::uiql::write_query(q)->size();
  q.text = std::string(kMaxRequestFrame - base, 't');
  ASSERT_EQ(pelm_accessibility::uiql::write_query(q)->size(), kMaxRequestFrame);
  EXPECT_EQ(exchange(c, q).index(), 0u);
  q.text->push_back('t');
  EXPECT_EQ(code(exchange(c, q)), "worker_failed");
  EXPECT_FALSE(c.worker_id());
}

TEST_F(WorkerClientTest, TheDeadlineKillsTheWorker) {
  // Each case starts a worker within the deadline: long enough for the
  // start on a loaded machine.
  auto c = make(true, 1500ms);
  struct Case {
    Query query;
    QueryError expected;
  } cases[] = {
      {find_query("hang"),
       QueryError::create("timeout",
                          "Accessibility call timed out; worker restarted and references expired")},
      {find_query("image-slow"),
       QueryError::create("timeout",
                          "Accessibility call timed out; worker restarted and references expired")},
      {click_query("hang"),
       QueryError::create("action_outcome_unknown",
                          "Action timed out; references expired; inspect the UI before retrying")},
  };
  for (auto& k : cases) {
    auto o = exchange(c, k.query);
    const pid_t pid = last_worker_pid();
    ASSERT_GT(pid, 0) << "no worker started";
    ASSERT_EQ(o.index(), 3u);
    EXPECT_EQ(std::get<QueryError>(o), k.expected);
    EXPECT_FALSE(c.worker_id());
    EXPECT_TRUE(eventually([&] { return ::kill(pid, 0) != 0; }));
  }
}

TEST_F(WorkerClientTest, AWorkerThatDiedBetweenExchangesFailsOnceThenIsReplaced) {
  auto c = make(false);
  ASSERT_EQ(exchange(c, find_query("ok")).index(), 0u);
  ASSERT_EQ(::kill(*c.worker_pid(), SIGKILL), 0);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(code(exchange(c, find_query("ok"))), "worker_failed");
  EXPECT_EQ(exchange(c, find_query("ok")).index(), 0u);
}

TEST_F(WorkerClientTest, AFailedSpawnStillUsesItsGeneration) {
  auto bad = make(false, 10s, dir.file("absent"));
  const std::uint64_t before = GENERATION.load();
  EXPECT_EQ(code(exchange(bad, find_query("ok"))), "worker_failed");
  auto good = make(false);
  ASSERT_EQ(exchange(good, find_query("ok")).index(), 0u);
  EXPECT_TRUE(good.worker_id()->ends_with("-" + hex(before + 1)));
}

TEST(WorkerId, IsThreeHexNumbersWithoutPadding) {
  const unsigned __int128 ns = static_cast<unsigned __int128>(1767225600) * 1000000000u;
  EXPECT_EQ(format_worker_id(1234, ns, 2), "4d2-18867251edfa0000-2");
  EXPECT_EQ(format_worker_id(1, 0, 0), "1-0-0");
  const unsigned __int128 big = ~static_cast<unsigned __int128>(0);
  EXPECT_EQ(format_worker_id(0xffffffff, big, 0xff),
            "ffffffff-ffffffffffffffffffffffffffffffff-ff");
}

}  // namespace
}  // namespace pelm_agent::uiql_test
