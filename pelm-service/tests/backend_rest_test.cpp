// The REST layer: reading answers (a table over answers made up here), and
// the calls against the development backend over TLS.
#include <gtest/gtest.h>

#include <string>

#include "pelm-base/src/async/runtime.hpp"
#include "pelm-base/src/json/parse.hpp"
#include "pelm-base/src/json/write.hpp"
#include "pelm-base/src/net/tls.hpp"
#include "pelm-base/tests/support/dev_backend.hpp"
#include "pelm-service/src/config/config.hpp"
#include "pelm-service/src/rest/bundle.hpp"
#include "pelm-service/src/rest/join.hpp"
#include "pelm-service/src/rest/service_session.hpp"

namespace pelm_service::rest {
namespace {

namespace json = pelm_base::json;
namespace net = pelm_base::net;
using namespace std::chrono_literals;

SendResult answer(unsigned status, std::string_view body) {
  net::HttpResponse r;
  r.status = status;
  r.body.assign(body);
  r.body_read = true;
  return r;
}

TEST(RestAnswers, SuccessAndErrorBodiesReadAsThePartsOfTheCallSay) {
  // 204 without body: fine when no body is expected, an invalid body otherwise.
  EXPECT_TRUE(expect_success(answer(204, "")));
  auto empty = check_response(answer(204, ""));
  ASSERT_FALSE(empty);
  EXPECT_TRUE(empty.error().is_transport());
  EXPECT_EQ(empty.error().to_string().rfind(
                "backend HTTP request failed: invalid backend response body: ", 0),
            0u)
      << empty.error().to_string();
  EXPECT_TRUE(check_response(answer(200, " {\"a\":1}\r\n")));
  EXPECT_FALSE(check_response(answer(200, "{} {}")));

  struct Case {
    unsigned status;
    std::string_view body;
    std::string_view code, message, display;
  };
  const Case cases[] = {
      {503, R"({"status":"maintenance","error":"back soon"})", "maintenance", "back soon",
       "backend answered maintenance: back soon (HTTP 503)"},
      {404, "<html>not \xff here</html>", "http_404", "<html>not \xef\xbf\xbd here</html>",
       "backend answered http_404: <html>not \xef\xbf\xbd here</html> (HTTP 404)"},
      {400, R"({"error":null,"extra":[1]})", "", "", "backend answered :  (HTTP 400)"},
      {409, R"({"status":"a","status":"b","error":"x"})", "http_409",
       R"({"status":"a","status":"b","error":"x"})", ""},
      {401, R"({"status":"enrollment_credential_invalid","error":"no"} trailing)", "http_401",
       R"({"status":"enrollment_credential_invalid","error":"no"} trailing)", ""},
      {500, "", "http_500", "", "backend answered http_500:  (HTTP 500)"},
  };
  for (const auto& c : cases) {
    auto r = check_response(answer(c.status, c.body));
    ASSERT_FALSE(r);
    EXPECT_FALSE(r.error().is_transport());
    EXPECT_EQ(r.error().code(), c.code) << c.body;
    EXPECT_EQ(r.error().message(), c.message) << c.body;
    EXPECT_EQ(r.error().http_status(), c.status);
    if (!c.display.empty()) {
      EXPECT_EQ(r.error().to_string(), c.display);
    }
    EXPECT_EQ(expect_success(answer(c.status, c.body)).error(), r.error());
  }

  // A failed send is a transport error with the client's text; the body cap
  // has a text of its own.
  SendResult refused = std::unexpected(net::Error(net::ErrorKind::Connect, "connection failed: x"));
  EXPECT_EQ(error_of(refused).to_string(), "backend HTTP request failed: connection failed: x");
  EXPECT_EQ(error_of(refused).code(), "backend_unreachable");
  SendResult big =
      std::unexpected(net::Error(net::ErrorKind::TooLarge, "response body is too large"));
  EXPECT_EQ(error_of(big).message(), "backend response is too large");
}

TEST(RestAnswers, BearerHeaderRefusesControlBytes) {
  auto ok = bearer_header("abc\tdef\x80");
  ASSERT_TRUE(ok);
  EXPECT_EQ(std::string_view(*ok), "Bearer abc\tdef\x80");
  for (std::string_view bad : {"a\nb", "a\rb", "a\x7f", "\x01"}) {
    auto r = bearer_header(bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(
        r.error().to_string(),
        "backend HTTP request failed: invalid bearer credential: failed to parse header value");
  }
}

TEST(RestAnswers, IdsInPathsAreOneEscapedSegment) {
  BackendRest rest("https://b.example/v1", *net::HttpClient::create({}), SecretString("t"));
  EXPECT_EQ(*rest.connection_path("c-1_2.3~", "/accept"),
            "https://b.example/v1/connections/c-1_2.3~/accept");
  EXPECT_EQ(*rest.connection_path("../../devices/self/join?x#", "/reject"),
            "https://b.example/v1/connections/..%2F..%2Fdevices%2Fself%2Fjoin%3Fx%23/reject");
  for (std::string_view bad : {"", ".", ".."}) {
    auto r = rest.connection_path(bad, "/attempt");
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message(), "invalid id in request path");
  }
}

TEST(AttemptBundleReader, DefaultsSecretsAndRefusals) {
  const std::string base = R"("service_connection_id":"c","communication_attempt_id":"a",
      "communication_channel_id":"ch","agent_instance_id":"i","os_session_generation":"g",
      "agent_attach_ticket":"tk","backend_epoch":"e","lease_generation":1,"lease_valid_for_ms":2)";
  auto plain = read_attempt_bundle(answer(200, "{" + base + R"(,"future":{"nested":[1]}})"));
  ASSERT_TRUE(plain) << plain.error().to_string();
  EXPECT_EQ(plain->selected_codec, "av1_custom");
  EXPECT_EQ(plain->clipboard_policy, protocol::ClipboardPolicy{});
  EXPECT_FALSE(plain->clipboard_policy.enabled);
  EXPECT_EQ(plain->os_session_id, "");
  EXPECT_FALSE(plain->agent_turn_service);
  EXPECT_EQ(plain->renew_after_ms, 0u);
  EXPECT_FALSE(plain->old_communication_attempt_id);
  EXPECT_EQ(plain->agent_attach_ticket.expose(), "tk");

