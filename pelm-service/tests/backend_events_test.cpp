// The events socket's envelope and payload records, as the session hands
// them text frames: what is queued, what is only logged, what ends the
// session.
#include <gtest/gtest.h>

#include <string>

#include "pelm-base/src/async/channel.hpp"
#include "pelm-service/src/backend/envelope.hpp"
#include "pelm-service/src/telemetry/policy.hpp"
#include "pelm-service/tests/backend_test_support.hpp"

namespace pelm_service::backend {
namespace {

using backend_test::install_capture;

class EventsTest : public ::testing::Test {
 protected:
  void SetUp() override { log_ = install_capture(); }

  struct Outcome {
    bool ok = true;
    std::string error;
    std::vector<BackendEvent> queued;
  };
  Outcome feed(std::string_view text) {
    auto [tx, rx] = pelm_base::async::channel<BackendEvent>(kInboundQueueCapacity);
    Outcome out;
    auto r = handle_text_with_broker(text, tx);
    if (!r) {
      out.ok = false;
      out.error = r.error().to_string();
    }
    while (auto e = rx.try_recv()) out.queued.push_back(std::move(*e));
    return out;
  }
  // The one event a frame gives, or a failure naming the warnings logged.
  BackendEvent one(std::string_view text) {
    log_->clear();
    auto out = feed(text);
    EXPECT_TRUE(out.ok) << out.error;
    if (out.queued.size() != 1) {
      ADD_FAILURE() << "no event for " << text << "\n" << log_->dump();
      return BackendEvent{BackendEvent::Offline{}};
    }
    return std::move(out.queued[0]);
  }
  std::size_t warnings(std::string_view message) const {
    return log_->count({"WARN pelm_service::backend", message});
  }

  std::shared_ptr<backend_test::LogCapture> log_;
};

TEST_F(EventsTest, EveryEventTypeBecomesItsVariant) {
  struct Case {
    std::string_view text;
    std::string_view variant;
  };
  const Case cases[] = {
      {R"({"type":"service_connection_requested","payload":{"service_connection_id":"c"}})",
       "ConnectionRequested"},
      {R"({"type":"service_connection_retarget_requested","payload":{"service_connection_id":"c"}})",
       "RetargetRequested"},
      {R"({"type":"service_connection_lease","payload":{"service_connection_id":"c",
          "backend_epoch":"e","lease_generation":2,"lease_valid_for_ms":300000}})",
       "ConnectionLease"},
      {R"({"type":"communication_attempt_closed","payload":{"service_connection_id":"c"}})",
       "AttemptClosed"},
      {R"({"type":"service_connection_closed","payload":{"service_connection_id":"c"}})",
       "ConnectionClosed"},
      {R"({"type":"rmm_query","payload":{"query_id":"q","kind":"system_report"}})", "RmmQuery"},
      {R"({"type":"rmm_stream_requested","payload":{"stream_id":"s",
          "communication_channel_id":"ch","ticket":"t","kind":"terminal"}})",
       "RmmStreamRequested"},
      {R"({"type":"service_policy_changed","payload":{}})", "PolicyChanged"},
      {R"({"type":"service_update_available","payload":{"version":"1","url":"u","sha256":"h"}})",
       "UpdateAvailable"},
      {R"({"type":"device_join_requested","payload":{"request_id":"r"}})", "JoinRequested"},
  };
  for (const auto& c : cases) EXPECT_EQ(one(c.text).name(), c.variant) << c.text;
  EXPECT_EQ(warnings(""), 0u) << log_->dump();
}

