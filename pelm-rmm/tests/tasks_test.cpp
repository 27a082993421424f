// The task executor: parameter records of the actions and the event list,
// the kinds this build lacks, the process list from /proc, and how task
// errors become results.
#include <gtest/gtest.h>

#include <unistd.h>
#include <type_traits>

#include "pelm-base/src/async/runtime.hpp"
#include "pelm-rmm/src/reports/support.hpp"
#include "pelm-rmm/src/tasks/tasks.hpp"
#include "pelm-rmm/tests/support.hpp"

namespace {

namespace async = pelm_base::async;
namespace json = pelm_base::json;
namespace tasks = pelm_rmm::tasks;
namespace error = pelm_rmm::error;
using pelm_rmm_proto::TaskKind;
using rmm_test::parse;
using rmm_test::text_of;

class Executor : public ::testing::Test {
 protected:
  std::string run(TaskKind kind, std::string_view params) {
    const json::Value p = parse(params);
    auto r = rt.block_on(tasks::run_query(kind, p));
    auto result =
        r ? pelm_rmm_proto::TaskResult::ok(std::move(*r)) : std::move(r.error()).into_result();
    return text_of(result.to_value());
  }
  async::Runtime rt{async::RuntimeOptions::multi_thread(2, "tasks-test")};
};

TEST_F(Executor, KillProcessParameters) {
  const std::pair<const char*, const char*> cases[] = {
      {"null", R"("error":"invalid_params","message":"action.kill_process requires pid")"},
      {"{}", R"("error":"invalid_params","message":"action.kill_process requires pid")"},
      {R"({"pid":null})",
       R"("error":"invalid_params","message":"action.kill_process requires pid")"},
      {R"({"pid":"12"})",
       R"("error":"invalid_params","message":"invalid type: string \"12\", expected u32")"},
      {R"({"pid":12,"signal":9})",
       R"("error":"invalid_params","message":"unknown field `signal`, expected `pid` or `force`")"},
      {R"({"pid":0})",
       R"("error":"invalid_params","message":"pid 0 is not a process id that can be signalled")"},
      {R"({"pid":4294967295})",
       R"("error":"invalid_params","message":"pid 4294967295 is not a process id that can be signalled")"},
      {R"({"pid":12,"force":1})",
       R"("error":"invalid_params","message":"invalid type: integer `1`, expected a boolean")"},
      // A null force is false: the parameters are readable.
      {R"({"pid":4194305,"force":null})",
       R"("error":"platform_error","message":"platform API failed: no such process: 4194305")"},
      {"[]", R"("error":"invalid_params","message":"invalid length 0, expected struct )"
             R"(KillProcessParams with 2 elements")"},
      {R"([12,true,1])",
       R"("error":"invalid_params","message":"invalid length 3, expected fewer elements in array")"},
      // Readable parameters reach the action: here a pid that names no
      // process (beyond the kernel's pid limit).
      {R"([4194305,true])",
       R"("error":"platform_error","message":"platform API failed: no such process: 4194305")"},
      {R"({"pid":4194305,"pid":4194306})",
       R"("error":"platform_error","message":"platform API failed: no such process: 4194306")"},
  };
  for (const auto& [params, result] : cases) {
    SCOPED_TRACE(params);
    const std::string p = text_of(pelm_rmm_proto::canonical_json(parse(params)));
    EXPECT_EQ(run(TaskKind::ActionKillProcess,
                  params == std::string_view(R"({"pid":4194305,"pid":4194306})") ? p : params),
              std::string(R"({"status":"error",)") + result + "}");
  }
}

TEST_F(Executor, EventListParametersAndQuery) {
  auto read = [](std::string_view params) {
    auto p = tasks::EventsListParams::read(parse(params));
    if (!p)
      return std::expected<pelm_rmm::events::EventQuery, tasks::TaskError>(
          std::unexpected(std::move(p.error())));
    return std::move(*p).into_query();
  };
  using pelm_rmm::events::Severity;
  auto q = read("null");
  ASSERT_TRUE(q);
  EXPECT_EQ(q->min_level, Severity::Warning);
  EXPECT_EQ(q->limit, 50u);
  EXPECT_TRUE(q->sources.empty());
  EXPECT_EQ(read(R"({"min_severity":"Warning"})")->min_level, Severity::Warning);
  EXPECT_EQ(read(R"({"min_severity":"crit"})")->min_level, Severity::Critical);
  EXPECT_FALSE(read(R"({"min_severity":"all"})")->min_level);
  auto any = read(R"({"min_severity":"ANY"})");
  ASSERT_FALSE(any);
  EXPECT_EQ(text_of(std::move(any.error()).into_result().to_value()),
            R"({"status":"error","error":"invalid_params","message":"unknown severity: ANY"})");
  EXPECT_EQ(read(R"({"sources":" kernel , ,launchd ,"})")->sources,
            (std::vector<std::string>{"kernel", "launchd"}));
  EXPECT_EQ(read(R"({"sources":[" kernel",""]})")->sources,
            (std::vector<std::string>{" kernel", ""}));
  auto five = read(R"({"sources":5})");
  ASSERT_FALSE(five);
  EXPECT_EQ(text_of(std::move(five.error()).into_result().to_value()),
            R"({"status":"error","error":"invalid_params","message":)"
            R"("data did not match any variant of untagged enum Sources"})");
  EXPECT_FALSE(read(R"({"limit":-1})"));
  EXPECT_EQ(read(R"({"limit":7})")->limit, 7u);
  auto since = read(R"({"since":"2024-05-01T10:00:00+02:00","until":"2024-05-01T09:00:00.5Z"})");
  ASSERT_TRUE(since);
  EXPECT_EQ(*since->since, tasks::parse_rfc3339("2024-05-01T08:00:00Z"));
  EXPECT_EQ(*since->until - *since->since, std::chrono::milliseconds(3600500));
  EXPECT_FALSE(read(R"({"since":"yesterday"})"));
  // Beyond the nanosecond count's years: as far as it goes, never wrapped.
  using pelm_rmm::events::UtcTime;
  EXPECT_EQ(*read(R"({"since":"2300-01-01T00:00:00Z"})")->since, UtcTime::max());
  EXPECT_EQ(*read(R"({"until":"9999-12-31T23:59:59.999999999-23:59"})")->until, UtcTime::max());
  EXPECT_EQ(*read(R"({"since":"1600-01-01T00:00:00Z"})")->since, UtcTime::min());
  EXPECT_EQ(*read(R"({"until":"0000-01-01T00:00:00+23:59"})")->until, UtcTime::min());
  EXPECT_EQ(read(R"({"since":"2262-04-11T23:47:16.854775807Z"})")->since->time_since_epoch(),
            std::chrono::nanoseconds(INT64_MAX));
  EXPECT_EQ(read(R"({"since":"1970-01-01T01:00:00+01:00"})")->since->time_since_epoch().count(), 0);
  // The array form has all six members.
  for (const char* shortened :
       {"[]", R"(["2024-05-01T10:00:00Z"])", "[null,null,null,null,null]"}) {
    auto r = read(shortened);
    ASSERT_FALSE(r) << shortened;
    EXPECT_EQ(std::move(r.error()).into_result().message,
              "invalid length " + std::to_string(parse(shortened).if_array()->size()) +
                  ", expected struct EventsListParams with 6 elements");
  }
  EXPECT_EQ(read(R"([null,null,"any",null,null,9])")->limit, 9u);
  EXPECT_FALSE(read(R"({"until":"2024-02-30T00:00:00Z"})"));
  EXPECT_EQ(run(TaskKind::EventsList, R"({"min_severity":"loud"})"),
            R"({"status":"error","error":"invalid_params","message":"unknown severity: loud"})");
}

