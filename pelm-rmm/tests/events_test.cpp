// Log events over a fixture store: the predicate (its text and what it
// keeps), limits, until, message cuts, sources, store failures, the JSON of
// a record, the list task, and the watch (replay, full polls that share a
// timestamp, and stopping when the consumer goes).
#include <gtest/gtest.h>

#include <atomic>

#include "linux-host/test_doubles/memory_log_store.hpp"
#include "pelm-base/src/async/runtime.hpp"
#include "pelm-base/src/async/time.hpp"
#include "pelm-rmm/src/events/events.hpp"
#include "pelm-rmm/src/tasks/tasks.hpp"
#include "pelm-rmm/tests/support.hpp"

namespace {

namespace events = pelm_rmm::events;
namespace tasks = pelm_rmm::tasks;
namespace ul = linux_host::unified_log;
namespace async = pelm_base::async;
using pelm_rmm_proto::TaskKind;
using rmm_test::parse;
using rmm_test::text_of;
using namespace std::chrono_literals;

events::UtcTime at(std::string_view text) { return *tasks::parse_rfc3339(text); }

ul::Entry entry(events::UtcTime date, int level, std::string message,
                std::optional<std::string> subsystem = std::nullopt,
                std::optional<std::string> process = std::nullopt) {
  ul::Entry e;
  e.date = date;
  e.level = level;
  e.message = std::move(message);
  e.subsystem = std::move(subsystem);
  e.process = std::move(process);
  return e;
}

class Events : public ::testing::Test {
 protected:
  void use(std::vector<ul::Entry> entries) {
    auto shared = std::make_shared<std::vector<ul::Entry>>(std::move(entries));
    events::set_store_opener([this, shared]() -> std::expected<std::unique_ptr<ul::Store>, int> {
      ++opens;
      if (open_error != 0) return std::unexpected(open_error.load());
      return std::make_unique<ul::MemoryStore>(*shared);
    });
  }
  void TearDown() override {
    events::set_store_opener({});
    events::set_poll_interval(500ms);
  }
  events::EventQuery query(std::string_view params) {
    auto p = tasks::EventsListParams::read(parse(params));
    EXPECT_TRUE(p);
    auto q = std::move(*p).into_query();
    EXPECT_TRUE(q);
    return *q;
  }
  std::vector<std::string> messages(const events::EventQuery& q) {
    auto r = events::list_blocking(q);
    EXPECT_TRUE(r) << r.error().to_string();
    std::vector<std::string> out;
    if (r) {
      for (const auto& e : *r) out.push_back(e.message);
    }
    return out;
  }
  std::atomic<int> opens{0};
  std::atomic<int> open_error{0};
  async::Runtime rt{async::RuntimeOptions::multi_thread(2, "events-test")};
};

TEST_F(Events, PredicateText) {
  const std::pair<const char*, const char*> cases[] = {
      {"null", "(messageType == fault OR messageType == error OR messageType == default)"},
      {R"({"min_severity":"any"})", ""},
      {R"({"min_severity":"CRIT"})", "(messageType == fault)"},
      {R"({"min_severity":"all","sources":" a , ,b "})",
       R"((subsystem IN {"a", "b"} OR process IN {"a", "b"}))"},
      {R"({"min_severity":"all","sources":["a","b"]})",
       R"((subsystem IN {"a", "b"} OR process IN {"a", "b"}))"},
      {R"({"min_severity":"all","sources":[],"keyword":""})", R"(composedMessage CONTAINS[c] "")"},
      {R"({"min_severity":"debug","sources":"x\"y","keyword":"a\\\"b %@"})",
       R"((messageType == fault OR messageType == error OR messageType == default OR )"
       R"(messageType == info OR messageType == debug) AND (subsystem IN {"x\"y"} OR )"
       R"(process IN {"x\"y"}) AND composedMessage CONTAINS[c] "a\\\"b %@")"},
  };
  for (const auto& [params, text] : cases) {
    SCOPED_TRACE(params);
    EXPECT_EQ(events::predicate_text(query(params)), text);
  }
  auto refused = tasks::EventsListParams::read(parse(R"({"min_severity":"default"})"));
  ASSERT_TRUE(refused);
  EXPECT_FALSE(std::move(*refused).into_query());
}