TEST_F(EventsTest, MalformedAndUnknownFramesAreLoggedAndDropped) {
  struct Case {
    std::string text;
    std::string_view warning;  // the one WARN the frame gives
  };
  const std::string deep_ok = std::string(R"({"type":"rmm_query","payload":{"query_id":"q",)") +
                              R"("kind":"k","params":)" + std::string(125, '[') +
                              std::string(125, ']') + "}}";
  const std::string deep_bad = std::string(R"({"type":"rmm_query","payload":{"query_id":"q",)") +
                               R"("kind":"k","params":)" + std::string(126, '[') +
                               std::string(126, ']') + "}}";
  // deep_ok nests 127 levels (envelope, payload, 125 arrays) and is read.
  EXPECT_EQ(one(deep_ok).name(), "RmmQuery");
  const Case cases[] = {
      {"", "ignoring malformed backend event envelope"},
      {" \t\r\n", "ignoring malformed backend event envelope"},
      {"{\"type\":\"rmm_query\"} x", "ignoring malformed backend event envelope"},
      {R"("rmm_query")", "ignoring malformed backend event envelope"},
      {"42", "ignoring malformed backend event envelope"},
      {"null", "ignoring malformed backend event envelope"},
      {"true", "ignoring malformed backend event envelope"},
      {"[]", "ignoring malformed backend event envelope"},
      {R"(["rmm_query",null,{},1])", "ignoring malformed backend event envelope"},
      {R"({"event_id":"e"})", "ignoring malformed backend event envelope"},
      {R"({"type":7})", "ignoring malformed backend event envelope"},
      {R"({"type":"rmm_query","type":"rmm_query","payload":{"query_id":"q","kind":"k"}})",
       "ignoring malformed backend event envelope"},
      {R"({"type":"rmm_query","event_id":1,"payload":{"query_id":"q","kind":"k"}})",
       "ignoring malformed backend event envelope"},
      {R"({"type":"rmm_query","payload":{},"payload":{}})",
       "ignoring malformed backend event envelope"},
      {deep_bad, "ignoring malformed backend event envelope"},
      {R"({"type":"no_such_event","payload":{"x":)", "ignoring malformed backend event envelope"},
      {R"({"type":"no_such_event","payload":{}})", "ignoring unknown backend event"},
      {R"({"type":"Rmm_query","payload":{"query_id":"q","kind":"k"}})",
       "ignoring unknown backend event"},
      {R"({"type":"rmm_query ","payload":{"query_id":"q","kind":"k"}})",
       "ignoring unknown backend event"},
      {R"({"type":"rmm_query"})", "ignoring malformed backend event payload"},
      {R"({"type":"service_policy_changed"})", "ignoring malformed backend event payload"},
      {R"({"type":"rmm_query","payload":"q"})", "ignoring malformed backend event payload"},
  };
  for (const auto& c : cases) {
    log_->clear();
    auto out = feed(c.text);
    EXPECT_TRUE(out.ok) << c.text << ": " << out.error;
    EXPECT_TRUE(out.queued.empty()) << c.text;
    EXPECT_EQ(warnings(c.warning), 1u) << c.text << "\n" << log_->dump();
    EXPECT_EQ(log_->lines().size(), 1u) << c.text << "\n" << log_->dump();
  }
  log_->clear();
  feed(R"({"type":"rmm_query ","payload":{}})");
  EXPECT_TRUE(log_->has({"ignoring unknown backend event", "message_type=\"rmm_query \""}));
}

TEST_F(EventsTest, ArrayFormExtraKeysAndRepeatedIdsReadAsUsual) {
  auto obj = one(R"({"type":"rmm_query","event_id":null,"version":3,"version":4,
                     "payload":{"query_id":"q","kind":"k","params":{"a":1}}})");
  auto arr = one(R"(["rmm_query",null,{"query_id":"q","kind":"k","params":{"a":1}}])");
  const auto* a = obj.get_if<BackendEvent::RmmQuery>();
  const auto* b = arr.get_if<BackendEvent::RmmQuery>();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->event.query_id, b->event.query_id);
  EXPECT_EQ(a->event.params, b->event.params);
  // The same event id twice is two events.
  auto twice =
      feed(R"({"type":"device_join_requested","event_id":"e1","payload":{"request_id":"r"}})");
  auto again =
      feed(R"({"type":"device_join_requested","event_id":"e1","payload":{"request_id":"r"}})");
  EXPECT_EQ(twice.queued.size() + again.queued.size(), 2u);
}