  auto turn = read_attempt_bundle(
      answer(200, "{" + base + R"(,"agent_turn_service":{},"old_communication_attempt_id":null,
             "clipboard_policy":{"enabled":true,"direction":"both"}})"));
  ASSERT_TRUE(turn) << turn.error().to_string();
  ASSERT_TRUE(turn->agent_turn_service);
  EXPECT_TRUE(turn->agent_turn_service->urls.empty());
  EXPECT_TRUE(turn->agent_turn_service->password.empty());
  EXPECT_FALSE(turn->agent_turn_service->credential);
  EXPECT_EQ(turn->agent_turn_service->expires_at, 0);
  EXPECT_TRUE(turn->clipboard_policy.enabled);
  EXPECT_EQ(turn->clipboard_policy.direction, "both");

  auto full = read_attempt_bundle(
      answer(200, "{" + base + R"(,"agent_turn_service":{"urls":["turn:x"],"username":"u",
             "password":"pw","credential":"cr","expires_at":-5,"more":1}})"));
  ASSERT_TRUE(full);
  EXPECT_EQ(full->agent_turn_service->password.expose(), "pw");
  EXPECT_EQ(full->agent_turn_service->credential->expose(), "cr");
  EXPECT_EQ(full->agent_turn_service->expires_at, -5);

  const std::string no_lease = R"({"service_connection_id":"c","communication_attempt_id":"a",
      "communication_channel_id":"ch","agent_instance_id":"i","os_session_generation":"g",
      "agent_attach_ticket":"tk","backend_epoch":"e","lease_generation":1})";
  struct Bad {
    std::string body;
    std::string_view part;
  };
  const Bad bad[] = {
      {no_lease, "missing field `lease_valid_for_ms`"},
      {"{" + base + R"(,"lease_valid_for_ms":3})", "duplicate field `lease_valid_for_ms`"},
      {"{" + base.substr(0, base.rfind(",")) + R"(,"lease_valid_for_ms":-1})",
       "lease_valid_for_ms"},
      {"{" + base.substr(0, base.rfind(",")) + R"(,"lease_valid_for_ms":1.5})",
       "lease_valid_for_ms"},
      {"{" + base.substr(0, base.rfind(",")) + R"(,"lease_valid_for_ms":"2"})",
       "lease_valid_for_ms"},
      {"{" + base + R"(,"agent_turn_service":{"expires_at":9223372036854775808}})", "expires_at"},
      {"{" + base + "} {}", "trailing characters"},
      {"[1]", "invalid type"},
  };
  for (const auto& b : bad) {
    auto r = read_attempt_bundle(answer(200, b.body));
    ASSERT_FALSE(r) << b.body;
    EXPECT_TRUE(r.error().is_transport());
    EXPECT_NE(r.error().message().find("invalid backend response body: "), std::string::npos);
    EXPECT_NE(r.error().message().find(b.part), std::string::npos) << r.error().message();
  }
}