TEST_F(Events, SelectionLimitsAndUntil) {
  const auto base = at("2024-05-01T10:00:00Z");
  std::vector<ul::Entry> log{
      entry(base, 1, "debug line", "sshd"),
      entry(base + 1s, 2, "info line", std::nullopt, "cron"),
      entry(base + 2s, 3, "Default LINE", "kernel"),
      entry(base + 3s, 4, "error line", "sshd"),
      entry(base + 4s, 5, "fault line", std::nullopt, "sshd"),
      entry(base + 5s, 0, "no level"),
  };
  ul::Entry undated;
  undated.message = "undated";
  log.push_back(undated);
  for (int i = 0; i < 600; ++i)
    log.push_back(entry(base + 10s + std::chrono::milliseconds(i), 4, "bulk"));
  use(log);
  const std::string since = R"("since":"2024-05-01T10:00:00Z")";
  EXPECT_EQ(messages(query("{" + since + R"(,"limit":3})")),
            (std::vector<std::string>{"Default LINE", "error line", "fault line"}));
  EXPECT_EQ(messages(query("{" + since + R"(,"limit":4,"min_severity":"crit"})")),
            (std::vector<std::string>{"fault line"}));
  EXPECT_EQ(messages(query("{" + since + R"(,"min_severity":"all","sources":"sshd"})")),
            (std::vector<std::string>{"debug line", "error line", "fault line"}));
  EXPECT_EQ(messages(query("{" + since + R"(,"min_severity":"all","keyword":"line","limit":9})")),
            (std::vector<std::string>{"debug line", "info line", "Default LINE", "error line",
                                      "fault line"}));
  // An entry exactly at until is returned, one a nanosecond later is not.
  EXPECT_EQ(
      messages(query("{" + since + R"(,"min_severity":"all","until":"2024-05-01T10:00:01Z"})")),
      (std::vector<std::string>{"debug line", "info line"}));
  EXPECT_EQ(messages(query("{" + since +
                           R"(,"min_severity":"all","until":"2024-05-01T10:00:00.999999999Z"})")),
            (std::vector<std::string>{"debug line"}));
  // Bounds beyond the years a nanosecond count holds keep their meaning.
  EXPECT_TRUE(messages(query(R"({"since":"2300-01-01T00:00:00Z","min_severity":"all"})")).empty());
  EXPECT_TRUE(messages(query("{" + since + R"(,"until":"1600-01-01T00:00:00Z"})")).empty());
  EXPECT_EQ(
      messages(
          query(R"({"since":"1600-01-01T00:00:00Z","until":"2300-01-01T00:00:00Z","limit":4})"))
          .size(),
      4u);
  // A limit of 0 reads one record, one above the cap reads 500.
  EXPECT_EQ(messages(query("{" + since + R"(,"limit":0})")).size(), 1u);
  EXPECT_EQ(messages(query("{" + since + R"(,"limit":100000})")).size(), 500u);

  auto all = events::list_blocking(query("{" + since + R"(,"min_severity":"all","limit":6})"));
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 6u);
  EXPECT_EQ((*all)[0].source, "sshd");
  EXPECT_EQ((*all)[1].source, "cron");  // no subsystem: the process
  EXPECT_EQ((*all)[5].source, "unknown");
  EXPECT_EQ((*all)[5].severity, events::Severity::Info);  // level 0
  EXPECT_EQ(text_of(events::write_event_record((*all)[1])),
            R"({"message":"info line","process":"cron","severity":"info","source":"cron",)"
            R"("timestamp":"2024-05-01T10:00:01Z"})");
}

TEST_F(Events, RecordJsonAndMessageCut) {
  events::EventRecord r;
  r.timestamp = at("2024-05-01T10:00:00.25Z");
  r.severity = events::Severity::Critical;
  r.source = "com.example";
  r.category = "net";
  r.event_id = 7;
  r.process = "proc";
  r.pid = 42;
  r.message = "m";
  EXPECT_EQ(
      text_of(events::write_event_record(r)),
      R"({"category":"net","event_id":7,"message":"m","pid":42,"process":"proc",)"
      R"("severity":"critical","source":"com.example","timestamp":"2024-05-01T10:00:00.250Z"})");
  std::string exact;
  for (int i = 0; i < 2048; ++i) exact += "\u00e9";
  EXPECT_EQ(events::truncate_message(exact), exact);
  EXPECT_EQ(events::truncate_message(exact + "xyz"), exact + "\u2026");
}

