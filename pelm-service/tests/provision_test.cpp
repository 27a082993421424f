// Provisioning inputs and their precedence, with the managed preferences and
// the firmware identity under a test root.
#include "pelm-service/src/provision/provision.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "device_test_util.hpp"
#include "pelm-base/src/paths/paths.hpp"
#include "pelm-service/src/config/config.hpp"
#include "pelm-service/src/device/store.hpp"

namespace pelm_service::provision {
namespace {

using namespace device_testing;
using namespace std::string_literals;

constexpr const char* kTokenA = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
constexpr const char* kTokenB = "b-b_b-b_b-b_b-b_b-b_b-b_b-b_b-b_b-b_b-b_b-b";

TEST(BakedToken, Search) {
  const std::string m = "PELM-ENROLL:";
  struct Case {
    std::string name;
    std::string tail;
    std::string want;  // empty: none
  };
  const std::vector<Case> cases = {
      {"alone", m + kTokenA, kTokenA},
      {"the last one wins", m + kTokenA + "xx" + m + kTokenB + "\0\1"s, kTokenB},
      {"a last marker with 42 valid characters and a space falls back",
       m + kTokenA + "..." + m + std::string(kTokenB).substr(0, 42) + " ", kTokenA},
      {"and without an earlier one there is none", m + std::string(kTokenB).substr(0, 42) + " ",
       ""},
      {"too few bytes after the last marker", m + kTokenA + m + "abc", kTokenA},
      {"a 44th character does not matter", m + kTokenA + "Z", kTokenA},
      {"nothing", std::string(100, 'x'), ""},
      {"lower case marker", "pelm-enroll:" + std::string(kTokenA), ""},
  };
  for (const auto& c : cases) {
    auto t = find_baked_token(c.tail);
    if (c.want.empty()) {
      EXPECT_FALSE(t) << c.name;
    } else {
      ASSERT_TRUE(t) << c.name;
      EXPECT_EQ(t->expose(), c.want) << c.name;
    }
  }
}

TEST(BakedToken, OnlyTheLast64KiBOfTheFileCount) {
  TempDir dir;
  const std::string m = "PELM-ENROLL:";
  // An early marker more than 64 KiB before the end is not seen.
  write_file(dir / "early.pkg", m + kTokenA + std::string(70000, 'x'));
  auto early = baked_token(dir / "early.pkg");
  ASSERT_TRUE(early);
  EXPECT_FALSE(*early);
  // One inside the tail of a large file is.
  write_file(dir / "late.pkg", std::string(300000, '\x7f') + m + kTokenB + std::string(1000, '\0'));
  auto late = baked_token(dir / "late.pkg");
  ASSERT_TRUE(late && *late);
  EXPECT_EQ((*late)->expose(), kTokenB);
  auto missing = baked_token(dir / "none.pkg");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(), "No such file or directory (os error 2)");
}

class Provisioning : public ::testing::Test {
 protected:
  Provisioning() {
    pelm_base::paths::set_test_root(root_.path());
    ::unsetenv("PELM_REGISTRATION_TOKEN");
  }
  ~Provisioning() override {
    pelm_base::paths::set_test_root({});
    ::unsetenv("PELM_REGISTRATION_TOKEN");
  }

  std::filesystem::path config() const { return dir_ / "ZedeVIV" / "pelm-service.json"; }
  std::filesystem::path device() const { return dir_ / "ZedeVIV" / "device.bin"; }
  void managed(const std::string& json, mode_t mode = 0644) {
    const auto file = pelm_base::paths::system(pelm_base::paths::kManagedPreferences);
    std::filesystem::create_directories(file.parent_path());
    write_file(file, json, mode);
  }
  std::expected<std::string, ProvisionError> init(std::optional<std::string> gw,
                                                  std::optional<std::filesystem::path> token = {},
                                                  bool insecure = false) {
    InitOptions o;
    o.gateway = std::move(gw);
    o.config_path = config();
    o.token_from = std::move(token);
    o.allow_insecure_ws = insecure;
    return initialize_device_blocking(std::move(o));
  }
  device::DeviceRecord record() const {
    auto r = device::load_existing_blocking(device());
    EXPECT_TRUE(r) << r.error().to_string();
    return r ? std::move(*r) : device::DeviceRecord{};
  }
  static std::string default_gateway() {
    return "wss://" + std::string(config::default_backend_host());
  }