// -- against the development backend ---------------------------------------------------

class RestCallsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dev_ = pelm_base::test_support::DevBackend::start();
    net::test::set_extra_ca_files({dev_->ca_file()});
    config_ = config::ServiceConfig::defaults();
    config_.backend_control_url = dev_->backend_control_url();
    config_.backend_connect_timeout_ms = 5000;
    auto c = RestClient::create(config_);
    ASSERT_TRUE(c) << c.error();
    client_.emplace(std::move(*c));
    enrollment_ = dev_->control_json("POST", "/_control/enroll", R"({"tenant_id":"t-1"})");
  }
  void TearDown() override { net::test::set_extra_ca_files({}); }

  std::string enrolled(std::string_view key) const {
    return std::string(enrollment_.if_object()->find(key)->as_string());
  }
  ServiceSessionInputs inputs() const {
    ServiceSessionInputs in;
    in.machine_enrollment_id = enrolled("machine_enrollment_id");
    in.credential = SecretString(enrolled("enrollment_credential"));
    in.session_revision = 7;
    in.capabilities = {"remote_control.vdc.v1", "service.sessions.v1"};
    in.facts.platform = "macos";
    in.facts.cpu_cores = 4;
    return in;
  }
  template <class T>
  T run(pelm_base::async::Task<T> t) {
    return rt_.block_on(std::move(t));
  }
  json::Value last(std::string_view path) {
    auto all = dev_->requests(0, "&path=" + std::string(path));
    EXPECT_FALSE(all.if_array()->empty());
    return all.if_array()->back();
  }

  pelm_base::async::Runtime rt_{pelm_base::async::RuntimeOptions::multi_thread(2, "rest-test")};
  std::unique_ptr<pelm_base::test_support::DevBackend> dev_;
  config::ServiceConfig config_;
  std::optional<RestClient> client_;
  json::Value enrollment_;
};

TEST_F(RestCallsTest, RegistersAServiceSessionWithTheBodyInItsOrder) {
  auto reg = run(register_service_session(*client_, inputs()));
  ASSERT_TRUE(reg) << reg.error().to_string();
  EXPECT_FALSE(reg->service_id.empty());
  EXPECT_FALSE(reg->control_token.empty());
  EXPECT_EQ(reg->computer_id, enrolled("computer_id"));
  EXPECT_EQ(reg->tenant_id.value_or(""), "t-1");
  EXPECT_FALSE(reg->backend_epoch.empty());

  auto seen = last("/v1/service-sessions");
  const auto& entry = *seen.if_object();
  const std::string body(entry.find("body")->as_string());
  EXPECT_EQ(body.rfind(R"({"protocol_version":1,"machine_enrollment_id":")" +
                           enrolled("machine_enrollment_id") +
                           R"(","agent_version":"0.1.351","machine_name":")",
                       0),
            0u)
      << body;
  EXPECT_NE(body.find(R"(","platform":"macos-arm64","session_revision":7,"sessions":[],)"
                      R"("capabilities":["remote_control.vdc.v1","service.sessions.v1"],)"
                      R"("facts":{"platform":"macos",)"),
            std::string::npos)
      << body;
  EXPECT_EQ(body.find("update_result"), std::string::npos);
  const std::string headers = *json::write(*entry.find("headers"));
  EXPECT_NE(
      headers.find(R"(["x-pelm-machine-enrollment-id",")" + enrolled("machine_enrollment_id")),
      std::string::npos);
  EXPECT_NE(headers.find(R"(["User-Agent","pelm-service/0.1.351"])"), std::string::npos);

  auto in = inputs();
  in.update_result = UpdateResult{"0.1.350", "0.1.351", true};
  ASSERT_TRUE(run(register_service_session(*client_, std::move(in))));
  const std::string body2(last("/v1/service-sessions").if_object()->find("body")->as_string());
  EXPECT_NE(
      body2.find(
          R"("platform":"macos-arm64","update_result":{"from":"0.1.350","to":"0.1.351","outcome":"failed"},"session_revision":7)"),
      std::string::npos)
      << body2;
}

