// What a person meets on the first day with the command line: each failure
// says what to do. Where the error's own text is fixed, it stays as it is
// and the way out goes on the log line beside it (standard output, the
// console log).
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "pelm-base/tests/support/test_account.hpp"
#include "pelm-service/tests/entry_process.hpp"

namespace pelm_service::cli {
namespace {

namespace fs = std::filesystem;

class FirstDayErrors : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root (and a test account)";
    std::string tmpl = "/tmp/pelm-guidance-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    ::chmod(dir_.c_str(), 0755);
  }
  void TearDown() override {
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }

  // A directory of mode `mode` below the test's own.
  fs::path directory(const std::string& name, mode_t mode) {
    const fs::path d = dir_ / name;
    fs::create_directories(d);
    ::chmod(d.c_str(), mode);
    return d;
  }
  // The built executable, linked in at `dir`/bin/zedeviv without the
  // bundle's modules beside it.
  std::string loose_program(const fs::path& dir) {
    const fs::path bin = dir / "bin";
    fs::create_directories(bin);
    ::chmod(bin.c_str(), 0755);
    const fs::path program = bin / "zedeviv";
    fs::create_hard_link(testing::zedeviv_binary(), program);
    return program.string();
  }
  // A configuration for an unreachable backend, with its IPC socket here.
  fs::path configuration(const fs::path& dir) {
    const fs::path config = dir / "pelm-service.json";
    std::ofstream(config) << "{\"backend_control_url\":\"wss://127.0.0.1:9/v1/ws\","
                          << "\"local_endpoint\":\"" << (dir / "agent-v1.sock").string() << "\"}";
    ::chmod(config.c_str(), 0644);
    return config;
  }

  static std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  fs::path dir_;
};

