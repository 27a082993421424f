// `init`, `identity` and `check` through the built zedeviv executable.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "device_test_util.hpp"
#include "entry_process.hpp"
#include "pelm-base/tests/support/skip_or_fail.hpp"
#include "pelm-base/tests/support/test_account.hpp"
#include "pelm-service/src/device/store.hpp"

namespace pelm_service {
namespace {

using device_testing::kCredential;
using device_testing::kEnrollmentId;
using device_testing::mode_of;
using device_testing::read_file;
using device_testing::TempDir;
using device_testing::write_file;
using testing::run_program;
using testing::RunOptions;
using testing::RunResult;

// The token that the test installer package carries in its tail.
constexpr const char* kBakedToken = "Zk9vYmFyLWVucm9sbG1lbnQtdG9rZW4tZm9yLXRlc3Q";

class CliEnrolment : public ::testing::Test {
 protected:
  CliEnrolment() {
    std::filesystem::create_directories(root_.path());
    // The fixed system paths (managed preferences, firmware identity) of the
    // child live under an empty test root.
    options_.env["PELM_TEST_ROOT"] = root_.path().string();
    options_.env["NO_COLOR"] = "1";
    ::unsetenv("PELM_REGISTRATION_TOKEN");
  }

  std::filesystem::path config() const { return dir_ / "etc" / "pelm-service.json"; }
  std::filesystem::path device() const { return dir_ / "etc" / "device.bin"; }
  RunResult zedeviv(std::vector<std::string> args) {
    std::vector<std::string> all = {"--config", config().string()};
    all.insert(all.end(), args.begin(), args.end());
    return run_program(all, options_);
  }
  // An installer package: payload, an older token more than 64 KiB before
  // the end (not to be used), and the token near the end.
  std::filesystem::path make_package() {
    const auto path = dir_ / "ZedeVIV-0.1.351.pkg";
    std::string bytes = "xar!" + std::string(5000, '\x01');
    bytes += "PELM-ENROLL:OLDOLDOLDOLDOLDOLDOLDOLDOLDOLDOLDOLDOLDOLDOLDOLDO";
    bytes += std::string(80000, '\xee');
    bytes += "PELM-ENROLL:";
    bytes += kBakedToken;
    bytes += std::string(512, '\0');
    write_file(path, bytes, 0644);
    return path;
  }