TEST_F(Executor, KindsWithoutTheirFacilityAnswerUnsupported) {
  for (TaskKind k : {TaskKind::ReportFirewall}) {
    SCOPED_TRACE(pelm_rmm_proto::to_string(k));
    EXPECT_EQ(run(k, R"({"ignored":true})"),
              R"({"status":"error","error":"unsupported_platform"})");
  }
}

TEST_F(Executor, ProcessListFromProc) {
  const std::string text = run(TaskKind::PmonList, R"({"filter":")" + std::to_string(::getpid()) +
                                                       R"(","command_line":true})");
  auto v = parse(text);
  ASSERT_EQ(v.if_object()->find("status")->as_string(), "ok") << text;
  const auto& payload = *v.if_object()->find("payload")->if_object();
  EXPECT_EQ(
      payload.find("sample_window_ms")->if_u64() ? *payload.find("sample_window_ms")->if_u64() : 0,
      200u);
  EXPECT_GE(*payload.find("total")->if_u64(), 1u);
  bool self = false;
  for (const auto& p : *payload.find("processes")->if_array()) {
    if (*p.if_object()->find("pid")->if_u64() == static_cast<std::uint64_t>(::getpid())) {
      self = true;
      EXPECT_NE(p.if_object()->find("command_line"), nullptr);
      EXPECT_EQ(p.if_object()->find("state")->as_string().empty(), false);
    }
  }
  EXPECT_TRUE(self) << text.substr(0, 400);
  EXPECT_TRUE(text.find(R"("payload":{"logical_cpu_count":)") != std::string::npos)
      << text.substr(0, 200);
  EXPECT_EQ(run(TaskKind::PmonList, R"({"sort":"CPU"})"),
            R"({"status":"error","error":"invalid_params","message":"unknown variant `CPU`, )"
            R"(expected one of `cpu`, `mem`, `name`"})");
}

// An action's failure is a type of its own, with the report's cases and
// texts.
static_assert(!std::is_convertible_v<error::ActionError, error::ReportError> &&
              !std::is_convertible_v<error::ReportError, error::ActionError>);

TEST(TaskErrors, IntoResult) {
  using tasks::TaskError;
  const std::pair<TaskError, const char*> cases[] = {
      {TaskError::report(error::ReportError::permission_denied("no TCC")),
       R"({"status":"error","error":"permission_denied","message":"no TCC"})"},
      {TaskError::action(error::ActionError::platform("no such process: 7")),
       R"({"status":"error","error":"platform_error","message":"platform API failed: no such process: 7"})"},
      {TaskError::report(error::ReportError::join("task 3 was cancelled")),
       R"({"status":"error","error":"platform_error","message":"task join failed: task 3 was cancelled"})"},
      {TaskError::report(error::ReportError::unsupported()),
       R"({"status":"error","error":"unsupported_platform"})"},
      {TaskError::action(error::ActionError::permission_denied("LockSession(3): no")),
       R"({"status":"error","error":"permission_denied","message":"LockSession(3): no"})"},
      {TaskError::action(error::ActionError::unsupported()),
       R"({"status":"error","error":"unsupported_platform"})"},
      {TaskError::action(error::ActionError::join("task 4 was cancelled")),
       R"({"status":"error","error":"platform_error","message":"task join failed: task 4 was cancelled"})"},
      {TaskError::from(json::Error{"trailing characters", "", 1, 4}),
       R"({"status":"error","error":"invalid_params","message":"trailing characters at line 1 column 4"})"},
  };
  for (const auto& [e, text] : cases) {
    TaskError copy = e;
    EXPECT_EQ(text_of(std::move(copy).into_result().to_value()), text);
  }
}

}  // namespace