TEST_F(RestCallsTest, RefusalsAndBadAnswersOfTheRegistration) {
  dev_->control_json("POST", "/_control/refuse_enrollment",
                     R"({"machine_enrollment_id":")" + enrolled("machine_enrollment_id") +
                         R"(","code":"enrollment_credential_invalid"})");
  auto refused = run(register_service_session(*client_, inputs()));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), "enrollment_credential_invalid");
  EXPECT_EQ(refused.error().http_status(), 401);

  dev_->control_json("POST", "/_control/script",
                     R"({"path":"/v1/service-sessions","json":{"service_id":"s","control_token":"t",
                         "tenant_id":null,"next_year":true}})");
  auto extra = run(register_service_session(*client_, inputs()));
  ASSERT_FALSE(extra);
  EXPECT_EQ(extra.error().message(),
            "invalid backend response body: missing field `backend_epoch`");

  dev_->control_json("POST", "/_control/script",
                     R"({"path":"/v1/service-sessions","json":{"service_id":"s","control_token":"t",
                         "tenant_id":null,"backend_epoch":"e","next_year":true}})");
  auto ok = run(register_service_session(*client_, inputs()));
  ASSERT_TRUE(ok) << ok.error().to_string();
  EXPECT_EQ(ok->computer_id, "");
  EXPECT_FALSE(ok->tenant_id);
  EXPECT_FALSE(ok->telemetry);

  // Header-unfit credential or enrolment id: nothing is sent.
  const auto before = dev_->journal_next();
  auto in = inputs();
  in.credential = SecretString("bad\ncredential");
  auto bad_bearer = run(register_service_session(*client_, std::move(in)));
  ASSERT_FALSE(bad_bearer);
  EXPECT_EQ(bad_bearer.error().message(),
            "invalid bearer credential: failed to parse header value");
  auto in2 = inputs();
  in2.machine_enrollment_id = "id\x7f";
  auto bad_id = run(register_service_session(*client_, std::move(in2)));
  ASSERT_FALSE(bad_id);
  EXPECT_TRUE(bad_id.error().is_transport());
  EXPECT_EQ(dev_->journal_next(), before);
}

TEST_F(RestCallsTest, JoinAnswersAndTheirReadings) {
  BackendRest rest(client_->base(), client_->client(), SecretString("session-token"));
  dev_->control_json("POST", "/_control/script",
                     R"({"path":"/v1/devices/self/join","json":{"status":"declined",
                         "tenant_id":null,"machine_enrollment_id":"m"}})");
  auto declined = run(answer_join(rest, "req-1", false));
  ASSERT_TRUE(declined) << declined.error().to_string();
  EXPECT_EQ(declined->status, "declined");
  EXPECT_FALSE(declined->tenant_id);
  auto seen = last("/v1/devices/self/join");
  EXPECT_EQ(seen.if_object()->find("body")->as_string(),
            R"({"request_id":"req-1","accept":false})");
  const std::string headers = *json::write(*seen.if_object()->find("headers"));
  EXPECT_NE(headers.find(R"(["Authorization","Bearer session-token"])"), std::string::npos);

  dev_->control_json("POST", "/_control/script",
                     R"({"path":"/v1/devices/self/join","status":409,
                         "json":{"status":"join_already_answered","error":"again"}})");
  auto conflict = run(answer_join(rest, "req-1", true));
  ASSERT_FALSE(conflict);
  EXPECT_EQ(conflict.error().code(), "join_already_answered");
  EXPECT_EQ(conflict.error().message(), "again");

  dev_->control_json("POST", "/_control/script",
                     R"({"path":"/v1/devices/self/join","json":{"status":"accepted"}})");
  auto missing = run(answer_join(rest, "req-1", true));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "invalid backend response body: missing field `machine_enrollment_id`");
}

TEST_F(RestCallsTest, TheTotalTimeOutBoundsASlowAnswer) {
  config_.backend_connect_timeout_ms = 1000;
  auto c = RestClient::create(config_);
  ASSERT_TRUE(c);
  BackendRest rest(c->base(), c->client(), SecretString("t"));
  dev_->control_json("POST", "/_control/script",
                     R"({"path":"/v1/service-sessions/self/sessions","body":")" +
                         std::string(50, 'x') + R"(","dribble_ms":100})");
  auto req = rest.put(rest.base() + "/service-sessions/self/sessions");
  ASSERT_TRUE(req);
  req->json_body(R"({"session_revision":1,"sessions":[]})");
  auto r = check_response(run(req->send()));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is_transport());
  EXPECT_EQ(r.error().message(), "operation timed out");
}

}  // namespace
}  // namespace pelm_service::rest