  TempDir dir_;
  TempDir root_;
  RunOptions options_;
};

TEST_F(CliEnrolment, InitWithABakedTokenThenIdentityAndCheck) {
  if (testing::zedeviv_binary().empty()) PELM_SKIP_OR_FAIL_UNDER_CI() << "no zedeviv binary";
  const auto pkg = make_package();
  const RunResult first =
      zedeviv({"init", "--gw", "https://GW.example:8443/v1/ws", "--token-from", pkg.string()});
  ASSERT_EQ(first.status, 0) << first.err;
  ASSERT_TRUE(first.out.starts_with("initialized unregistered device ")) << first.out;
  const std::string swid =
      first.out.substr(std::string("initialized unregistered device ").size(), 36);
  EXPECT_EQ(first.out, "initialized unregistered device " + swid + "\n");
  EXPECT_EQ(first.err, "");

  // The configuration and a private device file with the keys in order.
  EXPECT_TRUE(std::filesystem::exists(config()));
  EXPECT_EQ(mode_of(device()), 0600u);
  EXPECT_EQ(mode_of(device().parent_path()), 0700u);
  const std::string text = read_file(device());
  const std::string expected_prefix =
      "{\"version\":3,\"machine_enrollment_id\":\"\",\"machine_credential\":\"\",\"hwid\":"
      "\"generated:";
  EXPECT_TRUE(text.starts_with(expected_prefix)) << text;
  EXPECT_NE(text.find("\",\"swid\":\"" + swid +
                      "\",\"gateway_url\":\"wss://GW.example:8443\",\"gateway_locked\":true,"
                      "\"registration_token_locked\":true,\"registration_token\":\"" +
                      kBakedToken +
                      "\",\"computer_id\":\"\",\"tenant_id\":\"\",\"tenant_name\":\"\","
                      "\"unattended_hash\":\"\"}"),
            std::string::npos)
      << text;
  // The token is never printed.
  EXPECT_EQ(first.out.find(kBakedToken), std::string::npos);

  // A second init keeps the record.
  const RunResult second = zedeviv({"init"});
  ASSERT_EQ(second.status, 0) << second.err;
  EXPECT_EQ(second.out, first.out);
  EXPECT_EQ(read_file(device()), text);

  const RunResult identity = zedeviv({"identity"});
  ASSERT_EQ(identity.status, 0) << identity.err;
  EXPECT_EQ(identity.out, "pending:" + swid + "\n");

  const RunResult check = zedeviv({"check"});
  ASSERT_EQ(check.status, 0) << check.err;
  EXPECT_EQ(check.out, "configuration is valid\n");
}

TEST_F(CliEnrolment, IdentityOfARegisteredDeviceAndPreservingInit) {
  if (testing::zedeviv_binary().empty()) PELM_SKIP_OR_FAIL_UNDER_CI() << "no zedeviv binary";
  ASSERT_EQ(zedeviv({"init", "--gw", "wss://gw.example"}).status, 0);
  auto rec = device::load_existing_blocking(device());
  ASSERT_TRUE(rec);
  rec->machine_enrollment_id = kEnrollmentId;
  rec->machine_credential = pelm_base::secret::SecretString(kCredential);
  rec->unattended_hash = pelm_base::secret::SecretString("$argon2id$secret-hash");
  ASSERT_TRUE(device::store_blocking(device(), *rec));

  RunResult id = zedeviv({"identity"});
  ASSERT_EQ(id.status, 0) << id.err;
  EXPECT_EQ(id.out, std::string(kEnrollmentId) + "\n");
  rec->computer_id = "123456789";
  ASSERT_TRUE(device::store_blocking(device(), *rec));
  id = zedeviv({"identity"});
  EXPECT_EQ(id.out, std::string(kEnrollmentId) + " 123456789\n");
  for (const std::string& secret : {std::string(kCredential), std::string("secret-hash")}) {
    EXPECT_EQ(id.out.find(secret), std::string::npos);
    EXPECT_EQ(id.err.find(secret), std::string::npos);
  }

  options_.env["PELM_REGISTRATION_TOKEN"] = "env-token";
  const std::string before = read_file(device());
  RunResult init = zedeviv({"init", "--gw", "wss://other.example"});
  ASSERT_EQ(init.status, 0) << init.err;
  EXPECT_TRUE(
      init.out.ends_with(std::string("\npreserved registered device ") + kEnrollmentId + "\n"))
      << init.out;
  // The gateway given is not the one the enrolment keeps: said so.
  EXPECT_NE(init.out.find(" WARN this device is enrolled through its gateway, which stays; the "
                          "gateway given is not used (enrol again to move it) "
                          "gateway=\"wss://gw.example\" given=\"wss://other.example\"\n"),
            std::string::npos)
      << init.out;
  EXPECT_EQ(read_file(device()), before);
  init = zedeviv({"init", "--gw", "wss://gw.example"});
  EXPECT_EQ(init.out, std::string("preserved registered device ") + kEnrollmentId + "\n");
}

// A second init with another gateway says what it changed; one with the same
// says nothing more than its line.
TEST_F(CliEnrolment, ASecondInitSaysThatItChangedTheGateway) {
  if (testing::zedeviv_binary().empty()) PELM_SKIP_OR_FAIL_UNDER_CI() << "no zedeviv binary";
  ASSERT_EQ(zedeviv({"init", "--gw", "wss://first.example:8443"}).status, 0);
  RunResult again = zedeviv({"init", "--gw", "https://second.example/v1"});
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_NE(again.out.find(" INFO registration gateway changed from=\"wss://first.example:8443\" "
                           "to=\"wss://second.example\"\n"),
            std::string::npos)
      << again.out;
  again = zedeviv({"init", "--gw", "wss://second.example"});
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_TRUE(again.out.starts_with("initialized unregistered device ")) << again.out;
  EXPECT_EQ(again.out.find('\n'), again.out.size() - 1) << again.out;
}

// `init --config ./pelm-service.json` works in the folder it is given. A
// folder that init did not make keeps its mode: one that others cannot
// write is used as it is, one that they can is refused with the reason
// beside the refusal. A folder that init makes is made private.
TEST_F(CliEnrolment, InitNeverChangesTheModeOfAFolderItDidNotMake) {
  if (testing::zedeviv_binary().empty()) PELM_SKIP_OR_FAIL_UNDER_CI() << "no zedeviv binary";
  auto account = pelm_test_support::TestAccount::create("folders");
  ASSERT_TRUE(account) << "needs root";
  ::chmod(dir_.path().c_str(), 0755);
  // The built program, where the account can reach it.
  const std::filesystem::path bin = dir_ / "bin";
  std::filesystem::create_directories(bin);
  ::chmod(bin.c_str(), 0755);
  std::filesystem::create_hard_link(testing::zedeviv_binary(), bin / "zedeviv");
  struct Row {
    const char* name;
    std::optional<uid_t> as;
    mode_t mode;         // of the working folder
    const char* config;  // relative to it
    bool refused;
    std::string line;  // on standard output
  };
  const std::vector<Row> rows{
      {"root, a folder of root's", std::nullopt, 0755, "./pelm-service.json", false, ""},
      {"an account, a folder of its own", account->uid(), 0755, "./pelm-service.json", false, ""},
      {"an account, a folder its group can write", account->uid(), 0775, "./pelm-service.json",
       true,
       " ERROR the device file holds this computer's credential, so it is kept only in a "
       "folder that nobody else can write: close "},
      {"root, a folder init makes", std::nullopt, 0755, "./made/pelm-service.json", false, ""},
      {"an account, a folder init makes", account->uid(), 0755, "./made/pelm-service.json", false,
       ""},
  };
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::filesystem::path work = dir_ / ("work-" + std::to_string(n++));
    std::filesystem::create_directories(work);
    if (row.as) ASSERT_EQ(::chown(work.c_str(), *row.as, *row.as), 0);
    ::chmod(work.c_str(), row.mode);
    RunOptions options = options_;
    options.uid = row.as;
    options.program = "/usr/bin/env";
    const RunResult r = run_program({"-C", work.string(), (bin / "zedeviv").string(), "--config",
                                     row.config, "init", "--gw", "wss://gw.example"},
                                    options);
    EXPECT_EQ(r.status, row.refused ? 1 : 0) << r.out << r.err;
    EXPECT_EQ(mode_of(work), row.mode);
    const std::filesystem::path folder = (work / row.config).parent_path();
    EXPECT_EQ(std::filesystem::exists(folder / "device.bin"), !row.refused);
    if (folder != work / ".") EXPECT_EQ(mode_of(folder), 0700u);
    if (!row.line.empty()) EXPECT_NE(r.out.find(row.line), std::string::npos) << r.out;
    if (row.as && !row.refused) {
      // Not the machine's path: init says where the configuration went.
      EXPECT_NE(r.out.find(" INFO wrote the configuration path="), std::string::npos) << r.out;
    }
  }
}

TEST_F(CliEnrolment, FailuresPrintTheirErrorAndExitWithOne) {
  if (testing::zedeviv_binary().empty()) PELM_SKIP_OR_FAIL_UNDER_CI() << "no zedeviv binary";
  // check without a device file fails with the loader's error.
  std::filesystem::create_directories(config().parent_path());
  write_file(config(), R"({"backend_control_url":"wss://b.example/v1/ws"})", 0644);
  RunResult check = zedeviv({"check"});
  EXPECT_EQ(check.status, 1);
  // Nothing printed but the log line that says which file to make and how.
  EXPECT_TRUE(check.out.ends_with(" ERROR there is no device file at " + device().string() +
                                  ": make it with `zedeviv --config " + config().string() +
                                  " init`\n"))
      << check.out;
  EXPECT_EQ(check.out.find('\n'), check.out.size() - 1) << check.out;
  EXPECT_EQ(check.err,
            "Error: device storage I/O failed: No such file or directory (os error 2)\n");

  // identity reads a configuration that does not validate.
  ASSERT_EQ(zedeviv({"init"}).status, 0);
  write_file(config(), R"({"backend_control_url":"wss://b.example/v1/ws","local_endpoint":""})",
             0644);
  EXPECT_EQ(zedeviv({"check"}).status, 1);
  const RunResult identity = zedeviv({"identity"});
  EXPECT_EQ(identity.status, 0) << identity.err;
  EXPECT_TRUE(identity.out.starts_with("pending:")) << identity.out;

  // A corrupt device file is reported and left alone.
  write_file(config(), R"({"backend_control_url":"wss://b.example/v1/ws"})", 0644);
  write_file(device(), "{\"version\":3} trailing");
  const RunResult corrupt = zedeviv({"init"});
  EXPECT_EQ(corrupt.status, 1);
  EXPECT_TRUE(corrupt.err.starts_with("Error: invalid device record: trailing characters"))
      << corrupt.err;
  EXPECT_EQ(read_file(device()), "{\"version\":3} trailing");

  // A device file that others can read is refused.
  write_file(device(), "{}", 0644);
  const RunResult open = zedeviv({"identity"});
  EXPECT_EQ(open.status, 1);
  EXPECT_EQ(open.err, "Error: device file protection failed: " + device().string() +
                          " has mode 0644; group and others must have no access\n");

  const RunResult empty = run_program({"--config", "", "check"}, options_);
  EXPECT_EQ(empty.status, 1);
  EXPECT_EQ(empty.err, "Error: cannot make an empty path absolute\n");

  options_.env["PELM_REGISTRATION_TOKEN"] = "";
  const RunResult env = zedeviv({"init", "--gw", "wss://gw.example"});
  EXPECT_EQ(env.status, 1);
  EXPECT_EQ(env.err, "Error: PELM_REGISTRATION_TOKEN must not be empty when set\n");
}

// A gateway whose host or port no client can parse is refused before
// anything is stored: a stored gateway overrides the configuration, so the
// service would retry it for ever.
TEST_F(CliEnrolment, InitRefusesAGatewayNoClientCanReach) {
  if (testing::zedeviv_binary().empty()) PELM_SKIP_OR_FAIL_UNDER_CI() << "no zedeviv binary";
  const std::pair<const char*, const char*> rows[] = {
      {"wss://exa%mple.com:99999", "invalid URL: invalid host"},
      {"wss://example.com:99999", "invalid URL: invalid port"},
  };
  for (const auto& [gateway, reason] : rows) {
    SCOPED_TRACE(gateway);
    std::error_code ec;
    std::filesystem::remove(device(), ec);
    const RunResult init = zedeviv({"init", "--gw", gateway});
    EXPECT_EQ(init.status, 1);
    EXPECT_EQ(init.err, std::string("Error: invalid registration gateway: ") + reason + "\n");
    EXPECT_FALSE(std::filesystem::exists(device()));
  }
  ASSERT_EQ(zedeviv({"init", "--gw", "wss://example.com:8443"}).status, 0);
}

// Every kind of configuration error reaches the person as "Error: " and the
// configuration error's text, with exit status 1, before anything is written.
TEST_F(CliEnrolment, ConfigurationErrorsThroughTheExecutable) {
  if (testing::zedeviv_binary().empty()) PELM_SKIP_OR_FAIL_UNDER_CI() << "no zedeviv binary";
  std::filesystem::create_directories(config().parent_path());
  struct Row {
    const char* file;
    const char* err_prefix;
  };
  const std::string url = R"("backend_control_url":"wss://b.example/v1/ws")";
  const Row rows[] = {
      {R"({"backend_control_url":"b.example/v1/ws"})",
       "Error: invalid service configuration: backend_control_url has no URL scheme\n"},
      {R"({"backend_control_url":"WSS://b.example/v1/ws"})",
       "Error: invalid service configuration: backend_control_url must use wss:// (ws:// "
       "requires allow_insecure_ws)\n"},
      {R"({"backend_control_url":"wss://u@b.example/v1/ws"})",
       "Error: invalid service configuration: backend_control_url must not contain "
       "credentials, fragment or query\n"},
      {R"({"backend_control_url":"wss://b.example/v1"})",
       "Error: invalid service configuration: backend_control_url must end with /v1/ws\n"},
      {R"({"session_poll_interval_ms":4999})",
       "Error: invalid service configuration: session_poll_interval_ms must be at least 5000\n"},
      {R"({"agent_bootstrap_timeout_ms":60001})",
       "Error: invalid service configuration: agent_bootstrap_timeout_ms must be in "
       "1000..=60000\n"},
      {R"({"backend_connect_timeout_ms":999})",
       "Error: invalid service configuration: backend_connect_timeout_ms must be in "
       "1000..=30000\n"},
      {R"({"max_control_lease_ms":300001})",
       "Error: invalid service configuration: max_control_lease_ms must be in 5000..=300000\n"},
      {R"({"local_endpoint":"   "})",
       "Error: invalid service configuration: local_endpoint is empty\n"},
      {R"({"session_poll_interval_ms":-1})", "Error: invalid service configuration JSON: "},
      {R"({"session_poll_interval_ms":30000.5})", "Error: invalid service configuration JSON: "},
      {R"({"allow_insecure_ws":false,"allow_insecure_ws":true})",
       "Error: invalid service configuration JSON: "},
      {R"({"local_endpoint":7})", "Error: invalid service configuration JSON: "},
      {"{} x", "Error: invalid service configuration JSON: "},
  };
  for (const Row& row : rows) {
    // The rows that test one other key keep a valid URL.
    std::string text = row.file;
    if (text.find("backend_control_url") == std::string::npos && text.starts_with("{\""))
      text = "{" + url + "," + text.substr(1);
    write_file(config(), text, 0644);
    const RunResult r = zedeviv({"check"});
    EXPECT_EQ(r.status, 1) << text;
    EXPECT_EQ(r.out, "") << text;
    EXPECT_TRUE(r.err.starts_with(row.err_prefix)) << text << "\n" << r.err;
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "one line: " << r.err;
    EXPECT_EQ(read_file(config()), text) << "the file is never rewritten";
    EXPECT_FALSE(std::filesystem::exists(device())) << text;
  }

  // An unreadable path is a read error, not a new file.
  std::filesystem::remove(config());
  std::filesystem::create_directories(config());
  const RunResult dir = zedeviv({"check"});
  EXPECT_EQ(dir.status, 1);
  EXPECT_TRUE(dir.err.starts_with("Error: cannot read service configuration: ")) << dir.err;
}

TEST_F(CliEnrolment, ARelativeConfigurationPathIsMadeAbsolute) {
  if (testing::zedeviv_binary().empty()) PELM_SKIP_OR_FAIL_UNDER_CI() << "no zedeviv binary";
  const std::filesystem::path rel =
      std::filesystem::relative(config(), std::filesystem::current_path());
  ASSERT_TRUE(rel.is_relative());
  const RunResult init =
      run_program({"--config", rel.string(), "init", "--gw", "wss://gw"}, options_);
  ASSERT_EQ(init.status, 0) << init.err;
  EXPECT_TRUE(std::filesystem::exists(device()));
}

TEST_F(CliEnrolment, ForcedManagedPreferencesWin) {
  if (testing::zedeviv_binary().empty()) PELM_SKIP_OR_FAIL_UNDER_CI() << "no zedeviv binary";
  const auto prefs = root_.path() / "Library" / "Managed Preferences" / "com.zedeviv.json";
  std::filesystem::create_directories(prefs.parent_path());
  write_file(prefs, R"({"gateway":"https://managed.example","registration_token":"managed-tok"})",
             0644);
  const RunResult init =
      zedeviv({"init", "--gw", "wss://cli.example", "--token-from", make_package().string()});
  ASSERT_EQ(init.status, 0) << init.err;
  auto rec = device::load_existing_blocking(device());
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->gateway_url, "wss://managed.example");
  EXPECT_EQ(rec->registration_token.expose(), "managed-tok");
}

}  // namespace
}  // namespace pelm_service
