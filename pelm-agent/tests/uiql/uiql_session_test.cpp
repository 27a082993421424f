// The UIQL channel session over a channel the test plays, with the stand-in
// UIQL worker behind it.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <sstream>

#include "pelm-agent/src/uiql/request.hpp"
#include "pelm-agent/src/uiql/session.hpp"
#include "pelm-agent/src/uiql/worker_process.hpp"
#include "pelm-agent/tests/ax_desktop.hpp"
#include "pelm-agent/tests/uiql/harness.hpp"
#include "pelm-base/src/async/runtime.hpp"
#include "pelm-base/src/json/parse.hpp"

namespace pelm_agent::uiql_test {
namespace {

namespace json = pelm_base::json;

std::string req(std::string_view id, std::string_view query, std::string_view attempt = "att-1") {
  return std::string(R"({"type":"uiql_query","protocol_version":1,"communication_attempt_id":")") +
         std::string(attempt) + R"(","request_id":")" + std::string(id) + R"(","query":)" +
         std::string(query) + "}";
}
std::string find(std::string_view command) {
  return std::string(R"({"op":"find","scope":{"pid":1},"selector":")") + std::string(command) +
         "\"}";
}
std::string click(std::string_view command) {
  return std::string(R"({"op":"click","ref":")") + std::string(command) + "\"}";
}

// "request_id code" of an error reply, "request_id result" of a result.
std::string answer(const std::optional<std::string>& text) {
  if (!text) return "<nothing>";
  auto v = json::parse(*text);
  if (!v || !v->if_object()) return "<bad> " + *text;
  const auto& o = *v->if_object();
  if (o.find("type")->as_string() != "uiql_result") return "<other> " + *text;
  const std::string id(o.find("request_id")->as_string());
  const auto& payload = *o.find("payload")->if_object();
  if (const auto* e = payload.find("error")) {
    return id + " " + std::string(e->if_object()->find("code")->as_string());
  }
  return id + " result";
}

class UiqlSession : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("PELM_UIQL_STANDIN_DIR", dir.path().c_str(), 1);
    record_worker_base_args({"agent"});
    set_worker_executable_for_tests(PELM_UIQL_STANDIN);
    config.communication_attempt_id = "att-1";
    config.agent_instance_id = "inst-1";
    config.granted_capabilities = {"video"};
  }
  void TearDown() override {
    if (handle.valid()) {
      stop.first.raise();
      (void)eventually([&] { return handle.is_finished(); });
    }
    set_worker_executable_for_tests("");
    ::unsetenv("PELM_AX_FIXTURE");
  }

  void start(bool input, uiql::SessionOptions options = {}) {
    config.granted_capabilities =
        input ? std::vector<std::string>{"video", "input"} : std::vector<std::string>{"video"};
    auto pair = FakeChannel::create();
    channel.emplace(std::move(pair.first));
    stop = session::stop_signal();
    handle = rt.spawn(uiql::run_uiql_session(std::move(pair.second), stop.second, config, options));
    ready = channel->next_text();
  }
  std::optional<std::expected<void, std::string>> ended(std::chrono::milliseconds wait = 10s) {
    if (!eventually([&] { return handle.is_finished(); }, wait)) return std::nullopt;
    auto r = handle.try_join();
    if (!r || !*r) return std::nullopt;
    return std::move(**r);
  }
  std::string ask(std::string_view id, std::string_view query) {
    channel->push_text(req(id, query));
    return answer(channel->next_text());
  }
  pid_t last_worker_pid() {
    std::istringstream lines(read_file(dir.file("pids")));
    std::string line, last;
    while (std::getline(lines, line)) last = line;
    return last.empty() ? -1 : static_cast<pid_t>(std::stol(last));
  }

  TempDir dir;
  async::Runtime rt{async::RuntimeOptions::multi_thread(2, "uiql-test")};
  session::AttemptConfig config;
  std::pair<session::StopSender, session::StopReceiver> stop = session::stop_signal();
  std::optional<FakeChannel> channel;
  std::optional<std::string> ready;
  async::JoinHandle<std::expected<void, std::string>> handle;
};

