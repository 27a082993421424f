// A root command trusts a configuration only when nobody but root can change
// it: every command that loads the machine-mode configuration refuses one
// that another account could write (the file, its directory or any directory
// above), naming the file or directory, before anything starts.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "pelm-base/tests/support/root_only_dir.hpp"
#include "pelm-service/tests/entry_process.hpp"

namespace pelm_service::cli {
namespace {

namespace fs = std::filesystem;

class ConfigurationProtection : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    program_ = programs_.link_program(testing::zedeviv_binary(), "zedeviv").string();
    std::string tmpl = "/tmp/pelm-protect-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    ::chmod(dir_.c_str(), 0755);
    etc_ = dir_ / "etc";
    fs::create_directory(etc_);
    ::chmod(etc_.c_str(), 0755);
    config_ = etc_ / "pelm-service.json";
    // An unreachable backend: a command that went on would not end by itself.
    std::ofstream(config_) << "{\"backend_control_url\":\"https://127.0.0.1:9/\","
                           << "\"local_endpoint\":\"" << (dir_ / "run" / "agent-v1.sock").string()
                           << "\"}";
    ::chmod(config_.c_str(), 0644);
  }
  void TearDown() override {
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }

  // The command, ended after 20 s at the latest.
  testing::RunResult run(const std::vector<std::string>& command) { return run(command, config_); }
  testing::RunResult run(const std::vector<std::string>& command, const fs::path& config) {
    std::vector<std::string> args{"20", program_, "--config", config.string()};
    args.insert(args.end(), command.begin(), command.end());
    testing::RunOptions options;
    options.program = "/usr/bin/timeout";
    options.env["NO_COLOR"] = "1";
    return testing::run_program(args, options);
  }

  pelm_base::test_support::RootOnlyDir programs_;
  std::string program_;
  fs::path dir_;
  fs::path etc_;
  fs::path config_;
};

TEST_F(ConfigurationProtection, EveryCommandRefusesAConfigurationOthersCanChange) {
  const std::vector<std::vector<std::string>> commands{
      {"run"},   {"service"},  {"init", "--gw", "wss://127.0.0.1:9/v1/ws"},
      {"check"}, {"identity"}, {"update", "--from", "/nonexistent/ZedeVIV-1.0.0.dmg"}};
  struct Case {
    const char* name;
    std::function<void()> spoil;
    std::function<void()> mend;
    std::string refusal;
  };
  const std::string file = "unsafe configuration file " + config_.string() + ": ";
  const std::string directory = "unsafe configuration directory " + etc_.string() + ": ";
  const std::string above = "unsafe configuration directory " + dir_.string() + ": ";
  const std::vector<Case> cases{
      {"writable by others", [&] { ::chmod(config_.c_str(), 0666); },
       [&] { ::chmod(config_.c_str(), 0644); }, file},
      {"writable by its group", [&] { ::chmod(config_.c_str(), 0664); },
       [&] { ::chmod(config_.c_str(), 0644); }, file},
      {"owned by another account", [&] { (void)::chown(config_.c_str(), 65534, 65534); },
       [&] { (void)::chown(config_.c_str(), 0, 0); }, file},
      {"in a directory others can write", [&] { ::chmod(etc_.c_str(), 0777); },
       [&] { ::chmod(etc_.c_str(), 0755); }, directory},
      {"below a directory others can write", [&] { ::chmod(dir_.c_str(), 0777); },
       [&] { ::chmod(dir_.c_str(), 0755); }, above},
      {"below a symbolic link",
       [&] {
         fs::rename(etc_, dir_ / "real");
         fs::create_directory_symlink(dir_ / "real", etc_);
       },
       [&] {
         fs::remove(etc_);
         fs::rename(dir_ / "real", etc_);
       },
       directory + "is a symbolic link"},
  };
  for (const auto& c : cases) {
    c.spoil();
    for (const auto& command : commands) {
      SCOPED_TRACE(std::string(c.name) + ": " + command.front());
      const auto r = run(command);
      EXPECT_EQ(r.status, 1) << r.out << r.err;
      EXPECT_NE(r.err.find(c.refusal), std::string::npos) << r.err;
      EXPECT_FALSE(fs::exists(dir_ / "run")) << "the service started";
    }
    c.mend();
  }
  // `init` checks before it writes: in a directory others can write, a
  // missing configuration is refused and nothing is created.
  fs::remove(config_);
  for (const fs::path& open : {etc_, dir_}) {
    SCOPED_TRACE(open.string());
    ::chmod(open.c_str(), 0777);
    const auto r = run({"init", "--gw", "wss://127.0.0.1:9/v1/ws"});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.err.find("unsafe configuration directory " + open.string() + ": has mode 0777"),
              std::string::npos)
        << r.err;
    EXPECT_FALSE(fs::exists(config_));
    EXPECT_FALSE(fs::exists(etc_ / "device.bin"));
    ::chmod(open.c_str(), 0755);
  }
  std::ofstream(config_) << "{\"backend_control_url\":\"https://127.0.0.1:9/\"}";
  ::chmod(config_.c_str(), 0644);

  // The same file, protected, passes the check (what fails then is the
  // device record that was never initialised).
  const auto r = run({"check"});
  EXPECT_EQ(r.err.find("unsafe configuration"), std::string::npos) << r.err;
}

// "a/link/../etc": lexically the configuration beside the link, for the
// kernel a directory beside the link's target that was never judged (here
// below one that others can write), where the device file would go. Every
// command refuses the link and writes nothing there.
TEST_F(ConfigurationProtection, ALinkThatADotDotLeavesAgainIsRefused) {
  const fs::path a = dir_ / "a";
  const fs::path open = dir_ / "open";
  fs::create_directories(a / "etc");
  fs::create_directories(open / "deep");
  fs::create_directories(open / "etc");
  ::chmod(a.c_str(), 0755);
  ::chmod((a / "etc").c_str(), 0755);
  ::chmod(open.c_str(), 0777);
  fs::copy_file(config_, a / "etc" / "pelm-service.json");
  // What another account put where the kernel looks.
  fs::copy_file(config_, open / "etc" / "pelm-service.json");
  fs::create_directory_symlink(open / "deep", a / "link");
  const fs::path linked = a / "link" / ".." / "etc" / "pelm-service.json";
  const std::vector<std::vector<std::string>> commands{
      {"init", "--gw", "wss://127.0.0.1:9/v1/ws"},
      {"run"},
      {"service"},
      {"check"},
      {"identity"},
      {"update", "--from", "/nonexistent/ZedeVIV-1.0.0.dmg"}};
  for (const auto& command : commands) {
    SCOPED_TRACE(command.front());
    const auto r = run(command, linked);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.err.find("unsafe configuration directory " + (a / "link").string() +
                         ": is a symbolic link"),
              std::string::npos)
        << r.err;
    EXPECT_FALSE(fs::exists(open / "etc" / "device.bin"));
    EXPECT_FALSE(fs::exists(a / "etc" / "device.bin"));
    EXPECT_FALSE(fs::exists(dir_ / "run")) << "the service started";
  }
}

}  // namespace
}  // namespace pelm_service::cli
