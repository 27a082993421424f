// The worker link's records and frames: golden texts both ways, the
// reader's refusals and their messages, and the typed frame I/O.
#include <gtest/gtest.h>

#include <string>

#include "pelm-base/src/async/runtime.hpp"
#include "pelm-base/src/json/parse.hpp"
#include "pelm-base/src/json/write.hpp"
#include "pelm-rmm-proto/src/framing/frames.hpp"
#include "pelm-rmm-proto/src/framing/local_stream.hpp"
#include "pelm-rmm-proto/src/lib/task.hpp"
#include "pelm-rmm-proto/src/lib/telemetry.hpp"
#include "pelm-rmm-proto/src/lib/worker_frame.hpp"

namespace {

using namespace pelm_rmm_proto;
namespace async = pelm_base::async;
namespace framing = pelm_rmm_proto::framing;

json::Value parse(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? std::move(*v) : json::Value();
}

std::string text_of(const json::Value& v) {
  auto t = json::write(v);
  EXPECT_TRUE(t);
  return t ? *t : std::string();
}

const char* kAllKinds =
    "`report.system`, `report.battery`, `report.devices`, `report.firewall`, `report.memory`, "
    "`report.network`, `report.printer`, `report.processor`, `report.storage`, `report.video`, "
    "`report.all`, `swi.applications`, `swi.services`, `pmon.list`, `events.list`, "
    "`action.sleep`, `action.kill_process`, `action.empty_trash`, `action.restart`, "
    "`action.shutdown`, `action.restart_prompt`, `action.shutdown_prompt`, `action.logout`, "
    "`action.lock_screen`, `shell.exec`, `pmon.watch`, `events.watch`, `term`";

TEST(TaskKinds, WireStringsClassesAndReader) {
  ASSERT_EQ(all_task_kinds().size(), 28u);
  std::size_t streams = 0;
  for (TaskKind k : all_task_kinds()) {
    EXPECT_EQ(task_kind_from_wire(to_string(k)), k);
    streams += is_stream_kind(k) ? 1 : 0;
  }
  EXPECT_EQ(streams, 3u);
  EXPECT_TRUE(is_stream_kind(TaskKind::Term));
  EXPECT_FALSE(is_stream_kind(TaskKind::ShellExec));
  for (const char* bad : {"Report.system", "report.system ", "system_report"}) {
    SCOPED_TRACE(bad);
    TaskKind k{};
    auto r = read_value(json::Value(bad), k);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message,
              std::string("unknown variant `") + bad + "`, expected one of " + kAllKinds);
  }
  TaskKind k{};
  auto r = read_value(json::Value(0), k);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message.starts_with("invalid type: integer `0`")) << r.error().message;
}

