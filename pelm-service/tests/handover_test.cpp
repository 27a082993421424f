// The hand-over file and its redemption against the development backend.
#include "pelm-service/src/install/handover.hpp"

#include <gtest/gtest.h>

#include "device_test_util.hpp"
#include "pelm-base/src/json/value.hpp"
#include "pelm-base/src/json/write.hpp"
#include "pelm-base/src/net/tls.hpp"
#include "pelm-base/tests/support/dev_backend.hpp"
#include "pelm-service/src/device/shared.hpp"
#include "pelm-service/src/device/store.hpp"

namespace pelm_service::install::handover {
namespace {

using namespace std::chrono_literals;
using namespace device_testing;
using pelm_base::test_support::DevBackend;
namespace json = pelm_base::json;
namespace async = pelm_base::async;

TEST(HandoverFile, WriteAndReadRules) {
  TempDir dir;
  const auto path = dir / "handover.bin";
  Handover h;
  h.token = SecretString("tok\"1");
  h.gateway_url = "wss://gw.example";
  h.allow_insecure_ws = true;
  ASSERT_TRUE(run(write_handover(path, std::move(h))));
  EXPECT_EQ(
      read_file(path),
      R"({"version":1,"token":"tok\"1","gateway_url":"wss://gw.example","allow_insecure_ws":true})");
  EXPECT_EQ(mode_of(path), 0600u);
  auto back = run(read_handover(path));
  ASSERT_TRUE(back && *back);
  EXPECT_EQ((*back)->token.expose(), "tok\"1");
  EXPECT_TRUE((*back)->allow_insecure_ws);