  TempDir root_;
  TempDir dir_;
  HardwareScope hw_{"4c4c4544-0042-3510-8050-b4c04f4e3432"};
};

TEST_F(Provisioning, FreshInitWritesConfigurationAndUnregisteredDevice) {
  auto r = init("https://gw.example/v1/ws");
  ASSERT_TRUE(r) << r.error().to_string();
  const auto rec = record();
  EXPECT_EQ(*r, "initialized unregistered device " + rec.swid);
  EXPECT_TRUE(std::filesystem::exists(config()));
  EXPECT_EQ(rec.gateway_url, "wss://gw.example");
  EXPECT_TRUE(rec.gateway_locked);
  // The configuration names the gateway's backend, no placeholder.
  auto written = config::ServiceConfig::load(config());
  ASSERT_TRUE(written) << written.error().to_string();
  EXPECT_EQ(written->backend_control_url, "wss://gw.example/v1/ws");
  EXPECT_TRUE(rec.registration_token.empty());
  EXPECT_FALSE(rec.registration_token_locked);
}

TEST_F(Provisioning, GatewayPrecedenceAndLock) {
  struct Case {
    std::string name;
    std::string managed;  // the file's text, or empty for none
    mode_t mode;
    std::optional<std::string> gw;
    std::string want;
    bool locked;
  };
  const std::vector<Case> cases = {
      {"forced managed gateway beats --gw", R"({"gateway":"https://managed.example"})", 0644,
       "wss://cli.example", "wss://managed.example", true},
      {"an empty managed value is none", R"({"gateway":""})", 0644, "wss://cli.example",
       "wss://cli.example", true},
      {"a non-string managed value is none", R"({"gateway":5})", 0644, "wss://cli.example",
       "wss://cli.example", true},
      {"an unprotected file is ignored", R"({"gateway":"wss://managed.example"})", 0666,
       "wss://cli.example", "wss://cli.example", true},
      {"the built-in default is not a lock", "", 0644,
       "https://" + std::string(config::default_backend_host()) + "/v1/ws/", default_gateway(),
       false},
      {"no override: the configuration's gateway", "", 0644, std::nullopt, default_gateway(),
       false},
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(dir_.path() / "ZedeVIV");
    std::filesystem::remove_all(root_.path() / "Library");
    if (!c.managed.empty()) managed(c.managed, c.mode);
    auto r = init(c.gw);
    ASSERT_TRUE(r) << c.name << ": " << r.error().to_string();
    const auto rec = record();
    EXPECT_EQ(rec.gateway_url, c.want) << c.name;
    EXPECT_EQ(rec.gateway_locked, c.locked) << c.name;
  }
}

TEST_F(Provisioning, TokenPrecedence) {
  TempDir pkgs;
  write_file(pkgs / "pkg", std::string(1000, 'p') + "PELM-ENROLL:" + kTokenB);
  struct Case {
    std::string name;
    std::optional<std::string> env;
    std::string managed;
    std::optional<std::filesystem::path> file;
    std::string want;
  };
  const std::vector<Case> cases = {
      // With the variable set, neither the managed value nor the (missing) file is read.
      {"environment first", "env-token", R"({"registration_token":"managed-token"})",
       pkgs / "missing", "env-token"},
      {"then the managed value", std::nullopt, R"({"registration_token":"managed-token"})",
       pkgs / "missing", "managed-token"},
      {"then the installer package", std::nullopt, "", pkgs / "pkg", kTokenB},
      {"else none", std::nullopt, "", std::nullopt, ""},
      {"a package without a marker gives none", std::nullopt, "", config(), ""},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(device());
    std::filesystem::remove_all(root_.path() / "Library");
    if (!c.managed.empty()) managed(c.managed);
    if (c.env) {
      ::setenv("PELM_REGISTRATION_TOKEN", c.env->c_str(), 1);
    } else {
      ::unsetenv("PELM_REGISTRATION_TOKEN");
    }
    if (c.name == "a package without a marker gives none") {
      ASSERT_TRUE(init("wss://gw"));
    }
    std::filesystem::remove(device());
    auto r = init("wss://gw", c.file);
    ASSERT_TRUE(r) << c.name << ": " << r.error().to_string();
    const auto rec = record();
    EXPECT_EQ(rec.registration_token.expose(), c.want) << c.name;
    EXPECT_EQ(rec.registration_token_locked, !c.want.empty()) << c.name;
  }
}

TEST_F(Provisioning, FailuresEndTheCommandBeforeAnythingIsWritten) {
  struct Case {
    std::string name;
    std::optional<std::string> env;
    std::optional<std::string> gw;
    std::optional<std::filesystem::path> file;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"empty variable", "", "wss://gw", std::nullopt,
       "PELM_REGISTRATION_TOKEN must not be empty when set"},
      {"variable not UTF-8", "\xff\xfe", "wss://gw", std::nullopt,
       "PELM_REGISTRATION_TOKEN must be valid Unicode"},
      {"unreadable token file", std::nullopt, "wss://gw", dir_ / "missing.pkg",
       "No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    if (c.env) {
      ::setenv("PELM_REGISTRATION_TOKEN", c.env->c_str(), 1);
    } else {
      ::unsetenv("PELM_REGISTRATION_TOKEN");
    }
    auto r = init(c.gw, c.file);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().to_string(), c.error) << c.name;
    EXPECT_FALSE(std::filesystem::exists(config())) << c.name;
  }
  ::unsetenv("PELM_REGISTRATION_TOKEN");
  auto insecure = init("http://gw.example:8080");
  ASSERT_FALSE(insecure);
  EXPECT_EQ(insecure.error().to_string(),
            "invalid registration gateway: insecure gateway is disabled");
  EXPECT_FALSE(std::filesystem::exists(device()));
}

