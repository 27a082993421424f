// The registration gateway client: the normal form of gateway addresses,
// and the calls against the development backend (an aiohttp server written
// apart from this code) over TLS with its test CA.
#include "pelm-service/src/registration/registration.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "device_test_util.hpp"
#include "pelm-base/src/json/parse.hpp"
#include "pelm-base/src/json/write.hpp"
#include "pelm-base/src/net/tls.hpp"
#include "pelm-base/tests/support/dev_backend.hpp"
#include "pelm-service/src/device/shared.hpp"
#include "pelm-service/src/device/store.hpp"

namespace pelm_service::registration {
namespace {

using namespace std::chrono_literals;
using namespace device_testing;
using pelm_base::test_support::DevBackend;
namespace json = pelm_base::json;

TEST(GatewayUrl, NormalForm) {
  struct Case {
    std::string in;
    bool insecure;
    std::string out;  // or the reason of the refusal
    bool ok;
  };
  const std::string long_host(2048 - 6, 'h');
  const std::vector<Case> cases = {
      {"  https://Gw.Example:8443/v1/ws//  ", false, "wss://Gw.Example:8443", true},
      {"https://Gw.Example:8443/v1", false, "wss://Gw.Example:8443", true},
      {"wss://gw.example/", false, "wss://gw.example", true},
      {"HTTPS://gw.example", false, "wss://gw.example", true},
      {"\u00a0https://gw.example\u3000", false, "wss://gw.example", true},
      {"https://gw.example/api", false, "URL must contain only a gateway authority", false},
      {"https:///x", false, "URL must contain only a gateway authority", false},
      // Trailing slashes go first, so nothing is left after the scheme.
      {"https://", false, "URL has no scheme", false},
      {"ftp://gw.example", false, "URL must use https/wss or explicitly enabled http/ws", false},
      {"://gw.example", false, "URL must use https/wss or explicitly enabled http/ws", false},
      {"http://gw.example:8080", false, "insecure gateway is disabled", false},
      {"ws://gw.example:8080", false, "insecure gateway is disabled", false},
      {"http://gw.example:8080/v1/ws", true, "ws://gw.example:8080", true},
      {"https://user@gw.example", false,
       "credentials, query, fragment and whitespace are forbidden", false},
      {"https://gw.example?x=1", false, "credentials, query, fragment and whitespace are forbidden",
       false},
      {"https://gw.example#f", false, "credentials, query, fragment and whitespace are forbidden",
       false},
      {"https://gw\t.example", false, "credentials, query, fragment and whitespace are forbidden",
       false},
      {"https://gw .example", false, "credentials, query, fragment and whitespace are forbidden",
       false},
      {"https://gw\u2028.example", false,
       "credentials, query, fragment and whitespace are forbidden", false},
      {"wss://" + long_host + "x", false, "URL is too long", false},
      // The longest URL accepted is refused by the URL parser: no host name
      // is that long.
      {"wss://" + long_host, false, "invalid URL: invalid host", false},
      {"wss://" + std::string(253, 'h'), false, "wss://" + std::string(253, 'h'), true},
      // Host and port as the clients parse them.
      {"wss://exa%mple.com:99999", false, "invalid URL: invalid host", false},
      {"wss://example.com:99999", false, "invalid URL: invalid port", false},
      {"wss://example.com:0", false, "invalid URL: invalid port", false},
      {"wss://example.com:", false, "invalid URL: invalid port", false},
      {"wss://10.0.0.300", false, "invalid URL: invalid host", false},
      {"https://[::1]:8443", false, "wss://[::1]:8443", true},
      {"", false, "URL has no scheme", false},
      {"  ///  ", false, "URL has no scheme", false},
      {"gw.example", false, "URL has no scheme", false},
  };
  for (const auto& c : cases) {
    auto r = normalize_gateway_url(c.in, c.insecure);
    if (c.ok) {
      ASSERT_TRUE(r) << c.in << ": " << r.error().to_string();
      EXPECT_EQ(*r, c.out) << c.in;
    } else {
      ASSERT_FALSE(r) << c.in << " -> " << *r;
      EXPECT_EQ(r.error().kind(), RegistrationError::Kind::InvalidGateway);
      EXPECT_EQ(r.error().to_string(), "invalid registration gateway: " + c.out) << c.in;
      EXPECT_EQ(r.error().code(), "invalid_gateway");
    }
  }
}

TEST(GatewayUrl, ClientBaseUrl) {
  auto insecure = RegistrationClient::create("http://gw.example:8080/v1/ws", true, 15s);
  ASSERT_TRUE(insecure);
  EXPECT_EQ(insecure->gateway_url(), "ws://gw.example:8080");
  EXPECT_EQ(insecure->base_url(), "http://gw.example:8080/v1");
  auto secure = RegistrationClient::create("wss://Gw.example", false, 15s);
  ASSERT_TRUE(secure);
  EXPECT_EQ(secure->base_url(), "https://Gw.example/v1");
  auto refused = RegistrationClient::create("http://gw.example", false, 15s);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(),
            "invalid registration gateway: insecure gateway is disabled");
}

TEST(RegistrationError, TextsAndCodes) {
  EXPECT_EQ(RegistrationError::transport("x").to_string(), "registration transport failed: x");
  EXPECT_EQ(RegistrationError::transport("x").code(), "backend_unreachable");
  EXPECT_EQ(RegistrationError::rejected("nope", "why").to_string(),
            "registration backend rejected the request (nope): why");
  EXPECT_EQ(RegistrationError::rejected("nope", "why").code(), "nope");
  EXPECT_EQ(RegistrationError::protocol("p").to_string(), "registration protocol failed: p");
  EXPECT_EQ(RegistrationError::protocol("p").code(), "registration_protocol_error");
  auto body = parse_gateway_error_body(R"({"error":"x"})");
  EXPECT_FALSE(body);
  auto ok = parse_gateway_error_body(R"({"status":"s","other":1})");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, "s");
  EXPECT_EQ(ok->error, "");
}

