// The runtime's construction: the device record, the gateway that decides
// the backend address, validation, and what the members start as.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "pelm-base/src/async/runtime.hpp"
#include "pelm-base/src/process/executable.hpp"
#include "pelm-service/src/device/store.hpp"
#include "pelm-service/src/platform/secure_directory.hpp"
#include "pelm-service/src/rmm/supervisor.hpp"
#include "pelm-service/src/runtime/runtime.hpp"

namespace pelm_service::runtime {
namespace {

namespace fs = std::filesystem;
namespace async = pelm_base::async;

class ConstructionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // As root the runtime starts agents only from an executable whose every
    // directory is closed to others; this test binary is that executable.
    if (::geteuid() == 0) {
      const auto self = pelm_base::process::running_executable_resolved();
      for (fs::path d = self ? self->parent_path() : fs::path(); !d.empty(); d = d.parent_path()) {
        if (!platform::macos_launchd::validate_secure_directory(d, 0)) {
          GTEST_SKIP() << "the test binary lies under a directory open to others: " << d;
        }
        if (d == d.root_path()) break;
      }
    }
    std::string tmpl = "/tmp/pelm-construct-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    ::chmod(dir_.c_str(), 0755);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  config::ServiceConfig config_for(std::string url, bool insecure = false) const {
    auto c = config::ServiceConfig::defaults();
    c.backend_control_url = std::move(url);
    c.allow_insecure_ws = insecure;
    c.local_endpoint = (dir_ / "run" / "agent-v1.sock").string();
    return c;
  }
  Result<std::shared_ptr<ServiceRuntime>> build(config::ServiceConfig c) {
    return rt_.block_on(ServiceRuntime::create(std::move(c), dir_ / "pelm-service.json"));
  }
  device::DeviceRecord stored() {
    auto r = rt_.block_on(device::load_existing(dir_ / "device.bin"));
    if (!r) throw std::runtime_error(r.error().to_string());
    return std::move(*r);
  }

  async::Runtime rt_{async::RuntimeOptions::multi_thread(1, "ctor-test")};
  fs::path dir_;
};

TEST_F(ConstructionTest, NewDeviceTakesTheConfiguredGatewayAndMembersStartEmpty) {
  auto built = build(config_for("wss://backend.example.test/v1/ws"));
  ASSERT_TRUE(built) << built.error().to_string();
  const auto& rt = *built;
  // A configuration that names its own backend fixes the new record's gateway.
  const auto record = stored();
  EXPECT_EQ(record.gateway_url, "wss://backend.example.test");
  EXPECT_TRUE(record.gateway_locked);
  EXPECT_EQ(rt->config->backend_control_url, "wss://backend.example.test/v1/ws");
  EXPECT_EQ(rt->mode, mode::ServiceMode::Machine);
  EXPECT_FALSE(rt->online->load());
  EXPECT_FALSE(rt->install_running->load());
  EXPECT_FALSE(rt->ipc_events->initialized());
  EXPECT_FALSE(rt->window_sink);
  EXPECT_FALSE(rt_.block_on(rt->current_rest()));
  // The running executable is the worker: available when it passes the check.
  EXPECT_EQ(rt->rmm->available(),
            rmm::check_worker_executable("/proc/self/exe", ::geteuid()).has_value());
  // Queries in a login session are launched through the host platform.
  EXPECT_TRUE(rt->rmm->launches_session_workers());
  // Nothing was bound or started.
  EXPECT_FALSE(fs::exists(dir_ / "run"));
}

TEST_F(ConstructionTest, BuiltInBackendLeavesTheGatewayUnlocked) {
  auto built = build(config::ServiceConfig::defaults());
  ASSERT_TRUE(built) << built.error().to_string();
  EXPECT_FALSE(stored().gateway_locked);
}

TEST_F(ConstructionTest, StoredGatewayDecidesTheBackendAddress) {
  ASSERT_TRUE(build(config_for("wss://first.example.test/v1/ws")));
  // The file now names another backend; the record's gateway wins.
  auto built = build(config_for("wss://second.example.test/v1/ws"));
  ASSERT_TRUE(built) << built.error().to_string();
  EXPECT_EQ((*built)->config->backend_control_url, "wss://first.example.test/v1/ws");
  EXPECT_EQ(stored().gateway_url, "wss://first.example.test");
}

TEST_F(ConstructionTest, RefusalsStopConstruction) {
  // A stored insecure gateway without insecure links allowed.
  ASSERT_TRUE(build(config_for("ws://127.0.0.1:9/v1/ws", true)));
  auto insecure = build(config_for("wss://backend.example.test/v1/ws", false));
  ASSERT_FALSE(insecure);
  EXPECT_NE(insecure.error().to_string().find("invalid registration gateway"), std::string::npos)
      << insecure.error().to_string();

  // An invalid configuration is refused after the stored gateway was applied.
  fs::remove(dir_ / "device.bin");
  auto c = config_for("wss://backend.example.test/v1/ws");
  c.session_poll_interval_ms = 10;
  auto invalid = build(c);
  ASSERT_FALSE(invalid);
  EXPECT_NE(invalid.error().to_string().find("session_poll_interval_ms"), std::string::npos)
      << invalid.error().to_string();
}

}  // namespace
}  // namespace pelm_service::runtime