TEST_F(FirstDayErrors, EachFailureSaysWhatToDo) {
  auto account = pelm_test_support::TestAccount::create("guide");
  ASSERT_TRUE(account);
  const fs::path home = directory("home", 0777);

  const fs::path missing = dir_ / "no such" / "pelm-service.json";
  const fs::path etc = directory("etc", 0755);
  const fs::path config = configuration(etc);

  const fs::path open = directory("open", 0777);
  const std::string exposed = loose_program(open);
  const fs::path exposed_etc = directory("exposed-etc", 0755);
  const fs::path exposed_config = configuration(exposed_etc);
  ASSERT_EQ(testing::run_program({"--config", exposed_config.string(), "init"}).status, 0);

  // A program outside its bundle; the account runs this one too, since the
  // build's own may sit in a folder that only root can enter.
  const fs::path loose = directory("loose", 0755);
  const std::string outside = loose_program(loose);

  // A device file cut short.
  const fs::path broken_etc = directory("broken-etc", 0755);
  const fs::path broken_config = configuration(broken_etc);
  {
    std::ofstream(broken_etc / "device.bin") << "{\"version\":3,\"hwid\":";
    ::chmod((broken_etc / "device.bin").c_str(), 0600);
  }
  // A folder where init may make its configuration.
  const fs::path gw_config = directory("gw-etc", 0755) / "pelm-service.json";
  const fs::path no_package = dir_ / "no such" / "ZedeVIV.pkg";

  struct Row {
    const char* name;
    std::vector<std::string> args;
    std::optional<uid_t> as;
    std::string program;
    std::string error;  // standard error, whole (its start, when it ends in "...")
    std::string line;   // the console log line beside it, when there is one
  };
  const std::vector<Row> rows{
      {"install without root",
       {"install"},
       account->uid(),
       outside,
       "Error: install needs root: run it as root (sudo zedeviv install)\n",
       ""},
      {"uninstall without root",
       {"uninstall"},
       account->uid(),
       outside,
       "Error: uninstall needs root: run it as root (sudo zedeviv uninstall)\n",
       ""},
      {"update without root",
       {"update", "--from", "/nonexistent/ZedeVIV-9.9.9.dmg"},
       account->uid(),
       outside,
       "Error: update needs root: run it as root (sudo zedeviv update)\n",
       ""},
      {"no configuration",
       {"--config", missing.string(), "run"},
       std::nullopt,
       "",
       "Error: cannot read service configuration: No such file or directory (os error 2)\n",
       " ERROR there is no service configuration at " + missing.string() +
           ": make one with `zedeviv --config '" + missing.string() +
           "' init --gw <gateway URL>`\n"},
      {"no device file",
       {"--config", config.string(), "check"},
       std::nullopt,
       "",
       "Error: device storage I/O failed: No such file or directory (os error 2)\n",
       " ERROR there is no device file at " + (etc / "device.bin").string() +
           ": make it with `zedeviv --config " + config.string() + " init`\n"},
      {"an installer package that is not there",
       {"--config", config.string(), "init", "--token-from", no_package.string()},
       std::nullopt,
       "",
       "Error: No such file or directory (os error 2)\n",
       " ERROR the installer package named by --token-from cannot be read: " + no_package.string() +
           ": give the path of the package this run belongs to, or leave --token-from out\n"},
      {"a device file cut short",
       {"--config", broken_config.string(), "identity"},
       std::nullopt,
       "",
       "Error: invalid device record: EOF while parsing...",
       " ERROR the device file " + (broken_etc / "device.bin").string() +
           " cannot be read as this computer's record (it holds the enrolment): put back a copy "
           "of it if there is one; otherwise move it aside and run `zedeviv --config " +
           broken_config.string() + " init`, which enrols the computer anew\n"},
      {"a gateway that is not a URL",
       {"--config", gw_config.string(), "init", "--gw", "gateway.example.com"},
       std::nullopt,
       "",
       "Error: invalid registration gateway: URL has no scheme\n",
       " ERROR the gateway is given as wss://HOST[:PORT], for example "
       "wss://gateway.example.com:8443\n"},
      {"an unencrypted gateway",
       {"--config", gw_config.string(), "init", "--gw", "ws://gateway.example.com:8080"},
       std::nullopt,
       "",
       "Error: invalid registration gateway: insecure gateway is disabled\n",
       " ERROR the gateway ws://gateway.example.com:8080 is not encrypted: use wss://HOST[:PORT], "
       "or, on a development stand only, pass --allow-insecure-ws when the configuration is "
       "first made\n"},
      {"an executable below a directory others can write",
       {"--config", exposed_config.string(), "run"},
       std::nullopt,
       exposed,
       "Error: unsafe service directory: " + open.string() + "\n",
       " ERROR the service's executable lies below " + open.string() +
           ", which is writable by group or others (mode 0777); a root service starts only from "
           "directories that nobody but root can change: put the application in a directory of "
           "root's that others cannot write (the package installs it in /Library/ZedeVIV)\n"},
      {"an executable outside its bundle",
       {"agent"},
       std::nullopt,
       outside,
       "Error: ZedeVIV is not running from its application bundle: run "
       "ZedeVIV.app/Contents/MacOS/zedeviv, which finds its modules in "
       "ZedeVIV.app/Contents/Frameworks (" +
           (loose / "Frameworks" / "libzedeviv_agent.so").string() + " is missing)\n",
       ""},
      // A window role is the windows module's, which holds the toolkit.
      {"a window role outside its bundle",
       {"agent", "--role=permissions"},
       std::nullopt,
       outside,
       "Error: ZedeVIV is not running from its application bundle: run "
       "ZedeVIV.app/Contents/MacOS/zedeviv, which finds its modules in "
       "ZedeVIV.app/Contents/Frameworks (" +
           (loose / "Frameworks" / "libzedeviv_windows.so").string() + " is missing)\n",
       ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    testing::RunOptions options;
    options.uid = row.as;
    options.program = row.program;
    options.env["NO_COLOR"] = "1";
    options.env["HOME"] = home.string();
    const auto r = testing::run_program(row.args, options);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    if (row.error.ends_with("...")) {
      EXPECT_TRUE(r.err.starts_with(row.error.substr(0, row.error.size() - 3))) << r.err;
    } else {
      EXPECT_EQ(r.err, row.error) << r.out;
    }
    if (!row.line.empty()) {
      EXPECT_NE(r.out.find(row.line), std::string::npos) << r.out;
    }
  }
  // Nothing of the failed commands was made.
  EXPECT_FALSE(fs::exists(missing.parent_path()));
  EXPECT_FALSE(fs::exists(etc / "device.bin"));
  EXPECT_FALSE(fs::exists(home / "Library"));
  EXPECT_EQ(read(broken_etc / "device.bin"), "{\"version\":3,\"hwid\":");
}

// The console log is for a terminal: in a pipe or a file (what a script or
// a service manager reads) it carries no colour codes, also without
// NO_COLOR.
TEST_F(FirstDayErrors, NoColourCodesOutsideATerminal) {
  ::unsetenv("NO_COLOR");
  testing::RunOptions options;
  const auto r = testing::run_program(
      {"--config", (dir_ / "none" / "pelm-service.json").string(), "check"}, options);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find(" ERROR there is no service configuration at "), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << r.out;
}

}  // namespace
}  // namespace pelm_service::cli
