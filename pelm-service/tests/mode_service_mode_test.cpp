// Machine or user mode from the effective user id, the configuration path
// and the owner of its directory.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "pelm-base/src/paths/paths.hpp"
#include "pelm-service/src/mode/service_mode.hpp"

namespace pelm_service::mode {
namespace {

namespace fs = std::filesystem;

constexpr uid_t kNobody = 65534;
constexpr uid_t kUser = 501;

class ServiceModeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give directories away";
    std::string tmpl = (fs::temp_directory_path() / "zedeviv-mode-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    pelm_base::paths::set_test_root(root_);
    machine_dir_ = root_ / "Library/Application Support/ZedeVIV";
    fs::create_directories(machine_dir_);
    user_dir_ = root_ / "Users/p/Library/Application Support/ZedeVIV";
    fs::create_directories(user_dir_);
    ASSERT_EQ(::chown(user_dir_.c_str(), kNobody, kNobody), 0);
  }
  void TearDown() override {
    pelm_base::paths::set_test_root({});
    if (!root_.empty()) fs::remove_all(root_);
  }

  fs::path machine_path() const { return machine_dir_ / "pelm-service.json"; }

  fs::path root_, machine_dir_, user_dir_;
};

std::string outcome(const std::expected<ServiceMode, ModeError>& mode) {
  return mode ? std::string(mode->name()) : mode.error().to_string();
}

TEST_F(ServiceModeTest, DetectByPrivilegePathAndDirectoryOwner) {
  const std::string machine = "machine";
  const std::string user = "user";
  const std::string refuse_machine(kMachineRefusal);
  const std::string refuse_user(kUserRefusal);
  const fs::path doubled =
      root_.string() + "/Library//Application Support//ZedeVIV//pelm-service.json";
  const fs::path dotted =
      root_.string() + "/Library/./Application Support/ZedeVIV/./pelm-service.json";
  // ".." is a component like any other: nothing is resolved.
  const fs::path parent =
      root_.string() + "/Library/Application Support/ZedeVIV/x/../pelm-service.json";
  ASSERT_EQ(::symlink(user_dir_.c_str(), (root_ / "to-user").c_str()), 0);
  ASSERT_EQ(::symlink(machine_dir_.c_str(), (root_ / "to-machine").c_str()), 0);
  const struct {
    uid_t euid;
    fs::path path;
    std::string expected;
  } cases[] = {
      // Unprivileged: the machine path is refused whether or not it exists.
      {kUser, machine_path(), refuse_machine},
      {kUser, root_ / "Library/Application Support/Elsewhere/none.json", user},
      {kUser, root_ / "Library/pelm-service.json", user},
      {kUser, user_dir_ / "pelm-service.json", user},
      {kUser, doubled, refuse_machine},
      {kUser, dotted, refuse_machine},
      {kUser, parent, user},
      // No symbolic link is resolved for the comparison.
      {kUser, root_ / "to-machine/pelm-service.json", user},
      // Root: the owner of the configuration's directory decides.
      {0, machine_path(), machine},
      {0, doubled, machine},
      {0, user_dir_ / "pelm-service.json", refuse_user},
      {0, root_ / "not-yet/created/pelm-service.json", machine},
      {0, root_ / "to-user/pelm-service.json", refuse_user},
      {0, root_ / "to-machine/pelm-service.json", machine},
      {0, fs::path("pelm-service.json"), machine},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(ServiceMode::detect(c.path, Identity{c.euid})), c.expected)
        << "euid " << c.euid << " " << c.path;
  }
}

TEST_F(ServiceModeTest, RootRefusesTheMachinePathInADirectoryOwnedBySomeoneElse) {
  EXPECT_EQ(outcome(ServiceMode::detect(machine_path(), Identity{0})), "machine");
  ASSERT_EQ(::chown(machine_dir_.c_str(), kNobody, kNobody), 0);
  EXPECT_EQ(outcome(ServiceMode::detect(machine_path(), Identity{0})), std::string(kUserRefusal));
}

TEST_F(ServiceModeTest, ForConfigurationNeverRefuses) {
  EXPECT_EQ(ServiceMode::for_configuration(user_dir_ / "pelm-service.json", Identity{0}),
            ServiceMode::Machine);
  EXPECT_EQ(ServiceMode::for_configuration(user_dir_ / "pelm-service.json", Identity{kUser}),
            ServiceMode::User);
  EXPECT_EQ(ServiceMode::for_configuration(machine_path(), Identity{kUser}), ServiceMode::Machine);
  EXPECT_EQ(ServiceMode::for_configuration(machine_path(), Identity{0}), ServiceMode::Machine);
}

TEST_F(ServiceModeTest, TheRealEffectiveUserIdIsUsedByDefault) {
  EXPECT_EQ(Identity::current().euid, ::geteuid());
  EXPECT_EQ(outcome(ServiceMode::detect(user_dir_ / "pelm-service.json")),
            outcome(ServiceMode::detect(user_dir_ / "pelm-service.json", Identity::current())));
}

TEST(ServiceModePath, ComparisonIsLexical) {
  pelm_base::paths::set_test_root({});
  EXPECT_TRUE(is_machine_path("/Library/Application Support/ZedeVIV/pelm-service.json"));
  EXPECT_TRUE(is_machine_path("//Library/Application Support/ZedeVIV/./pelm-service.json"));
  EXPECT_FALSE(is_machine_path("/../Library/Application Support/ZedeVIV/pelm-service.json"));
  EXPECT_FALSE(is_machine_path("/Library/Application Support/ZedeVIV/x/../pelm-service.json"));
  EXPECT_FALSE(is_machine_path("Library/Application Support/ZedeVIV/pelm-service.json"));
  EXPECT_FALSE(is_machine_path("/Library/Application Support/ZedeVIV/pelm-service.json.bak"));
  EXPECT_FALSE(is_machine_path("/Library/Application Support/zedeviv/pelm-service.json"));
  EXPECT_FALSE(is_machine_path(""));
}

}  // namespace
}  // namespace pelm_service::mode