TEST_F(EventsTest, TheSizeLimitComesFirstAndEndsTheSession) {
  const std::string body = R"({"type":"device_join_requested","payload":{"request_id":"r"}})";
  std::string exact = body + std::string(kMaxEventText - body.size(), ' ');
  ASSERT_EQ(exact.size(), 1048576u);
  EXPECT_EQ(one(exact).name(), "JoinRequested");

  log_->clear();
  auto over = feed(exact + " ");
  EXPECT_FALSE(over.ok);
  EXPECT_EQ(over.error, "message too long: 1048577 > 1048576");
  EXPECT_TRUE(over.queued.empty());
  EXPECT_TRUE(log_->lines().empty()) << log_->dump();
}

TEST_F(EventsTest, AFullOrClosedQueueEndsTheSessionAndLosesTheEvent) {
  auto [tx, rx] = pelm_base::async::channel<BackendEvent>(kInboundQueueCapacity);
  const std::string_view event = R"({"type":"device_join_requested","payload":{"request_id":"r"}})";
  for (std::size_t i = 0; i < kInboundQueueCapacity; ++i) {
    ASSERT_TRUE(handle_text_with_broker(event, tx));
  }
  auto full = handle_text_with_broker(event, tx);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().to_string(), "backend event queue reached its bounded capacity");
  // A frame that queues nothing only warns, even then.
  EXPECT_TRUE(handle_text_with_broker(R"({"type":"nope"})", tx));
  EXPECT_TRUE(handle_text_with_broker("{", tx));
  EXPECT_EQ(rx.size(), kInboundQueueCapacity);

  auto [tx2, rx2] = pelm_base::async::channel<BackendEvent>(kInboundQueueCapacity);
  rx2.close();
  auto closed = handle_text_with_broker(event, tx2);
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().to_string(), "backend event queue is closed");
  auto direct = queue_inbound_event(tx2, BackendEvent{BackendEvent::Online{}});
  ASSERT_FALSE(direct);
  EXPECT_EQ(direct.error().kind(), QueueError::Kind::Closed);
}

// -- payload records ------------------------------------------------------------------