class Gateway : public ::testing::Test {
 protected:
  void SetUp() override {
    dev_ = DevBackend::start();
    pelm_base::net::test::set_extra_ca_files({dev_->ca_file()});
    auto c = RegistrationClient::create(dev_->gateway_url(), false, 15s);
    ASSERT_TRUE(c) << c.error().to_string();
    client_.emplace(std::move(*c));
  }
  void TearDown() override { pelm_base::net::test::set_extra_ca_files({}); }

  void script(const std::string& json) { dev_->control_json("POST", "/_control/script", json); }
  void script_body(const std::string& path, unsigned status, const std::string& body,
                   const std::string& extra = "") {
    json::Object o{{"path", path}, {"status", status}, {"body", body}};
    auto text = json::write(json::Value(std::move(o)));
    std::string t = *text;
    if (!extra.empty()) t = t.substr(0, t.size() - 1) + "," + extra + "}";
    script(t);
  }
  RegistrationResult<EnrollmentGrant> register_new(std::string swid = device::random_uuid_v4()) {
    return run(register_device(*client_, "firmware:test-hw", std::move(swid), "installed"));
  }
  // An error text must not name the server or the request.
  void expect_no_url(const std::string& text) {
    EXPECT_EQ(text.find("127.0.0"), std::string::npos) << text;
    EXPECT_EQ(text.find(std::to_string(dev_->port())), std::string::npos) << text;
    EXPECT_EQ(text.find("/v1"), std::string::npos) << text;
    EXPECT_EQ(text.find("/devices"), std::string::npos) << text;
  }

  std::unique_ptr<DevBackend> dev_;
  std::optional<RegistrationClient> client_;
};

TEST_F(Gateway, DeviceRegistrationIsStoredInTheDeviceRecord) {
  TempDir dir;
  HardwareScope hw("4c4c4544-0042-3510-8050-b4c04f4e3432");
  const auto path = dir / "device.bin";
  auto created =
      run(device::load_or_create(path, client_->gateway_url(), SecretString(), true, false));
  ASSERT_TRUE(created) << created.error().to_string();
  const std::string swid = created->swid;
  auto shared = device::SharedDevice::create(std::move(*created), path);

  const std::string failure = run([&]() -> pelm_base::async::Task<std::string> {
    auto guard = co_await shared->lock();
    auto grant = co_await register_device(*client_, guard->hwid, guard->swid, "installed");
    if (!grant) co_return grant.error().to_string();
    guard->accept(std::move(*grant));
    auto stored = co_await shared->commit(guard);
    co_return stored ? std::string() : stored.error().to_string();
  }());
  ASSERT_EQ(failure, "");

  auto disk = device::load_existing_blocking(path);
  ASSERT_TRUE(disk) << disk.error().to_string();
  auto state = dev_->control_json("GET", "/_control/state");
  const auto& enrollments = *state.if_object()->find("enrollments")->if_array();
  ASSERT_EQ(enrollments.size(), 1u);
  const auto& e = *enrollments[0].if_object();
  EXPECT_EQ(disk->machine_enrollment_id, e.find("machine_enrollment_id")->as_string());
  EXPECT_EQ(disk->machine_credential.expose(), e.find("enrollment_credential")->as_string());
  EXPECT_EQ(disk->computer_id, e.find("computer_id")->as_string());
  EXPECT_EQ(e.find("hwid")->as_string(), "firmware:4c4c4544-0042-3510-8050-b4c04f4e3432");
  EXPECT_EQ(e.find("swid")->as_string(), swid);
  EXPECT_EQ(e.find("mode")->as_string(), "installed");
  EXPECT_TRUE(shared->view().enrolled);
  EXPECT_EQ(shared->view().computer_id, disk->computer_id);

  // What went over the wire: the keys in order, the User-Agent.
  auto seen = dev_->requests(0, "&path=/v1/devices");
  const auto& req = *(*seen.if_array())[0].if_object();
  EXPECT_EQ(req.find("body")->as_string(),
            "{\"protocol_version\":1,\"hwid\":\"firmware:4c4c4544-0042-3510-8050-b4c04f4e3432\","
            "\"swid\":\"" +
                swid + "\",\"mode\":\"installed\"}");
  const std::string headers = *json::write(*req.find("headers"));
  EXPECT_NE(headers.find("pelm-service/0.1.351"), std::string::npos) << headers;

  // A second registration of the same swid is refused by the backend.
  auto again = register_new(swid);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), RegistrationError::Kind::Rejected);
  EXPECT_EQ(again.error().code(), "machine_already_registered");
}

