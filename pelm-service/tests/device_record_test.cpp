#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "device_test_util.hpp"
#include "pelm-service/src/device/record.hpp"
#include "pelm-service/src/registration/grant.hpp"

namespace pelm_service::device {
namespace {

using namespace device_testing;
using pelm_base::secret::SecretString;

DeviceRecord full_record() {
  DeviceRecord r;
  r.hwid = "firmware:4c4c4544-0042-3510-8050-b4c04f4e3432";
  r.swid = kSwid;
  r.gateway_url = "wss://gw.example:8443";
  r.gateway_locked = true;
  r.registration_token_locked = true;
  r.registration_token = SecretString("tok\"en\\\n");
  r.machine_enrollment_id = kEnrollmentId;
  r.machine_credential = SecretString(kCredential);
  r.computer_id = "123456789";
  r.tenant_id = "tenant-1";
  r.tenant_name = "Caf\xc3\xa9 \x01";
  r.unattended_hash = SecretString("$argon2id$v=19$m=19456,t=2,p=1$c2FsdA$aGFzaA");
  return r;
}

TEST(DeviceWire, EncodesInFixedOrderCompactlyAndReadsBack) {
  const DeviceRecord r = full_record();
  pelm_base::json::String out;
  ASSERT_TRUE(encode_device_wire(to_wire(r), out));
  const std::string expected = std::string("{\"version\":3,\"machine_enrollment_id\":\"") +
                               kEnrollmentId + "\",\"machine_credential\":\"" + kCredential +
                               "\",\"hwid\":\"firmware:4c4c4544-0042-3510-8050-b4c04f4e3432\","
                               "\"swid\":\"" +
                               kSwid +
                               "\",\"gateway_url\":\"wss://gw.example:8443\","
                               "\"gateway_locked\":true,\"registration_token_locked\":true,"
                               "\"registration_token\":\"tok\\\"en\\\\\\n\","
                               "\"computer_id\":\"123456789\",\"tenant_id\":\"tenant-1\","
                               "\"tenant_name\":\"Caf\xc3\xa9 \\u0001\",\"unattended_hash\":"
                               "\"$argon2id$v=19$m=19456,t=2,p=1$c2FsdA$aGFzaA\"}";
  EXPECT_EQ(std::string_view(out), expected);

  auto wire = parse_device_wire(out);
  ASSERT_TRUE(wire) << wire.error().to_string();
  EXPECT_EQ(wire->version, 3u);
  EXPECT_TRUE(wire->state.empty());
  EXPECT_EQ(from_wire(std::move(*wire)), r);
}

TEST(DeviceWire, EmptyTextsAreWrittenAsEmptyStrings) {
  DeviceRecord r;
  r.hwid = "generated:x";
  r.swid = kSwid;
  r.gateway_url = "wss://gw";
  pelm_base::json::String out;
  ASSERT_TRUE(encode_device_wire(to_wire(r), out));
  EXPECT_EQ(std::string_view(out),
            std::string("{\"version\":3,\"machine_enrollment_id\":\"\",\"machine_credential\":\"\","
                        "\"hwid\":\"generated:x\",\"swid\":\"") +
                kSwid +
                "\",\"gateway_url\":\"wss://gw\",\"gateway_locked\":false,"
                "\"registration_token_locked\":false,\"registration_token\":\"\","
                "\"computer_id\":\"\",\"tenant_id\":\"\",\"tenant_name\":\"\","
                "\"unattended_hash\":\"\"}");
}

TEST(DeviceWire, ReaderRules) {
  struct Case {
    std::string text;
    bool ok;
    std::string error_part;
  };
  const std::vector<Case> cases = {
      {R"({"version":3,"extra":{"a":[1,2]}})", true, ""},
      {"{\"version\":3} \t\r\n", true, ""},
      {R"({"version":3,"hwid":"a","hwid":"b"})", false, "duplicate field `hwid`"},
      {R"({"version":3} x)", false, "trailing characters"},
      {R"({"version":3,"swid":null})", false, "invalid type: null"},
      {R"("device")", false, "struct DeviceWire"},
      {R"(42)", false, "struct DeviceWire"},
      {R"({"version":-1})", false, "u32"},
      {R"({"version":4294967296})", false, "u32"},
      {R"({"gateway_locked":"yes"})", false, "boolean"},
  };
  for (const auto& c : cases) {
    auto w = parse_device_wire(c.text);
    EXPECT_EQ(static_cast<bool>(w), c.ok) << c.text;
    if (!c.ok && !w) {
      EXPECT_NE(w.error().to_string().find(c.error_part), std::string::npos)
          << c.text << " -> " << w.error().to_string();
    }
  }
  auto w = parse_device_wire(R"({"version":4294967295})");
  ASSERT_TRUE(w);
  EXPECT_EQ(w->version, 4294967295u);
}

DeviceWire base_wire() {
  DeviceWire w;
  w.version = 3;
  w.hwid = "firmware:abc";
  w.swid = kSwid;
  w.gateway_url = "wss://gw";
  return w;
}

TEST(DeviceWire, Validation) {
  const std::string hex64(64, 'a');
  const std::string hex65 = std::string(64, 'F') + "0";
  struct Case {
    std::string name;
    std::function<void(DeviceWire&)> change;
    std::string error;  // empty: valid
  };
  auto enrolled = [](std::string credential) {
    return [credential](DeviceWire& w) {
      w.machine_enrollment_id = kEnrollmentId;
      w.machine_credential = SecretString(credential);
    };
  };
  const std::vector<Case> cases = {
      {"plain v3", [](DeviceWire&) {}, ""},
      {"no version", [](DeviceWire& w) { w.version = 0; }, "unsupported version 0"},
      {"version 4", [](DeviceWire& w) { w.version = 4; }, "unsupported version 4"},
      {"v2 active",
       [](DeviceWire& w) {
         w.version = 2;
         w.state = "active";
       },
       "unknown registration state"},
      {"v2 pending ignores enrolment",
       [](DeviceWire& w) {
         w.version = 2;
         w.state = "pending";
         w.machine_enrollment_id = "short";
         w.machine_credential = SecretString("x");
       },
       ""},
      {"v1 base64 credential",
       [&](DeviceWire& w) {
         enrolled(kCredential)(w);
         w.version = 1;
       },
       "machine credential is malformed"},
      {"v1 hex 65",
       [&](DeviceWire& w) {
         enrolled(hex65)(w);
         w.version = 1;
         w.hwid.clear();
         w.swid.clear();
       },
       ""},
      {"v2 enrolled hex",
       [&](DeviceWire& w) {
         enrolled(hex64)(w);
         w.version = 2;
         w.state = "enrolled";
       },
       "machine credential is malformed"},
      {"v2 enrolled base64",
       [&](DeviceWire& w) {
         enrolled(kCredential)(w);
         w.version = 2;
         w.state = "enrolled";
       },
       ""},
      {"v3 hex 64", enrolled(hex64), ""},
      {"v3 hex 65", enrolled(hex65), ""},
      {"v3 base64", enrolled(kCredential), ""},
      {"v3 hex with a g", enrolled(std::string(63, 'a') + "g"), "machine credential is malformed"},
      {"v3 base64 tail bits", enrolled(std::string(kCredential).substr(0, 42) + "B"),
       "machine credential is malformed"},
      {"v3 base64 padded", enrolled(std::string(kCredential).substr(0, 42) + "="),
       "machine credential is malformed"},
      {"v3 empty credential", enrolled(""), "machine credential is malformed"},
      {"enrolment id 35",
       [&](DeviceWire& w) {
         enrolled(kCredential)(w);
         w.machine_enrollment_id.pop_back();
       },
       "machine_enrollment_id is not a UUID"},
      {"enrolled with empty gateway",
       [&](DeviceWire& w) {
         enrolled(kCredential)(w);
         w.gateway_url.clear();
       },
       ""},
      {"unenrolled empty gateway", [](DeviceWire& w) { w.gateway_url.clear(); },
       "registration gateway is malformed"},
      {"credential without enrolment",
       [](DeviceWire& w) { w.machine_credential = SecretString(kCredential); },
       "machine credential without an enrollment id"},
      {"hwid without colon", [](DeviceWire& w) { w.hwid = "firmware"; }, "hwid is malformed"},
      {"hwid 513", [](DeviceWire& w) { w.hwid = "a:" + std::string(511, 'b'); },
       "hwid is malformed"},
      {"hwid 512", [](DeviceWire& w) { w.hwid = "a:" + std::string(510, 'b'); }, ""},
      {"hwid tab", [](DeviceWire& w) { w.hwid = "firmware:\tx"; }, "hwid is malformed"},
      {"hwid U+0085", [](DeviceWire& w) { w.hwid = "firmware:\xc2\x85"; }, "hwid is malformed"},
      {"hwid DEL", [](DeviceWire& w) { w.hwid = "firmware:\x7f"; }, "hwid is malformed"},
      {"generated one letter", [](DeviceWire& w) { w.hwid = "generated:a"; }, ""},
      {"swid 35", [](DeviceWire& w) { w.swid.pop_back(); }, "swid is not a UUID"},
      {"swid 37", [](DeviceWire& w) { w.swid += "x"; }, "swid is not a UUID"},
      {"swid any 36", [](DeviceWire& w) { w.swid = std::string(36, '!'); }, ""},
      {"gateway 2049", [](DeviceWire& w) { w.gateway_url = std::string(2049, 'g'); },
       "registration gateway is malformed"},
      {"token 4097",
       [](DeviceWire& w) { w.registration_token = SecretString(std::string(4097, 't')); },
       "registration token is too large"},
      {"token 4096",
       [](DeviceWire& w) { w.registration_token = SecretString(std::string(4096, 't')); }, ""},
      {"computer id 8", [](DeviceWire& w) { w.computer_id = "12345678"; },
       "computer_id is malformed"},
      {"computer id letter", [](DeviceWire& w) { w.computer_id = "12345678a"; },
       "computer_id is malformed"},
      {"computer id 9", [](DeviceWire& w) { w.computer_id = "123456789"; }, ""},
      {"tenant 129", [](DeviceWire& w) { w.tenant_id = std::string(129, 't'); },
       "tenant or unattended field is too large"},
      {"tenant name 257", [](DeviceWire& w) { w.tenant_name = std::string(257, 't'); },
       "tenant or unattended field is too large"},
      {"hash 513", [](DeviceWire& w) { w.unattended_hash = SecretString(std::string(513, 'h')); },
       "tenant or unattended field is too large"},
      {"limits exactly",
       [](DeviceWire& w) {
         w.tenant_id = std::string(128, 't');
         w.tenant_name = std::string(256, 'n');
         w.unattended_hash = SecretString(std::string(512, 'h'));
       },
       ""},
  };
  for (const auto& c : cases) {
    DeviceWire w = base_wire();
    c.change(w);
    auto r = validate_wire(w);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.name << ": " << r.error().to_string();
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().kind(), DeviceError::Kind::FailedValidation) << c.name;
      EXPECT_EQ(r.error().to_string(), "device record failed validation: " + c.error) << c.name;
    }
  }
}