TEST_F(UiqlSession, AnnouncesItsOperationsByTheInputGrant) {
  const std::string screenshot =
      R"("screenshot":{"formats":["png","jpg","jpeg"],"max_chunk_bytes":61440,)"
      R"("max_image_bytes":8388608,"quality":{"default":85,"max":100,"min":1},)"
      R"("sources":["window","desktop_crop"],"version":1})";
  start(true);
  EXPECT_EQ(ready, R"({"actions_executable":true,"agent_instance_id":"inst-1","capabilities":{)"
                   R"("actions":{"key_modifiers":["ctrl","alt","shift","meta"],)"
                   R"("max_text_bytes":4096,"version":1},)" +
                       screenshot +
                       R"(},"communication_attempt_id":"att-1","operations":["context","find",)"
                       R"("get","children","ancestors","screenshot","click","invoke","focus",)"
                       R"("type","set_value","key"],"protocol_version":1,"type":"uiql_ready"})");
  start(false);
  EXPECT_EQ(ready, R"({"actions_executable":false,"agent_instance_id":"inst-1","capabilities":{)" +
                       screenshot +
                       R"(},"communication_attempt_id":"att-1","operations":["context","find",)"
                       R"("get","children","ancestors","screenshot"],"protocol_version":1,)"
                       R"("type":"uiql_ready"})");
}

TEST_F(UiqlSession, AnswersQueriesAndPerRequestRefusalsAndGoesOn) {
  start(false);
  EXPECT_EQ(ask("q1", find("ok")), "q1 result");
  EXPECT_EQ(ask("q2", R"({"op":"poke"})"), "q2 invalid_query");
  EXPECT_EQ(ask("q3", "null"), "q3 invalid_query");
  EXPECT_EQ(ask("q4", R"({"op":"find","bogus":1})"), "q4 invalid_query");
  EXPECT_EQ(ask("q5", click("action")), "q5 permission_denied");
  EXPECT_EQ(ask("q6", find("error:stale_ref")), "q6 stale_ref");
  // The query record in its array form.
  EXPECT_EQ(ask("q7", R"(["find",{"pid":1},"ok"])"), "q7 result");
  channel->push(net::WsEvent::Kind::Ping, "x");
  EXPECT_EQ(ask("q8", find("ok")), "q8 result");
  channel->push(net::WsEvent::Kind::Closed);
  auto r = ended();
  ASSERT_TRUE(r);
  EXPECT_TRUE(*r);
}

TEST_F(UiqlSession, OneQueryAtATimeAndAStopAbandonsTheRunningOne) {
  start(false);
  channel->push_text(req("slow", find("hang")));
  ASSERT_TRUE(eventually([&] { return last_worker_pid() > 0; }));
  EXPECT_EQ(ask("second", find("ok")), "second busy");
  EXPECT_EQ(ask("act", click("action")), "act permission_denied");
  const pid_t pid = last_worker_pid();
  stop.first.raise();
  auto r = ended();
  ASSERT_TRUE(r);
  EXPECT_TRUE(*r);
  EXPECT_TRUE(channel->quiet());
  EXPECT_TRUE(eventually([&] { return ::kill(pid, 0) != 0; }));
}

TEST_F(UiqlSession, ActionIdsAreRememberedOnlyWhenDispatched) {
  uiql::SessionOptions options;
  // Long enough for a worker to start on a loaded machine; the hung query
  // below ends at this limit.
  options.client.timeout = 3s;
  start(true, options);
  EXPECT_EQ(ask("a1", click("action")), "a1 result");
  EXPECT_EQ(ask("a1", click("action")), "a1 duplicate_request");
  // A query may reuse any id.
  EXPECT_EQ(ask("a1", find("ok")), "a1 result");
  // A failed action stays remembered.
  EXPECT_EQ(ask("a2", click("exit")), "a2 action_outcome_unknown");
  EXPECT_EQ(ask("a2", click("action")), "a2 duplicate_request");
  // An action refused as busy is not remembered.
  channel->push_text(req("slow", find("hang")));
  ASSERT_TRUE(eventually(
      [&] { return read_file(dir.file("requests")).find("hang") != std::string::npos; }));
  EXPECT_EQ(ask("b1", click("action")), "b1 busy");
  EXPECT_EQ(answer(channel->next_text()), "slow timeout");
  EXPECT_EQ(ask("b1", click("action")), "b1 result");
}