  struct Case {
    std::string text;
    std::string error;  // empty: reads
  };
  const std::vector<Case> cases = {
      {R"([1,"t","wss://gw",false])", ""},
      {R"({"version":1,"token":"t","gateway_url":"wss://gw","allow_insecure_ws":false,"x":2})", ""},
      {R"({"version":2,"token":"t","gateway_url":"wss://gw","allow_insecure_ws":false})",
       "device record failed validation: the hand-over file is malformed"},
      {R"({"version":1,"token":"","gateway_url":"wss://gw","allow_insecure_ws":false})",
       "device record failed validation: the hand-over file is malformed"},
      {R"({"version":1,"token":"t","token":"u","gateway_url":"g","allow_insecure_ws":false})",
       "invalid device record: duplicate field `token`"},
      {R"({"version":1,"token":"t","gateway_url":"wss://gw"})",
       "invalid device record: missing field `allow_insecure_ws`"},
      {R"({"version":1,"token":"t","gateway_url":"wss://gw","allow_insecure_ws":false} x)",
       "invalid device record: trailing characters"},
  };
  for (const auto& c : cases) {
    write_file(path, c.text);
    auto r = read_handover_blocking(path);
    if (c.error.empty()) {
      ASSERT_TRUE(r && *r) << c.text;
      EXPECT_EQ((*r)->token.expose(), "t");
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_TRUE(r.error().to_string().starts_with(c.error)) << r.error().to_string();
    }
  }
  std::filesystem::remove(path);
  auto none = read_handover_blocking(path);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

class Adoption : public ::testing::Test {
 protected:
  void SetUp() override {
    log_ = LogRecorder::install();
    dev_ = DevBackend::start();
    pelm_base::net::test::set_extra_ca_files({dev_->ca_file()});
    auto c = registration::RegistrationClient::create(dev_->gateway_url(), false, 15s);
    ASSERT_TRUE(c) << c.error().to_string();
    client_.emplace(std::move(*c));

    // The portable instance: enrolled, with a hand-over token issued to it.
    portable_swid_ = device::random_uuid_v4();
    auto grant = run(
        registration::register_device(*client_, "generated:portable", portable_swid_, "portable"));
    ASSERT_TRUE(grant) << grant.error().to_string();
    portable_id_ = grant->machine_enrollment_id;
    portable_computer_ = *grant->computer_id;
    json::Object body{{"protocol_version", 1}, {"machine_enrollment_id", portable_id_}};
    json::String text;
    ASSERT_TRUE(json::write(json::Value(std::move(body)), text));
    auto answer =
        run(client_->post("/devices/self/handover", text, grant->enrollment_credential.expose()));
    auto issued =
        registration::read_gateway_response<registration::HandoverIssued>(std::move(answer));
    ASSERT_TRUE(issued) << issued.error().to_string();
    token_ = std::string(issued->handover_token.expose());

    // The machine service's own, fresh record.
    auto created = device::load_or_create_blocking(dir_ / "device.bin", client_->gateway_url(),
                                                   SecretString(), true, false);
    ASSERT_TRUE(created) << created.error().to_string();
    machine_swid_ = created->swid;
    device_ = device::SharedDevice::create(std::move(*created), dir_ / "device.bin");
  }
  void TearDown() override {
    pelm_base::net::test::set_extra_ca_files({});
    pelm_base::log::reset_for_tests();
  }

  void put_handover() {
    Handover h;
    h.token = SecretString(token_);
    h.gateway_url = client_->gateway_url();
    ASSERT_TRUE(run(write_handover(dir_ / "handover.bin", std::move(h))));
  }
  // Runs the adoption under the record lock; "" for success, else the error.
  std::string adopt() {
    return run([&]() -> async::Task<std::string> {
      auto guard = co_await device_->lock();
      auto r = co_await adopt_handed_over_device(*device_, guard, *client_);
      co_return r ? std::string() : r.error().to_string();
    }());
  }
  bool file_exists() const { return std::filesystem::exists(dir_ / "handover.bin"); }

  TempDir dir_;
  HardwareScope hw_{"4c4c4544-0042-3510-8050-b4c04f4e3432"};
  std::shared_ptr<LogRecorder> log_;
  std::unique_ptr<DevBackend> dev_;
  std::optional<registration::RegistrationClient> client_;
  std::string portable_swid_, portable_id_, portable_computer_, token_, machine_swid_;
  std::shared_ptr<device::SharedDevice> device_;
};

TEST_F(Adoption, TakesThePortableEnrolmentOverOnce) {
  EXPECT_EQ(adopt(), "");  // nothing to redeem
  put_handover();
  EXPECT_EQ(adopt(), "");
  EXPECT_FALSE(file_exists());
  auto disk = device::load_existing_blocking(dir_ / "device.bin");
  ASSERT_TRUE(disk);
  EXPECT_EQ(disk->machine_enrollment_id, portable_id_);
  EXPECT_EQ(disk->computer_id, portable_computer_);
  EXPECT_EQ(disk->swid, portable_swid_);
  EXPECT_EQ(disk->hwid, "firmware:4c4c4544-0042-3510-8050-b4c04f4e3432");
  EXPECT_TRUE(device_->view().enrolled);
  EXPECT_EQ(log_->count("took the portable device over"), 1u);
  EXPECT_NE(log_->all().find("enrollment_id=\"" + portable_id_ + "\""), std::string::npos);
  // The backend now holds the installed side's identity and the new credential.
  auto state = dev_->control_json("GET", "/_control/state");
  const auto& e = *(*state.if_object()->find("enrollments")->if_array())[0].if_object();
  EXPECT_EQ(e.find("mode")->as_string(), "installed");
  EXPECT_EQ(disk->machine_credential.expose(), e.find("enrollment_credential")->as_string());
  // What was sent: the keys in order.
  auto seen = dev_->requests(0, "&path=/v1/devices/handover");
  EXPECT_EQ((*seen.if_array())[0].if_object()->find("body")->as_string(),
            "{\"protocol_version\":1,\"handover_token\":\"" + token_ +
                "\",\"hwid\":\"firmware:4c4c4544-0042-3510-8050-b4c04f4e3432\"}");

  // The same token again: refused (used), dropped, the record unchanged.
  put_handover();
  EXPECT_EQ(adopt(), "");
  EXPECT_FALSE(file_exists());
  EXPECT_EQ(
      log_->count(
          "the hand-over token was refused; going on without it code=\"handover_token_used\""),
      1u)
      << log_->all();
  EXPECT_EQ(device::load_existing_blocking(dir_ / "device.bin")->swid, portable_swid_);
  // The token never reached a log line.
  EXPECT_EQ(log_->all().find(token_), std::string::npos);
}

TEST_F(Adoption, OutcomeTable) {
  struct Case {
    std::string name;
    std::string script;  // a scripted answer of the redemption, or empty
    std::string file;    // the file's text, or empty for the real token
    std::string error_starts;
    bool file_kept;
    std::string log;
  };
  const std::vector<Case> cases = {
      {"503 keeps the file", R"({"path":"/v1/devices/handover","status":503,"body":"x"})", "",
       "registration transport failed: backend answered http_503", true, ""},
      {"dropped connection keeps the file", R"({"path":"/v1/devices/handover","drop":true})", "",
       "registration transport failed: ", true, ""},
      {"404 with an error body",
       R"({"path":"/v1/devices/handover","status":404,)"
       R"("json":{"status":"handover_token_invalid"}})",
       "", "", false, "code=\"handover_token_invalid\""},
      {"404 without one", R"({"path":"/v1/devices/handover","status":404,"body":"<html>"})", "", "",
       false, "code=\"http_404\""},
      {"invalid grant",
       std::string(
           R"({"path":"/v1/devices/handover","status":200,"json":{"machine_enrollment_id":")") +
           kEnrollmentId + R"(","computer_id":"12345678","swid":")" + kSwid +
           R"(","enrollment_credential":")" + kCredential + R"("}})",
       "", "", false, "code=\"registration_protocol_error\""},
      {"tenant too long",
       std::string(
           R"({"path":"/v1/devices/handover","status":200,"json":{"machine_enrollment_id":")") +
           kEnrollmentId + R"(","computer_id":"123456789","swid":")" + kSwid +
           R"(","enrollment_credential":")" + kCredential + R"(","tenant_id":")" +
           std::string(129, 't') + R"("}})",
       "", "", false, "code=\"registration_protocol_error\""},
      {"malformed file", "",
       R"({"version":2,"token":"t","gateway_url":"wss://gw","allow_insecure_ws":false})", "", false,
       "dropping an unreadable hand-over file"},
  };
  for (const auto& c : cases) {
    dev_->control("DELETE", "/_control/script");
    if (!c.script.empty()) dev_->control_json("POST", "/_control/script", c.script);
    if (c.file.empty()) {
      put_handover();
    } else {
      write_file(dir_ / "handover.bin", c.file);
    }
    const std::string before = log_->all();
    const std::string r = adopt();
    EXPECT_TRUE(r.starts_with(c.error_starts) && (r.empty() == c.error_starts.empty()))
        << c.name << ": " << r;
    EXPECT_EQ(file_exists(), c.file_kept) << c.name;
    if (!c.log.empty()) {
      EXPECT_NE(log_->all().substr(before.size()).find(c.log), std::string::npos)
          << c.name << ": " << log_->all();
    }
    EXPECT_FALSE(device_->view().enrolled) << c.name;
    EXPECT_EQ(device::load_existing_blocking(dir_ / "device.bin")->swid, machine_swid_) << c.name;
  }
  EXPECT_EQ(log_->all().find(token_), std::string::npos);
}

TEST_F(Adoption, AnAdoptionThatCouldNotBeStoredIsStoredAtTheNextAttempt) {
  put_handover();
  device::testing::fail_next(device::testing::FailPoint::rename);
  const std::string failed = adopt();
  EXPECT_EQ(failed, "device storage I/O failed: Input/output error (os error 5)");
  EXPECT_TRUE(file_exists());
  EXPECT_TRUE(device_->not_persisted());
  EXPECT_EQ(device::load_existing_blocking(dir_ / "device.bin")->swid, machine_swid_);

  // The next attempt stores the adopted record first; the token, already
  // redeemed, is then refused and dropped.
  EXPECT_EQ(adopt(), "");
  EXPECT_FALSE(file_exists());
  EXPECT_FALSE(device_->not_persisted());
  auto disk = device::load_existing_blocking(dir_ / "device.bin");
  ASSERT_TRUE(disk);
  EXPECT_EQ(disk->swid, portable_swid_);
  EXPECT_EQ(disk->machine_enrollment_id, portable_id_);
}

}  // namespace
}  // namespace pelm_service::install::handover