TEST(DeviceError, DisplayTexts) {
  EXPECT_EQ(DeviceError::io(pelm_base::error::OsError::from_errno(ENOENT)).to_string(),
            "device storage I/O failed: No such file or directory (os error 2)");
  EXPECT_EQ(DeviceError::invalid_record("x").to_string(), "invalid device record: x");
  EXPECT_EQ(DeviceError::file_protection("y").to_string(), "device file protection failed: y");
  EXPECT_EQ(DeviceError::storage_worker("z").to_string(), "device storage worker failed: z");
}

TEST(CredentialForm, Table) {
  const std::string good = kCredential;
  EXPECT_TRUE(registration::registration_credential_valid(good));
  EXPECT_TRUE(registration::registration_credential_valid(kCredential2));
  EXPECT_FALSE(registration::registration_credential_valid(good.substr(0, 42) + "B"));
  EXPECT_FALSE(registration::registration_credential_valid(good.substr(0, 42) + "="));
  EXPECT_FALSE(registration::registration_credential_valid(good + "A"));
  EXPECT_FALSE(registration::registration_credential_valid(good.substr(0, 42)));
  EXPECT_FALSE(registration::registration_credential_valid(good.substr(0, 42) + "+"));
  EXPECT_FALSE(registration::registration_credential_valid(""));
  // Every character whose value is a multiple of 4 ends a valid credential.
  for (const char c : std::string("AEIMQUYcgkosw048")) {
    EXPECT_TRUE(registration::registration_credential_valid(good.substr(0, 42) + c)) << c;
  }
}

