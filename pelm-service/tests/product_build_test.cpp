// The product build honours no test variable: its zedeviv, run with
// PELM_TEST_ROOT and PELM_TEST_CA_FILE set, reads the fixed system path where
// it lies and refuses a backend whose CA is only in that file. The test
// build's zedeviv, run the same way, shows that each case would see a hook.
//
// The product executable comes from a build of its own (BUILD_TESTING=OFF,
// PELM_TEST_HOOKS=OFF), given to this build as PELM_PRODUCT_ZEDEVIV;
// scripts/test makes both.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "pelm-base/src/paths/paths.hpp"
#include "pelm-base/tests/support/dev_backend.hpp"
#include "pelm-base/tests/support/root_only_dir.hpp"
#include "pelm-base/tests/support/skip_or_fail.hpp"
#include "pelm-service/tests/entry_process.hpp"

#ifndef PELM_PRODUCT_ZEDEVIV
#define PELM_PRODUCT_ZEDEVIV ""
#endif

namespace pelm_service::product_testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using pelm_base::test_support::DevBackend;

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

bool wait_for(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return condition();
}

// A zedeviv run in the background, its output in a file; killed and reaped
// when the test ends.
class Background {
 public:
  Background(const std::string& program, const std::vector<std::string>& args,
             const fs::path& output, const std::vector<std::string>& env) {
    std::vector<std::string> storage{"zedeviv"};
    storage.insert(storage.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : storage) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      for (const auto& e : env) ::putenv(const_cast<char*>(e.c_str()));
      ::execv(program.c_str(), argv.data());
      ::_exit(127);
    }
    ::close(fd);
  }
  ~Background() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }

 private:
  pid_t pid_ = -1;
};

class ProductBuild : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string(PELM_PRODUCT_ZEDEVIV).empty()) {
      PELM_SKIP_OR_FAIL_UNDER_CI()
          << "no product build given (configure with -DPELM_PRODUCT_ZEDEVIV=...; "
             "scripts/test does)";
    }
    ASSERT_TRUE(fs::is_regular_file(PELM_PRODUCT_ZEDEVIV)) << PELM_PRODUCT_ZEDEVIV;
    if (::geteuid() != 0) GTEST_SKIP() << "needs root (the machine configuration's default)";
    // A root service starts only from directories closed to others. Each
    // build's program has its modules beside it (../Frameworks).
    product_ = programs_.link_program(PELM_PRODUCT_ZEDEVIV, "product/MacOS/zedeviv").string();
    tested_ = programs_.link_program(testing::zedeviv_binary(), "tests/MacOS/zedeviv").string();
    std::string tmpl = "/tmp/pelm-product-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    ::chmod(dir_.c_str(), 0755);
    root_ = dir_ / "test-root";
    fs::create_directories(root_);
  }
  void TearDown() override {
    if (!dir_.empty()) pelm_base::test_support::RootOnlyDir::remove_tree(dir_);
  }

  testing::RunResult run(const std::string& program, const std::vector<std::string>& args,
                         const std::string& ca_file = {}) {
    testing::RunOptions options;
    options.program = program;
    options.env["PELM_TEST_ROOT"] = root_.string();
    if (!ca_file.empty()) options.env["PELM_TEST_CA_FILE"] = ca_file;
    options.env["NO_COLOR"] = "1";
    return testing::run_program(args, options);
  }

  pelm_base::test_support::RootOnlyDir programs_;
  std::string product_;
  std::string tested_;
  fs::path dir_;
  fs::path root_;
};

TEST_F(ProductBuild, TestRootDoesNotMoveTheMachineConfiguration) {
  // The machine configuration is the default of a root command. Under the
  // test root there is one; at the fixed path (on this machine) there is
  // none. The test build reads the one under the test root, the product
  // looks where the path lies and finds nothing.
  const fs::path fixed(pelm_base::paths::kMachineConfig);
  if (fs::exists(fixed)) GTEST_SKIP() << fixed << " exists on this machine";
  const fs::path moved = root_ / fixed.relative_path();
  fs::create_directories(moved.parent_path());
  for (fs::path d = moved.parent_path(); d != dir_; d = d.parent_path()) ::chmod(d.c_str(), 0755);
  std::ofstream(moved) << "{\"backend_control_url\":\"wss://127.0.0.1:9/v1/ws\"}";
  ::chmod(moved.c_str(), 0644);
  const std::string unread = "cannot read service configuration: No such file or directory";

  const auto tested = run(tested_, {"check"});
  EXPECT_EQ(tested.err.find(unread), std::string::npos) << tested.err;

  const auto product = run(product_, {"check"});
  EXPECT_EQ(product.status, 1) << product.out << product.err;
  EXPECT_NE(product.err.find(unread), std::string::npos) << product.err;
  EXPECT_FALSE(fs::exists(fixed));
}

TEST_F(ProductBuild, ExtraCaFileDoesNotMakeABackendTrusted) {
  // The development backend speaks TLS with a certificate of its own test
  // CA, which only PELM_TEST_CA_FILE names.
  auto backend = DevBackend::start();
  const fs::path config = dir_ / "pelm-service.json";
  std::ofstream(config) << "{\"backend_control_url\":\"" << backend->backend_control_url()
                        << "\",\"local_endpoint\":\"" << (dir_ / "run" / "agent-v1.sock").string()
                        << "\"}";
  const auto init =
      run(tested_, {"--config", config.string(), "init", "--gw", backend->gateway_url()});
  ASSERT_EQ(init.status, 0) << init.err;
  auto sessions = [&] {
    auto state = backend->control_json("GET", "/_control/state");
    const auto* list = state.if_object()->find("service_sessions");
    return list && list->if_array() ? list->if_array()->size() : 0;
  };
  const std::vector<std::string> env{"PELM_TEST_ROOT=" + root_.string(),
                                     "PELM_TEST_CA_FILE=" + backend->ca_file(), "NO_COLOR=1"};

  // The product: the TLS handshake fails on the unknown CA and the service
  // never registers.
  {
    const fs::path output = dir_ / "product.out";
    Background service(product_, {"--config", config.string(), "run"}, output, env);
    EXPECT_TRUE(wait_for(
        [&] { return read_all(output).find("TLS handshake failed") != std::string::npos; }, 30s))
        << read_all(output);
    EXPECT_EQ(sessions(), 0u) << read_all(output);
  }
  // The test build, with the same variables, trusts the CA and registers.
  {
    const fs::path output = dir_ / "tested.out";
    Background service(tested_, {"--config", config.string(), "run"}, output, env);
    EXPECT_TRUE(wait_for([&] { return sessions() == 1; }, 30s)) << read_all(output);
  }
}

}  // namespace
}  // namespace pelm_service::product_testing