std::string envelope(std::string_view type, std::string_view payload) {
  return std::string(R"({"type":")") + std::string(type) + R"(","payload":)" +
         std::string(payload) + "}";
}

TEST_F(EventsTest, PayloadRecordsTakeTheirDefaultsAndAliases) {
  auto e = one(envelope("service_connection_requested", R"({"service_connection_id":"c"})"));
  const auto& r = e.get_if<BackendEvent::ConnectionRequested>()->request;
  EXPECT_EQ(r.service_connection_id, "c");
  EXPECT_EQ(r.operator_id, "");
  EXPECT_EQ(r.os_session_id, "");
  EXPECT_EQ(r.os_session_generation, "");
  EXPECT_EQ(r.preferred_codec, "av1_custom");
  EXPECT_TRUE(r.requested_capabilities.empty());
  EXPECT_EQ(r.requested_role.as_str(), "rc");
  EXPECT_FALSE(r.quick);

  auto aliased = one(envelope("service_connection_retarget_requested",
                              R"({"service_connection_id":"c","target_session_id":"s1",
                                  "target_session_generation":"g1","quick":{},
                                  "requested_role":"a-b.c_d0123456789abcdefghijklmno"})"));
  const auto& t = aliased.get_if<BackendEvent::RetargetRequested>()->request;
  EXPECT_EQ(t.os_session_id, "s1");
  EXPECT_EQ(t.os_session_generation, "g1");
  ASSERT_TRUE(t.quick);
  EXPECT_EQ(t.quick->operator_name, "");
  EXPECT_EQ(t.requested_role.as_str().size(), 32u);

  auto quick_arr = one(envelope("service_connection_requested",
                                R"(["c","op","s","g","h264",["video"],"rc",["Ann","Acme"]])"));
  const auto& q = quick_arr.get_if<BackendEvent::ConnectionRequested>()->request;
  EXPECT_EQ(q.requested_capabilities, std::vector<std::string>{"video"});
  ASSERT_TRUE(q.quick);
  EXPECT_EQ(q.quick->tenant_name, "Acme");

  auto lease = one(envelope("service_connection_lease", R"(["c","e",1,300000])"));
  EXPECT_EQ(lease.get_if<BackendEvent::ConnectionLease>()->lease.renew_after_ms, 0u);

  auto closed = one(envelope("communication_attempt_closed",
                             R"({"service_connection_id":"c","communication_attempt_id":null})"));
  const auto& c = closed.get_if<BackendEvent::AttemptClosed>()->event;
  EXPECT_FALSE(c.communication_attempt_id);
  EXPECT_EQ(c.reason, "");

  auto query = one(envelope("rmm_query", R"({"query_id":"q","kind":"k","params":null,
                                              "context":null,"origin":null})"));
  const auto& rq = query.get_if<BackendEvent::RmmQuery>()->event;
  EXPECT_TRUE(rq.params.is_null());
  EXPECT_FALSE(rq.context);
  EXPECT_FALSE(rq.origin);
  auto query2 = one(envelope("rmm_query", R"({"query_id":"q","kind":"k","context":{"a":[1]}})"));
  const auto& rq2 = query2.get_if<BackendEvent::RmmQuery>()->event;
  EXPECT_TRUE(rq2.params.is_null());
  ASSERT_TRUE(rq2.context);
  EXPECT_TRUE(rq2.context->is_object());

  auto offer = one(envelope("service_update_available", R"(["2.0","https://u","abc"])"));
  const auto& o = offer.get_if<BackendEvent::UpdateAvailable>()->offer;
  EXPECT_EQ(o.version, "2.0");
  EXPECT_EQ(o.url, "https://u");
  EXPECT_EQ(o.sha256, "abc");

  auto join = one(envelope("device_join_requested",
                           R"({"request_id":"r","tenant_name":"A","tenant_name":"B"})"));
  EXPECT_EQ(join.get_if<BackendEvent::JoinRequested>()->event.tenant_name, "B");

  auto stream = one(envelope("rmm_stream_requested", R"(["s","ch","tk","terminal",{"cols":80}])"));
  const auto& st = stream.get_if<BackendEvent::RmmStreamRequested>()->event;
  EXPECT_EQ(st.ticket.expose(), "tk");
  EXPECT_TRUE(st.params.is_object());
  EXPECT_FALSE(st.context);
}

TEST_F(EventsTest, TelemetryPolicyDefaultsAndItsStrictDetectors) {
  auto empty = one(envelope("service_policy_changed", "{}"));
  EXPECT_FALSE(empty.get_if<BackendEvent::PolicyChanged>()->event.telemetry);
  auto nulled = one(envelope("service_policy_changed", R"({"telemetry":null})"));
  EXPECT_FALSE(nulled.get_if<BackendEvent::PolicyChanged>()->event.telemetry);

  auto defaults = one(envelope("service_policy_changed", R"({"telemetry":{"future":1}})"));
  const auto& p = *defaults.get_if<BackendEvent::PolicyChanged>()->event.telemetry;
  EXPECT_FALSE(p.enabled);
  EXPECT_EQ(p.interval_ms, 30000u);
  EXPECT_TRUE(p.detectors.process_cpu.enabled);
  EXPECT_EQ(p.detectors.process_cpu.core_fraction, 0.9);
  EXPECT_EQ(p.detectors.process_cpu.seconds, 60u);
  EXPECT_EQ(p.detectors.process_cpu.cooldown_seconds, 600u);
  EXPECT_EQ(p, telemetry::TelemetryPolicy{});

  auto set = one(envelope("service_policy_changed",
                          R"({"telemetry":{"enabled":true,"interval_ms":10000,"detectors":
                             {"process_cpu":{"enabled":false,"core_fraction":1,"seconds":5,
                              "cooldown_seconds":7}}}})"));
  const auto& q = *set.get_if<BackendEvent::PolicyChanged>()->event.telemetry;
  EXPECT_TRUE(q.enabled);
  EXPECT_EQ(q.interval_ms, 10000u);
  EXPECT_FALSE(q.detectors.process_cpu.enabled);
  EXPECT_EQ(q.detectors.process_cpu.core_fraction, 1.0);
  EXPECT_EQ(q.detectors.process_cpu.cooldown_seconds, 7u);
}

TEST_F(EventsTest, PayloadsThatBreakTheirRecordAreDroppedWhole) {
  struct Case {
    std::string_view type;
    std::string_view payload;
    std::string_view error_part;  // in the warning's error field
  };
  const Case cases[] = {
      {"service_connection_requested", "{}", "missing field `service_connection_id`"},
      {"service_connection_requested",
       R"({"service_connection_id":"c","os_session_id":"a","target_session_id":"b"})",
       "duplicate field"},
      {"service_connection_requested", R"({"service_connection_id":"c","requested_role":"Rc"})",
       "agent role must be lowercase ASCII and at most 32 bytes"},
      {"service_connection_requested", R"({"service_connection_id":"c","requested_role":""})",
       "agent role must be lowercase ASCII and at most 32 bytes"},
      {"service_connection_requested",
       R"({"service_connection_id":"c","requested_role":"abcdefghijklmnopqrstuvwxyzabcdefg"})",
       "agent role must be lowercase ASCII and at most 32 bytes"},
      {"service_connection_requested", R"({"service_connection_id":"c","requested_role":5})",
       "invalid type"},
      {"service_connection_requested", R"({"service_connection_id":"c","os_session_generation":7})",
       "invalid type"},
      {"service_connection_requested",
       R"({"service_connection_id":"c","requested_capabilities":null})", "invalid type"},
      {"service_connection_requested", R"(["c","o","s","g","codec",[],"rc",null,"extra"])",
       "invalid length"},
      {"service_connection_lease",
       R"({"service_connection_id":"c","backend_epoch":"e","lease_generation":3.0,"lease_valid_for_ms":1})",
       "lease_generation"},
      {"service_connection_lease",
       R"({"service_connection_id":"c","backend_epoch":"e","lease_generation":-1,"lease_valid_for_ms":1})",
       "lease_generation"},
      {"service_connection_lease",
       R"({"service_connection_id":"c","backend_epoch":"e","lease_generation":18446744073709551616,"lease_valid_for_ms":1})",
       "lease_generation"},
      {"communication_attempt_closed", R"({"service_connection_id":"c","reason":null})", "reason"},
      {"service_update_available", R"(["1","u"])", "invalid length"},
      {"service_policy_changed", R"({"telemetry":{"detectors":{"process_cpu":{},"gpu":{}}}})",
       "unknown field `gpu`, expected `process_cpu`"},
      {"service_policy_changed", R"({"telemetry":{"detectors":{"process_cpu":{"extra":1}}}})",
       "unknown field `extra`"},
      {"service_policy_changed", R"({"telemetry":{"detectors":null}})", "invalid type"},
      {"service_policy_changed", R"({"telemetry":{"interval_ms":1.5}})", "interval_ms"},
      {"rmm_stream_requested", R"({"stream_id":"s","communication_channel_id":"c","kind":"k"})",
       "missing field `ticket`"},
      {"device_join_requested", "[]", "invalid length"},
  };
  for (const auto& c : cases) {
    log_->clear();
    auto out = feed(envelope(c.type, c.payload));
    EXPECT_TRUE(out.ok);
    EXPECT_TRUE(out.queued.empty()) << c.payload;
    EXPECT_TRUE(log_->has({"WARN pelm_service::backend ignoring malformed backend event payload",
                           std::string("message_type=\"") + std::string(c.type), c.error_part}))
        << c.payload << "\n"
        << log_->dump();
  }
}

}  // namespace
}  // namespace pelm_service::backend