registration::EnrollmentGrant grant(std::optional<std::string> tenant, std::string credential,
                                    std::optional<std::string> computer = std::nullopt) {
  registration::EnrollmentGrant g;
  g.machine_enrollment_id = "11111111-2222-4333-8444-555555555555";
  g.enrollment_credential = SecretString(credential);
  g.computer_id = std::move(computer);
  g.tenant_id = std::move(tenant);
  return g;
}

TEST(DeviceRecord, AcceptRules) {
  struct Case {
    std::string name;
    registration::EnrollmentGrant grant;
    std::string credential, computer_id, tenant_id, tenant_name;
    bool token_locked, hash_kept;
  };
  std::vector<Case> cases;
  cases.push_back({"same tenant keeps name and hash", grant("tenant-1", kCredential2), kCredential2,
                   "123456789", "tenant-1", full_record().tenant_name, true, true});
  cases.push_back({"empty credential keeps stored", grant("tenant-1", ""), kCredential, "123456789",
                   "tenant-1", full_record().tenant_name, true, true});
  cases.push_back({"other tenant clears name and hash", grant("tenant-2", kCredential2),
                   kCredential2, "123456789", "tenant-2", "", true, false});
  // Losing the tenant is no move to another one: the password stays.
  cases.push_back({"no tenant clears the name, keeps the hash and unlocks",
                   grant(std::nullopt, kCredential2, "987654321"), kCredential2, "987654321", "",
                   "", false, true});
  for (auto& c : cases) {
    DeviceRecord r = full_record();
    r.accept(std::move(c.grant));
    EXPECT_EQ(r.machine_enrollment_id, "11111111-2222-4333-8444-555555555555") << c.name;
    EXPECT_EQ(r.machine_credential.expose(), c.credential) << c.name;
    EXPECT_EQ(r.computer_id, c.computer_id) << c.name;
    EXPECT_EQ(r.tenant_id, c.tenant_id) << c.name;
    EXPECT_EQ(r.tenant_name, c.tenant_name) << c.name;
    EXPECT_EQ(r.registration_token_locked, c.token_locked) << c.name;
    EXPECT_TRUE(r.registration_token.empty()) << c.name;
    EXPECT_EQ(r.unattended_hash.empty(), !c.hash_kept) << c.name;
    EXPECT_EQ(r.gateway_url, "wss://gw.example:8443") << c.name;
    EXPECT_EQ(r.swid, kSwid) << c.name;
  }

  DeviceRecord r = full_record();
  r.adopt(grant("tenant-1", kCredential2, "555555555"), "22222222-2222-4222-8222-222222222222");
  EXPECT_EQ(r.swid, "22222222-2222-4222-8222-222222222222");
  EXPECT_EQ(r.computer_id, "555555555");
}