TEST_F(UiqlSession, NewActionIdsStopAtTheLimit) {
  start(true);
  // Two remembered already; 4094 more fill the set.
  EXPECT_EQ(ask("first", click("action")), "first result");
  EXPECT_EQ(ask("second", click("action")), "second result");
  for (int i = 0; i < 4094; ++i) {
    const std::string id = "n" + std::to_string(i);
    channel->push_text(req(id, click("action")));
    ASSERT_EQ(answer(channel->next_text()), id + " result");
  }
  EXPECT_EQ(ask("one-more", click("action")), "one-more request_limit");
  EXPECT_EQ(ask("first", click("action")), "first duplicate_request");
  EXPECT_EQ(ask("query", find("ok")), "query result");
}

TEST_F(UiqlSession, FramingFailuresEndTheSessionWithoutAnAnswer) {
  const std::string base = req("q", find("ok"));
  const std::string padded = base + std::string(uiql::kMaxRequestBytes - base.size(), ' ');
  const std::string id80(80, 'i');
  struct Case {
    std::string text;
    bool binary;
    std::optional<std::string> code;  // none: the request is answered
  } cases[] = {
      {padded, false, std::nullopt},
      {padded + " ", false, "uiql_request_too_large"},
      {"{}", true, "uiql_expected_json"},
      {req(id80, find("ok")), false, std::nullopt},
      {req(id80 + "i", find("ok")), false, "invalid_uiql_request"},
      {req("", find("ok")), false, "invalid_uiql_request"},
      {req("q", find("ok"), "att-2"), false, "invalid_uiql_request"},
      {R"({"type":"uiql_query","protocol_version":2,"communication_attempt_id":"att-1",)"
       R"("request_id":"q","query":{"op":"context"}})",
       false, "invalid_uiql_request"},
      {R"({"type":"uiql_query ","protocol_version":1,"communication_attempt_id":"att-1",)"
       R"("request_id":"q","query":{"op":"context"}})",
       false, "invalid_uiql_request"},
      {R"({"type":"uiql_query","protocol_version":1,"communication_attempt_id":"att-1",)"
       R"("request_id":"q","query":{"op":"context"},"extra":1})",
       false, "invalid_uiql_request"},
      {R"({"type":"uiql_query","protocol_version":1,"communication_attempt_id":"att-1",)"
       R"("request_id":"q"})",
       false, "invalid_uiql_request"},
      {R"(["uiql_query",1,"att-1","q",{"op":"find","scope":{"pid":1},"selector":"ok"}])", false,
       std::nullopt},
      {"[", false, "invalid_uiql_request"},
  };
  for (const auto& c : cases) {
    start(false);
    channel->push(c.binary ? net::WsEvent::Kind::Binary : net::WsEvent::Kind::Text, c.text);
    if (c.code) {
      auto r = ended();
      ASSERT_TRUE(r) << c.text;
      EXPECT_EQ(*r, std::unexpected(*c.code)) << c.text;
      EXPECT_TRUE(channel->quiet(50ms)) << c.text;
    } else {
      EXPECT_TRUE(answer(channel->next_text()).ends_with(" result")) << c.text;
      stop.first.raise();
      ASSERT_TRUE(ended());
    }
  }
}

TEST_F(UiqlSession, StreamsAScreenshotAndAnswersOthersMeanwhile) {
  start(false);
  channel->push_text(req("shot", find("image:61441")));
  auto begin = channel->next(10s, false);
  ASSERT_TRUE(begin);
  EXPECT_TRUE(begin->data.find(R"("type":"uiql_image_begin")") != std::string::npos);
  // While the begin message waits to be written, another request is refused.
  EXPECT_EQ(ask("other", find("ok")), "other busy");
  channel->ack_last();
  std::vector<std::size_t> sizes;
  for (int i = 0; i < 2; ++i) {
    auto chunk = channel->next();
    ASSERT_TRUE(chunk && chunk->binary);
    EXPECT_EQ(static_cast<unsigned char>(chunk->data[24]), i);
    sizes.push_back(chunk->data.size() - 32);
  }
  EXPECT_EQ(sizes, (std::vector<std::size_t>{61440, 1}));
  auto final_result = channel->next();
  ASSERT_TRUE(final_result && final_result->flushed);
  EXPECT_EQ(answer(final_result->data), "shot result");
  // Idle again once the session has taken the transfer's end (a request
  // that overtakes it is still refused as busy).
  EXPECT_TRUE(eventually([&] { return ask("after", find("ok")) == "after result"; }));
}