TEST_F(Events, StoreFailures) {
  use({});
  const std::pair<int, const char*> cases[] = {
      {EACCES,
       R"({"status":"error","error":"permission_denied","message":"OSLogStore.local denied: )"
       R"j(Permission denied (os error 13)"})j"},
      {EPERM,
       R"({"status":"error","error":"permission_denied","message":"OSLogStore.local denied: )"
       R"j(Operation not permitted (os error 1)"})j"},
      {EIO, R"({"status":"error","error":"platform_error","message":"platform API failed: )"
            R"j(OSLogStore.localStoreAndReturnError failed: Input/output error (os error 5)"})j"},
  };
  for (const auto& [err, result] : cases) {
    open_error = err;
    auto r = rt.block_on(tasks::run_query(TaskKind::EventsList, parse("null")));
    ASSERT_FALSE(r);
    EXPECT_EQ(text_of(std::move(r.error()).into_result().to_value()), result);
  }
  open_error = 0;
  auto ok = rt.block_on(tasks::run_query(TaskKind::EventsList, parse("{}")));
  ASSERT_TRUE(ok);
  EXPECT_EQ(text_of(*ok), R"({"events":[]})");
}

TEST_F(Events, JournalStoreOpens) {
  // The machine's own journal (possibly without any journal files).
  events::set_store_opener({});
  auto r = events::list_blocking(query(R"({"min_severity":"any","limit":3})"));
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_LE(r->size(), 3u);
  // A start far in the future finds nothing (it once wrapped round to the
  // past and listed today's entries).
  auto future =
      events::list_blocking(query(R"({"min_severity":"any","since":"2300-01-01T00:00:00Z"})"));
  ASSERT_TRUE(future) << future.error().to_string();
  EXPECT_TRUE(future->empty());
}

// Collects watch items until `n` records (or an error) arrived.
std::vector<events::WatchItem> take(async::Runtime& rt, events::WatchHandle& w, std::size_t n) {
  return rt.block_on([&]() -> async::Task<std::vector<events::WatchItem>> {
    std::vector<events::WatchItem> got;
    while (got.size() < n) {
      auto item = co_await w.items.recv();
      if (!item) break;
      const bool error = std::holds_alternative<pelm_rmm::error::ReportError>(*item);
      got.push_back(std::move(*item));
      if (error) break;
    }
    co_return got;
  }());
}

TEST_F(Events, WatchReplaysFullPollsWithoutLossOrRepeats) {
  events::set_poll_interval(20ms);
  const auto base = at("2024-05-01T10:00:00Z");
  std::vector<ul::Entry> log;
  // 700 entries share one instant: more than a poll's 500.
  for (int i = 0; i < 700; ++i) log.push_back(entry(base, 4, "same " + std::to_string(i)));
  for (int i = 0; i < 5; ++i) log.push_back(entry(base + 1s + std::chrono::seconds(i), 4, "later"));
  use(log);
  const auto ex = rt.executor();
  auto w = events::watch(ex, query(R"({"since":"2024-05-01T10:00:00Z"})"));
  auto got = take(rt, w, 705);
  ASSERT_EQ(got.size(), 705u);
  for (int i = 0; i < 700; ++i) {
    EXPECT_EQ(std::get<events::EventRecord>(got[static_cast<std::size_t>(i)]).message,
              "same " + std::to_string(i));
  }
  EXPECT_EQ(std::get<events::EventRecord>(got[704]).timestamp, base + 5s);
  // Nothing is repeated afterwards.
  const int before = opens.load();
  while (opens.load() < before + 3) std::this_thread::sleep_for(5ms);
  EXPECT_FALSE(w.items.try_recv().has_value());
}

TEST_F(Events, WatchErrorIsTheLastItemAndADroppedReceiverStopsIt) {
  events::set_poll_interval(20ms);
  use({});
  open_error = EACCES;
  const auto ex = rt.executor();
  {
    auto w = events::watch(ex, query("{}"));
    auto got = take(rt, w, 10);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(std::get<pelm_rmm::error::ReportError>(got[0]).to_string(),
              "permission denied: OSLogStore.local denied: Permission denied (os error 13)");
  }
  open_error = 0;
  {
    auto w = events::watch(ex, query("{}"));
    while (opens.load() < 3) std::this_thread::sleep_for(5ms);
  }
  // Once the receiver is gone, the poll job ends: no more opens.
  std::this_thread::sleep_for(200ms);
  const int polls = opens.load();
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(opens.load(), polls);
}

}  // namespace
