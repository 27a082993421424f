#include "pelm-rmm-proto/src/lib/worker_frame.hpp"

#include <gtest/gtest.h>

#include "pelm-base/src/json/parse.hpp"

namespace {

using namespace pelm_rmm_proto;

std::expected<WorkerFrame, json::Error> read(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return read_worker_frame(*v);
}

TEST(WorkerFrameReader, ReadsEachVariant) {
  auto hello =
      read(R"({"protocol_version":1,"task_id":"t1","type":"worker_hello","extra":[1,{}]})");
  ASSERT_TRUE(hello) << hello.error().to_string();
  EXPECT_EQ(hello->get_if<WorkerHello>()->task_id, "t1");
  auto res = read(R"({"type":"rmm_result","task_id":"t1","status":"ok","payload":null})");
  ASSERT_TRUE(res) << res.error().to_string();
  EXPECT_FALSE(res->get_if<RmmResult>()->result.payload);
  auto att = read(R"({"task_id":"t1","x":2,"type":"rmm_stream_attached"})");
  ASSERT_TRUE(att);
  EXPECT_EQ(att->type(), "rmm_stream_attached");
  auto sample = read(
      R"({"type":"rmm_sample","task_id":"t1","sample":{"taken_at":"t","cpu_percent":1,)"
      R"("memory_used_bytes":2,"volumes":[],"uptime_seconds":3,"boot_time":"b","process_count":4}})");
  ASSERT_TRUE(sample);
  EXPECT_EQ(sample->debug_rendering(), "RmmSample { task_id, sample }");
}

TEST(WorkerFrameReader, Refusals) {
  struct Case {
    const char* text;
    const char* message;
  };
  const Case cases[] = {
      {R"({"type":"rmm_task","task_id":"t"})",
       "unknown variant `rmm_task`, expected one of `worker_hello`, `rmm_result`, "
       "`rmm_stream_attached`, `rmm_sample`, `rmm_event`"},
      {R"({"type":"worker_hello","protocol_version":4294967296,"task_id":"t"})",
       "invalid value: integer, expected u32"},
      {R"({"type":"worker_hello","protocol_version":"secret","task_id":"t"})",
       "invalid type: string, expected u32"},
      {R"({"type":"worker_hello","protocol_version":1})", "missing field `task_id`"},
      {R"({"type":"worker_hello","type":"worker_hello","protocol_version":1,"task_id":"t"})",
       "duplicate field `type`"},
      {R"({"task_id":"t"})", "missing field `type`"},
      {R"("worker_hello")", "invalid type: string, expected internally tagged enum WorkerFrame"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto f = read(c.text);
    ASSERT_FALSE(f);
    EXPECT_TRUE(f.error().message.starts_with(c.message)) << f.error().to_string();
    EXPECT_EQ(f.error().to_string().find("secret"), std::string::npos);
  }
}

TEST(ServiceFrameWriter, TypeAndTaskIdLead) {
  TaskSpec spec{TaskKind::ReportSystem, json::Object{{"a", 1}}, std::nullopt};
  ServiceFrame f(RmmTask{"t9", spec});
  auto text = f.serialize();
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, R"({"type":"rmm_task","task_id":"t9","kind":"report.system","params":{"a":1}})");
  EXPECT_EQ(f.debug_rendering(), "RmmTask { task_id, kind, params, context }");
}

}  // namespace