TEST_F(Gateway, TokenRegistration) {
  auto made = dev_->control_json("POST", "/_control/registration_tokens", R"({"tenant_id":"t-1"})");
  const std::string token(made.if_object()->find("token")->as_string());
  auto grant = run(
      register_with_token(*client_, SecretString(token), "firmware:x", device::random_uuid_v4()));
  ASSERT_TRUE(grant) << grant.error().to_string();
  EXPECT_EQ(grant->tenant_id, std::optional<std::string>("t-1"));
  EXPECT_FALSE(grant->computer_id);
  EXPECT_TRUE(registration_credential_valid(grant->enrollment_credential.expose()));
  auto seen = dev_->requests(0, "&path=/v1/agent-registrations/token");
  const std::string body((*seen.if_array())[0].if_object()->find("body")->as_string());
  EXPECT_TRUE(body.starts_with("{\"protocol_version\":1,\"registration_token\":\"" + token +
                               "\",\"hwid\":\"firmware:x\",\"swid\":\""))
      << body;

  auto refused = run(register_with_token(*client_, SecretString("not-a-token"), "firmware:x",
                                         device::random_uuid_v4()));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), "registration_token_invalid");
  EXPECT_EQ(refused.error().to_string().find("not-a-token"), std::string::npos);
}

TEST_F(Gateway, AnswerReadingTable) {
  const std::string id = kEnrollmentId;
  const std::string cred = kCredential;
  struct Case {
    std::string name;
    std::string path;
    unsigned status;
    std::string body;
    std::string error;  // the display text; empty: success
  };
  const std::vector<Case> cases = {
      {"404 error body without error", "/v1/devices", 404, R"({"status":"gone"})",
       "registration backend rejected the request (gone): "},
      {"404 not an error body", "/v1/devices", 404, "<html>",
       "registration backend rejected the request (http_404): registration request failed"},
      {"error body with a repeated status", "/v1/devices", 403,
       R"({"status":"a","status":"b","error":"x"})",
       "registration backend rejected the request (http_403): registration request failed"},
      {"502 not JSON", "/v1/devices", 502, "bad gateway",
       "registration transport failed: backend answered http_502: registration request failed"},
      {"503 error body", "/v1/devices", 503, R"({"status":"busy","error":"later"})",
       "registration transport failed: backend answered busy: later"},
      {"8-digit computer id", "/v1/devices", 200,
       R"({"machine_enrollment_id":")" + id +
           R"(","computer_id":"12345678","enrollment_credential":")" + cred + "\"}",
       "registration protocol failed: backend returned an invalid device grant"},
      {"44-character credential", "/v1/devices", 200,
       R"({"machine_enrollment_id":")" + id +
           R"(","computer_id":"123456789","enrollment_credential":")" + cred + "A\"}",
       "registration protocol failed: backend returned an invalid device grant"},
      {"repeated key", "/v1/devices", 200,
       R"({"machine_enrollment_id":")" + id +
           R"(","computer_id":"123456789","computer_id":"1",)"
           R"("enrollment_credential":")" +
           cred + "\"}",
       "registration transport failed: invalid response JSON: duplicate field `computer_id`"},
      {"trailing text", "/v1/devices", 200,
       R"({"machine_enrollment_id":")" + id +
           R"(","computer_id":"123456789","enrollment_credential":")" + cred + "\"} x",
       "registration transport failed: invalid response JSON: trailing characters"},
      {"valid with unknown keys and trailing space", "/v1/devices", 200,
       R"({"x":1,"machine_enrollment_id":")" + id +
           R"(","computer_id":"123456789","enrollment_credential":")" + cred + "\"}  \n",
       ""},
      {"token status not accepted", "/v1/agent-registrations/token", 200,
       R"({"status":"pending","tenant_id":"t","machine_enrollment_id":")" + id +
           R"(","enrollment_credential":")" + cred + "\"}",
       "registration protocol failed: backend returned invalid enrollment credentials"},
      {"token without tenant", "/v1/agent-registrations/token", 200,
       R"({"status":"accepted","machine_enrollment_id":")" + id + R"(","enrollment_credential":")" +
           cred + "\"}",
       "registration protocol failed: backend returned invalid enrollment credentials"},
      {"token with empty credential", "/v1/agent-registrations/token", 200,
       R"({"status":"accepted","tenant_id":"t","machine_enrollment_id":")" + id +
           R"(","enrollment_credential":""})",
       ""},
  };
  for (const auto& c : cases) {
    script_body(c.path, c.status, c.body);
    RegistrationResult<EnrollmentGrant> r =
        c.path == "/v1/devices" ? register_new()
                                : run(register_with_token(*client_, SecretString("tok"),
                                                          "firmware:x", device::random_uuid_v4()));
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().to_string();
      continue;
    }
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().to_string().starts_with(c.error))
        << c.name << ": " << r.error().to_string();
    if (c.error.ends_with("): ")) {
      EXPECT_EQ(r.error().to_string(), c.error) << c.name;
    }
    EXPECT_EQ(r.error().to_string().find(cred), std::string::npos) << c.name;
  }
  // A token answer without a credential keeps the stored one.
  script_body("/v1/agent-registrations/token", 200,
              R"({"status":"accepted","tenant_id":"t","machine_enrollment_id":")" + id +
                  R"(","enrollment_credential":""})");
  auto keep = run(
      register_with_token(*client_, SecretString("tok"), "firmware:x", device::random_uuid_v4()));
  ASSERT_TRUE(keep);
  EXPECT_TRUE(keep->enrollment_credential.empty());
}