TEST(DeviceRecord, ForgetRegistrationKeepsHardwareGatewayAndHash) {
  for (const bool new_identity : {false, true}) {
    DeviceRecord r = full_record();
    r.forget_registration(new_identity);
    EXPECT_FALSE(r.enrolled());
    EXPECT_TRUE(r.machine_credential.empty());
    EXPECT_TRUE(r.registration_token.empty());
    EXPECT_FALSE(r.registration_token_locked);
    EXPECT_TRUE(r.computer_id.empty());
    EXPECT_TRUE(r.tenant_id.empty());
    EXPECT_TRUE(r.tenant_name.empty());
    EXPECT_EQ(r.hwid, full_record().hwid);
    EXPECT_EQ(r.gateway_url, full_record().gateway_url);
    EXPECT_TRUE(r.gateway_locked);
    EXPECT_FALSE(r.unattended_hash.empty());
    if (new_identity) {
      EXPECT_NE(r.swid, kSwid);
      EXPECT_EQ(r.swid.size(), 36u);
    } else {
      EXPECT_EQ(r.swid, kSwid);
    }
  }
}

TEST(DeviceRecord, ViewAndTenantChange) {
  DeviceRecord r = full_record();
  const DeviceView v = r.view();
  EXPECT_EQ(v.computer_id, "123456789");
  EXPECT_EQ(v.tenant_id, "tenant-1");
  EXPECT_EQ(v.gateway_url, "wss://gw.example:8443");
  EXPECT_TRUE(v.enrolled);
  EXPECT_TRUE(v.gateway_locked);
  EXPECT_TRUE(v.registration_token_locked);
  EXPECT_TRUE(v.unattended_enabled);

  EXPECT_FALSE(r.set_tenant("tenant-1"));
  EXPECT_TRUE(r.view().unattended_enabled);
  EXPECT_TRUE(r.set_tenant("tenant-9"));
  EXPECT_FALSE(r.view().unattended_enabled);
  EXPECT_TRUE(r.tenant_name.empty());
}

TEST(DeviceRecord, BackendIdentityCheck) {
  EXPECT_TRUE(check_backend_identity("", ""));
  EXPECT_TRUE(check_backend_identity("123456789", std::string(128, 't'), std::string(256, 'n')));
  EXPECT_EQ(check_backend_identity("12345678", "").error().to_string(),
            "device record failed validation: computer_id is malformed");
  EXPECT_EQ(check_backend_identity("", std::string(129, 't')).error().to_string(),
            "device record failed validation: tenant or unattended field is too large");
  EXPECT_FALSE(check_backend_identity("", "", std::string(257, 'n')));
}

TEST(DeviceRecord, RandomUuidForm) {
  const std::string a = random_uuid_v4();
  ASSERT_EQ(a.size(), 36u);
  EXPECT_EQ(a[14], '4');
  EXPECT_NE(std::string("89ab").find(a[19]), std::string::npos);
  EXPECT_NE(a, random_uuid_v4());
}

}  // namespace
}  // namespace pelm_service::device