TEST_F(Provisioning, InsecureGatewaysNeedTheConfiguration) {
  auto r = init("http://gw.example:8080", std::nullopt, true);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(record().gateway_url, "ws://gw.example:8080");
  // An existing configuration that does not allow it refuses the flag.
  write_file(config(), R"({"backend_control_url":"wss://b.example/v1/ws"})", 0644);
  auto again = init("http://gw.example:8080", std::nullopt, true);
  ASSERT_FALSE(again);
  EXPECT_NE(again.error().to_string().find("--allow-insecure-ws was requested but"),
            std::string::npos)
      << again.error().to_string();
  auto plain = init("http://gw.example:8080");
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().to_string(),
            "invalid registration gateway: insecure gateway is disabled");
}

TEST_F(Provisioning, ARegisteredDeviceIsPreserved) {
  ASSERT_TRUE(init("wss://first.example"));
  auto rec = record();
  rec.machine_enrollment_id = kEnrollmentId;
  rec.machine_credential = SecretString(kCredential);
  rec.computer_id = "123456789";
  ASSERT_TRUE(device::store_blocking(device(), rec));
  const std::string before = read_file(device());

  ::setenv("PELM_REGISTRATION_TOKEN", "tok", 1);
  auto r = init("wss://second.example");
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(*r, std::string("preserved registered device ") + kEnrollmentId);
  EXPECT_EQ(read_file(device()), before);
}

TEST_F(Provisioning, AnUnregisteredDeviceKeepsItsGatewayWithoutAnOverride) {
  ASSERT_TRUE(init("wss://first.example"));
  const std::string swid = record().swid;
  auto r = init(std::nullopt);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "initialized unregistered device " + swid);
  EXPECT_EQ(record().gateway_url, "wss://first.example");
  ASSERT_TRUE(init("wss://second.example"));
  EXPECT_EQ(record().gateway_url, "wss://second.example");
  EXPECT_EQ(record().swid, swid);
}

}  // namespace
}  // namespace pelm_service::provision