TEST_F(Gateway, AnswersAreCappedAt64KiB) {
  const std::string head = std::string(R"({"machine_enrollment_id":")") + kEnrollmentId +
                           R"(","computer_id":"123456789","enrollment_credential":")" +
                           kCredential + "\"}";
  script_body("/v1/devices", 200, head + std::string(65536 - head.size(), ' '));
  auto exact = register_new();
  EXPECT_TRUE(exact) << exact.error().to_string();

  script_body("/v1/devices", 200, head + std::string(65537 - head.size(), ' '));
  auto over = register_new();
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().to_string(),
            "registration transport failed: registration response is too large");

  // An announced length above the cap fails before any byte of the body is
  // read: the server sends the head and then nothing.
  script(R"({"path":"/v1/devices","status":200,"headers":{"Content-Length":"65537"},)"
         R"("stall_after_headers":true})");
  auto stalled = register_new();
  ASSERT_FALSE(stalled);
  EXPECT_EQ(stalled.error().to_string(),
            "registration transport failed: registration response is too large");
  script(R"({"path":"/v1/devices","status":404,"body":")" + std::string(70000, 'x') + "\"}");
  auto big_error = register_new();
  ASSERT_FALSE(big_error);
  EXPECT_EQ(big_error.error().kind(), RegistrationError::Kind::Transport);
}

TEST_F(Gateway, TransportFailuresNameNoUrl) {
  script(R"({"path":"/v1/devices","drop":true})");
  auto dropped = register_new();
  ASSERT_FALSE(dropped);
  EXPECT_EQ(dropped.error().kind(), RegistrationError::Kind::Transport);
  expect_no_url(dropped.error().to_string());

  auto quick = RegistrationClient::create(dev_->gateway_url(), false, 1000ms);
  ASSERT_TRUE(quick);
  script(R"({"path":"/v1/devices","status":200,"delay_ms":5000,"body":"{}"})");
  auto late = run(register_device(*quick, "firmware:x", device::random_uuid_v4(), "portable"));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().kind(), RegistrationError::Kind::Transport);
  expect_no_url(late.error().to_string());

  // A certificate that the client does not trust.
  pelm_base::net::test::set_extra_ca_files({});
  auto untrusted = RegistrationClient::create(dev_->gateway_url(), false, 5000ms);
  ASSERT_TRUE(untrusted);
  auto tls = run(register_device(*untrusted, "firmware:x", device::random_uuid_v4(), "portable"));
  ASSERT_FALSE(tls);
  EXPECT_EQ(tls.error().kind(), RegistrationError::Kind::Transport);
  expect_no_url(tls.error().to_string());
}

}  // namespace
}  // namespace pelm_service::registration