TEST_F(UiqlSession, AStalledImageTransferEndsTheSession) {
  uiql::SessionOptions options;
  options.image.deadline = 300ms;
  start(false, options);
  channel->push_text(req("shot", find("image:100")));
  ASSERT_TRUE(channel->next(10s, false));
  auto r = ended();
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, std::unexpected(std::string("uiql_image_timeout")));
}

TEST_F(UiqlSession, TheEndOfTheStreamEndsWithoutError) {
  start(false);
  channel->end();
  auto r = ended();
  ASSERT_TRUE(r);
  EXPECT_TRUE(*r);
}

#ifdef PELM_ZEDEVIV_BINARY
// The agent's own UIQL worker behind the session, over the accessibility
// stand-in's desktop: a query finds the button, an action presses it.
TEST_F(UiqlSession, TheAgentsOwnWorkerAnswersFromThePlatformsTree) {
  {
    std::ofstream out(dir.file("desktop.json"));
    out << testing_support::kAxDesktop;
  }
  ::setenv("PELM_AX_FIXTURE", dir.file("desktop.json").c_str(), 1);
  set_worker_executable_for_tests(PELM_ZEDEVIV_BINARY);
  start(true);
  channel->push_text(
      req("q1", R"({"op":"find","scope":{"pid":42},"selector":"button","fields":["name"]})"));
  const auto found = channel->next_text();
  ASSERT_TRUE(found);
  EXPECT_EQ(answer(found), "q1 result") << *found;
  auto v = json::parse(*found);
  ASSERT_TRUE(v);
  const auto& result = *v->if_object()->find("payload")->if_object()->find("result")->if_object();
  const auto& items = *result.find("items")->if_array();
  ASSERT_EQ(items.size(), 1u) << *found;
  EXPECT_EQ(items[0].if_object()->find("name")->as_string(), "Save");
  const std::string ref(items[0].if_object()->find("ref")->as_string());

  channel->push_text(req("a1", click(ref)));
  const auto pressed = channel->next_text();
  ASSERT_TRUE(pressed);
  EXPECT_EQ(answer(pressed), "a1 result") << *pressed;
  EXPECT_NE(pressed->find(R"("completed":true)"), std::string::npos) << *pressed;
}
#endif

TEST(UiqlRequest, ReadsTheEnvelopeStrictlyAndKeepsTheQueryValue) {
  auto r = uiql::read_request(
      R"( {"request_id":"r","query":null,"type":"t","protocol_version":4,"communication_attempt_id":"c"} )");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->type, "t");
  EXPECT_EQ(r->protocol_version, 4u);
  EXPECT_TRUE(r->query.is_null());
  const char* bad[] = {
      R"({"type":"t","protocol_version":1,"communication_attempt_id":"c","request_id":"r"})",
      R"({"type":"t","type":"t","protocol_version":1,"communication_attempt_id":"c",)"
      R"("request_id":"r","query":1})",
      R"({"type":"t","protocol_version":-1,"communication_attempt_id":"c","request_id":"r",)"
      R"("query":1})",
      R"({"type":null,"protocol_version":1,"communication_attempt_id":"c","request_id":"r",)"
      R"("query":1})",
      R"(["t",1,"c","r",1,2])",
      R"({"type":"t","protocol_version":1,"communication_attempt_id":"c","request_id":"r",)"
      R"("query":1} {})",
  };
  for (const char* text : bad) EXPECT_FALSE(uiql::read_request(text)) << text;
}

}  // namespace
}  // namespace pelm_agent::uiql_test