TEST(Contexts, ReadAndWrite) {
  struct Case {
    const char* in;
    const char* out;  // nullptr: no context
  };
  const Case cases[] = {
      {R"(null)", nullptr},
      {R"({"type":"session"})", R"({"type":"session"})"},
      {R"({"session_id":"s","type":"root"})", R"({"type":"root"})"},
      {R"({"type":"session","session_id":null,"session_generation":"7","x":1})",
       R"({"type":"session","session_generation":"7"})"},
      {R"({"session_generation":"g","session_id":"42","type":"session"})",
       R"({"type":"session","session_id":"42","session_generation":"g"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto ctx = read_context(parse(c.in));
    ASSERT_TRUE(ctx) << ctx.error().to_string();
    if (c.out == nullptr) {
      EXPECT_FALSE(*ctx);
    } else {
      ASSERT_TRUE(*ctx);
      EXPECT_EQ(text_of((*ctx)->to_value()), c.out);
    }
  }
  const std::pair<const char*, const char*> refusals[] = {
      {R"({"type":"session","session_generation":7})", "invalid type: integer `7`"},
      {R"({"session_id":"a"})", "missing field `type`"},
      {R"({"type":"root","type":"root"})", "duplicate field `type`"},
      {R"({"type":"user"})", "unknown variant `user`, expected `root` or `session`"},
      {R"({"type":"session","session_id":"a","session_id":"b"})", "duplicate field `session_id`"},
      {R"("root")", "invalid type: string \"root\""},
  };
  for (const auto& [in, msg] : refusals) {
    SCOPED_TRACE(in);
    auto ctx = read_context(parse(in));
    ASSERT_FALSE(ctx);
    EXPECT_TRUE(ctx.error().message.starts_with(msg)) << ctx.error().message;
  }
}

TEST(TaskResults, ReadAndWrite) {
  auto ok = read_task_result(parse(R"({"status":"ok"})"));
  ASSERT_TRUE(ok);
  EXPECT_TRUE(ok->is_ok());
  EXPECT_FALSE(ok->payload);
  EXPECT_EQ(text_of(ok->to_value()), R"({"status":"ok"})");

  auto sorted = read_task_result(parse(R"({"payload":{"b":1,"a":{"d":1,"c":[{"z":0,"y":1}]}},)"
                                       R"("status":"ok","extra":true})"));
  ASSERT_TRUE(sorted);
  EXPECT_EQ(text_of(sorted->to_value()),
            R"({"status":"ok","payload":{"a":{"c":[{"y":1,"z":0}],"d":1},"b":1}})");

  auto failed = TaskResult::failed("unsupported_platform");
  EXPECT_EQ(text_of(failed.to_value()), R"({"status":"error","error":"unsupported_platform"})");
  EXPECT_EQ(text_of(TaskResult::failed("x", "y").to_value()),
            R"({"status":"error","error":"x","message":"y"})");

  auto bad = read_task_result(parse(R"({"status":"failed"})"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "unknown variant `failed`, expected `ok` or `error`");
  auto missing = read_task_result(parse(R"({"error":"x"})"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "missing field `status`");
}

TEST(CanonicalJson, SortsByNameAndKeepsTheLastOfARepeatedName) {
  EXPECT_EQ(text_of(canonical_json(parse(R"({"pid":12,"b":[{"y":1,"x":2}],"pid":13})"))),
            R"({"b":[{"x":2,"y":1}],"pid":13})");
  EXPECT_EQ(text_of(canonical_json(parse(R"([3,"a",null])"))), R"([3,"a",null])");
}

// Frames read from their text and written back: the writer's text.
TEST(Frames, GoldenRoundTrips) {
  struct Case {
    bool worker;
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {true, R"({"protocol_version":1,"task_id":"t","type":"worker_hello"})",
       R"({"type":"worker_hello","protocol_version":1,"task_id":"t"})"},
      {true, R"({"type":"rmm_result","task_id":"t","status":"ok","payload":null})",
       R"({"type":"rmm_result","task_id":"t","status":"ok"})"},
      {true,
       R"({"message":"m","error":"invalid_params","status":"error","task_id":"t","type":"rmm_result"})",
       R"({"type":"rmm_result","task_id":"t","status":"error","error":"invalid_params","message":"m"})"},
      {true, R"({"task_id":"t","x":[1],"type":"rmm_stream_attached"})",
       R"({"type":"rmm_stream_attached","task_id":"t"})"},
      {true,
       R"({"type":"rmm_sample","task_id":"t","sample":{"process_count":4,"boot_time":"b",)"
       R"("uptime_seconds":3,"volumes":[{"total_bytes":9,"used_bytes":8,"fs":"ext4","mount":"/"}],)"
       R"("memory_used_bytes":2,"cpu_percent":12.5,"taken_at":"a","more":1}})",
       R"({"type":"rmm_sample","task_id":"t","sample":{"taken_at":"a","cpu_percent":12.5,)"
       R"("memory_used_bytes":2,"volumes":[{"mount":"/","fs":"ext4","used_bytes":8,"total_bytes":9}],)"
       R"("uptime_seconds":3,"boot_time":"b","process_count":4}})"},
      {true,
       R"({"type":"rmm_event","task_id":"t","event":{"evidence":null,"taken_at":"a","type":"process_cpu"}})",
       R"({"type":"rmm_event","task_id":"t","event":{"type":"process_cpu","taken_at":"a","evidence":null}})"},
      {false, R"({"kind":"report.system","task_id":"t","type":"rmm_task"})",
       R"({"type":"rmm_task","task_id":"t","kind":"report.system"})"},
      {false,
       R"({"type":"rmm_task","task_id":"t","kind":"shell.exec","params":null,"context":null})",
       R"({"type":"rmm_task","task_id":"t","kind":"shell.exec"})"},
      {false,
       R"({"type":"rmm_task","task_id":"t","kind":"shell.exec","params":{"timeout":5,"command":"id"},)"
       R"("context":{"type":"session","session_id":"1"}})",
       R"({"type":"rmm_task","task_id":"t","kind":"shell.exec","params":{"command":"id","timeout":5},)"
       R"("context":{"type":"session","session_id":"1"}})"},
      {false,
       R"({"type":"rmm_stream_task","ticket":"k","task_id":"t","kind":"term","stream_id":"s",)"
       R"("backend_url":"wss://h/v1/ws/channel","communication_channel_id":"c"})",
       R"({"type":"rmm_stream_task","task_id":"t","kind":"term","stream_id":"s",)"
       R"("backend_url":"wss://h/v1/ws/channel","communication_channel_id":"c","ticket":"k",)"
       R"("allow_insecure_ws":false})"},
      {false, R"({"type":"rmm_telemetry_task","task_id":"t","interval_ms":30000})",
       R"({"type":"rmm_telemetry_task","task_id":"t","interval_ms":30000,"detectors":{"process_cpu":)"
       R"({"enabled":true,"core_fraction":0.9,"seconds":60,"cooldown_seconds":600}}})"},
      {false,
       R"({"type":"rmm_telemetry_task","task_id":"t","interval_ms":5,"detectors":{"process_cpu":)"
       R"({"seconds":2,"enabled":false}}})",
       R"({"type":"rmm_telemetry_task","task_id":"t","interval_ms":5,"detectors":{"process_cpu":)"
       R"({"enabled":false,"core_fraction":0.9,"seconds":2,"cooldown_seconds":600}}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    const json::Value body = parse(c.in);
    if (c.worker) {
      auto f = read_worker_frame(body);
      ASSERT_TRUE(f) << f.error().to_string();
      EXPECT_EQ(*f->serialize(), c.out);
      EXPECT_EQ(f->task_id(), "t");
    } else {
      auto f = read_service_frame(body);
      ASSERT_TRUE(f) << f.error().to_string();
      EXPECT_EQ(*f->serialize(), c.out);
      EXPECT_EQ(f->task_id(), "t");
    }
  }
}

TEST(Frames, Refusals) {
  struct Case {
    bool worker;
    const char* in;
    const char* message;
  };
  const Case cases[] = {
      {true, R"({"type":"rmm_task","task_id":"t"})",
       "unknown variant `rmm_task`, expected one of `worker_hello`, `rmm_result`, "
       "`rmm_stream_attached`, `rmm_sample`, `rmm_event`"},
      {false, R"({"type":"worker_hello","protocol_version":1,"task_id":"t"})",
       "unknown variant `worker_hello`, expected one of `rmm_task`, `rmm_stream_task`, "
       "`rmm_telemetry_task`"},
      {true, R"({"type":"worker_hello","protocol_version":4294967296,"task_id":"t"})",
       "invalid value: integer, expected u32"},
      {true, R"({"type":"worker_hello","protocol_version":"1","task_id":"t"})",
       "invalid type: string, expected u32"},
      {true, R"({"type":"worker_hello","protocol_version":1.0,"task_id":"t"})",
       "invalid type: floating point, expected u32"},
      {true, R"({"type":"worker_hello","protocol_version":1})", "missing field `task_id`"},
      {true, R"({"type":"rmm_result","task_id":"t","status":"ok","status":"ok"})",
       "duplicate field `status`"},
      {true, R"({"type":"rmm_sample","task_id":"t","sample":{}})", "missing field `taken_at`"},
      {true,
       R"({"type":"rmm_sample","task_id":"t","sample":{"taken_at":"a","cpu_percent":1,)"
       R"("memory_used_bytes":2,"volumes":[],"uptime_seconds":3,"boot_time":"b",)"
       R"("process_count":4294967296}})",
       "invalid value: integer, expected u32"},
      {false, R"({"type":"rmm_task","task_id":"t","kind":"report.system","kind":"report.all"})",
       "duplicate field `kind`"},
      {false, R"({"type":"rmm_task","task_id":"t"})", "missing field `kind`"},
      {false,
       R"({"type":"rmm_stream_task","task_id":"t","kind":"term","stream_id":"s",)"
       R"("backend_url":"u","communication_channel_id":"c"})",
       "missing field `ticket`"},
      {false, R"({"type":"rmm_telemetry_task","task_id":"t"})", "missing field `interval_ms`"},
      {false, R"({"type":"rmm_telemetry_task","task_id":"t","interval_ms":-1})",
       "invalid value: integer, expected u64"},
      {false,
       R"({"type":"rmm_telemetry_task","task_id":"t","interval_ms":1,"detectors":{"other":{}}})",
       "unknown field `other`, expected `process_cpu`"},
      {false, R"({"type":"rmm_task","task_id":"t","kind":"report.system","context":"root"})",
       "invalid type: string, expected internally tagged enum Context"},
      {true, R"("worker_hello")",
       "invalid type: string, expected internally tagged enum WorkerFrame"},
      {false, R"(7)", "invalid type: integer, expected internally tagged enum ServiceFrame"},
      {false, R"({"task_id":"t"})", "missing field `type`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    const json::Value body = parse(c.in);
    const auto error =
        c.worker ? read_worker_frame(body).error() : read_service_frame(body).error();
    EXPECT_TRUE(error.message.starts_with(c.message)) << error.to_string();
  }
}

TEST(Frames, DebugRenderingsNameMembersOnly) {
  RmmStreamTask s{"t",  TaskSpec{TaskKind::Term, json::Value(), std::nullopt},
                  "s",  "wss://h",
                  "c",  "secret-ticket",
                  false};
  const std::string text = ServiceFrame(s).debug_rendering();
  EXPECT_EQ(text,
            "RmmStreamTask { task_id, kind, params, context, stream_id, backend_url, "
            "communication_channel_id, ticket, allow_insecure_ws }");
  EXPECT_EQ(WorkerFrame(RmmResult{"t", TaskResult::ok(json::Object{})}).debug_rendering(),
            "RmmResult { task_id, result }");
}

TEST(Telemetry, RecordsAndPolicy) {
  TelemetrySample s{"2024-05-01T12:00:07.040Z", 1.5, 10, {}, 20, "2024-05-01T00:00:00.000Z", 7};
  EXPECT_EQ(text_of(to_value(s)),
            R"({"taken_at":"2024-05-01T12:00:07.040Z","cpu_percent":1.5,"memory_used_bytes":10,)"
            R"("volumes":[],"uptime_seconds":20,"boot_time":"2024-05-01T00:00:00.000Z",)"
            R"("process_count":7})");
  TelemetrySample back;
  ASSERT_TRUE(read_value(to_value(s), back));
  EXPECT_EQ(back, s);
  s.cpu_percent = std::numeric_limits<double>::quiet_NaN();
  EXPECT_NE(text_of(to_value(s)).find(R"("cpu_percent":null)"), std::string::npos);
  EXPECT_FALSE(read_value(parse(text_of(to_value(s))), back));

  TelemetrySample arr;
  EXPECT_FALSE(read_value(parse(R"(["a",1,2])"), arr));
  auto max = parse(
      R"({"taken_at":"a","cpu_percent":1,"memory_used_bytes":2,"volumes":[],"uptime_seconds":3,)"
      R"("boot_time":"b","process_count":4294967295})");
  EXPECT_TRUE(read_value(max, arr));

  auto empty = read_telemetry_policy("{}");
  ASSERT_TRUE(empty && *empty);
  EXPECT_EQ(**empty, TelemetryPolicy{});
  EXPECT_FALSE((*empty)->enabled);
  EXPECT_EQ((*empty)->interval_ms, 30000u);
  EXPECT_EQ((*empty)->detectors.process_cpu, (ProcessCpuDetector{true, 0.9, 60, 600}));
  auto none = read_telemetry_policy("null");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  auto extra = read_telemetry_policy(R"({"enabled":true,"other":1})");
  ASSERT_TRUE(extra && *extra);
  EXPECT_TRUE((*extra)->enabled);
  EXPECT_FALSE(read_telemetry_policy(R"({"detectors":{"process_cpu":{},"x":1}})"));
  EXPECT_FALSE(read_telemetry_policy(R"({"enabled":true,"enabled":false})"));
  auto array = read_telemetry_policy(R"([true,1000,[[false]]])");
  ASSERT_TRUE(array && *array);
  EXPECT_EQ((*array)->interval_ms, 1000u);
  EXPECT_FALSE((*array)->detectors.process_cpu.enabled);
  EXPECT_EQ((*array)->detectors.process_cpu.seconds, 60u);
}

// The one policy reader under the two rules for a repeated key: the worker
// link refuses it at every level, the backend's payloads keep its last value;
// everything else reads alike.
TEST(TelemetryRecords, PolicyRepeatedKeysByRule) {
  using json::DuplicateKeys;
  struct Row {
    const char* in;
    const char* refused;   // under DuplicateKeys::refuse
    TelemetryPolicy last;  // under DuplicateKeys::last_wins
  };
  TelemetryPolicy on;
  on.enabled = true;
  TelemetryPolicy slow;
  slow.detectors.process_cpu.seconds = 7;
  TelemetryPolicy cool;
  cool.detectors.process_cpu.cooldown_seconds = 1;
  const Row rows[] = {
      {R"({"enabled":false,"enabled":true})", "duplicate field `enabled`", on},
      {R"({"detectors":{"process_cpu":{"seconds":1}},"detectors":{"process_cpu":{"seconds":7}}})",
       "duplicate field `detectors`", slow},
      {R"({"detectors":{"process_cpu":{"cooldown_seconds":5,"cooldown_seconds":1}}})",
       "duplicate field `cooldown_seconds`", cool},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.in);
    TelemetryPolicy strict;
    auto r = read_policy(parse(row.in), strict, DuplicateKeys::refuse);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message.starts_with(row.refused)) << r.error().message;
    TelemetryPolicy lenient;
    ASSERT_TRUE(read_policy(parse(row.in), lenient, DuplicateKeys::last_wins));
    EXPECT_EQ(lenient, row.last);
  }
  // What the service passes on to the worker reads back equal there.
  TelemetryDetectors d;
  d.process_cpu = ProcessCpuDetector{false, 1.5, 5, 7};
  TelemetryDetectors back;
  ASSERT_TRUE(read_value(parse(text_of(to_value(d))), back));
  EXPECT_EQ(back, d);
  TelemetryPolicy p;
  EXPECT_FALSE(read_policy(parse(R"({"detectors":{"gpu":{}}})"), p, DuplicateKeys::last_wins));
}

// send_frame and the typed readers on a real socket pair.
TEST(FrameIo, SendAndReadTypedFramesAndRefuseOverCap) {
  async::Runtime rt(async::RuntimeOptions::current_thread("records-test"));
  auto run = [&]() -> async::Task<void> {
    const async::Executor ex = co_await async::current_executor;
    auto pair = framing::LocalStream::pair(ex, 0);
    EXPECT_TRUE(pair);
    auto& [a, b] = *pair;
    const WorkerFrame hello(WorkerHello{1, "t"});
    auto sent = co_await framing::send_frame(a, hello, 1048576);
    EXPECT_TRUE(sent);
    auto got = co_await framing::read_worker_frame(b, 65536);
    EXPECT_TRUE(got);
    if (got) {
      EXPECT_EQ(got->get_if<WorkerHello>()->task_id, "t");
    }

    // Over the cap: refused whole, nothing written; the stream stays usable.
    const WorkerFrame big(RmmResult{"t", TaskResult::ok(json::Value(std::string(200, 'x')))});
    auto refused = co_await framing::send_frame(a, big, 64);
    EXPECT_FALSE(refused);
    if (!refused) {
      EXPECT_EQ(refused.error().kind(), framing::FrameError::Kind::too_long);
      EXPECT_EQ(refused.error().length(), big.serialize()->size());
    }
    const ServiceFrame task(RmmTask{"t", TaskSpec{TaskKind::PmonList, json::Value(), {}}});
    auto written = co_await framing::send_frame(b, task, 1048576);
    EXPECT_TRUE(written);
    auto back = co_await framing::read_service_frame(a, 65536);
    EXPECT_TRUE(back);
    if (back) {
      EXPECT_EQ(back->get_if<RmmTask>()->spec.kind, TaskKind::PmonList);
    }

    // A worker frame given to the service-frame reader.
    auto again = co_await framing::send_frame(a, hello, 1048576);
    EXPECT_TRUE(again);
    auto wrong = co_await framing::read_service_frame(b, 65536);
    EXPECT_FALSE(wrong);
    if (!wrong) {
      EXPECT_EQ(wrong.error().kind(), framing::FrameError::Kind::json);
    }
  };
  rt.block_on(run());
}

}  // namespace
