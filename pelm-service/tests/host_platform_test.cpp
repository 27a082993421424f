#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <fstream>

#include "pelm-base/src/paths/paths.hpp"
#include "pelm-base/src/text/utf8.hpp"
#include "pelm-base/tests/support/temp_dir.hpp"
#include "pelm-service/src/platform/macos.hpp"
#include "pelm-service/src/platform/secure_directory.hpp"
#include "pelm-service/tests/scoped_process_state.hpp"

namespace fs = std::filesystem;
namespace platform = pelm_service::platform;
namespace macos = pelm_service::platform::macos;

namespace {

class RecordingAuthority final : public linux_host::admin::AdminAuthority {
 public:
  int calls = 0;
  linux_host::admin::ExternalForm last{};
  bool answer = true;
  bool holds_admin_right(std::span<const std::uint8_t, 32> form) override {
    ++calls;
    std::copy(form.begin(), form.end(), last.begin());
    return answer;
  }
};

// A fresh directory of the test's own, removed with everything in it.
struct HostDir : pelm_base::test_support::TempDir {
  HostDir() : pelm_base::test_support::TempDir("pelm-host") {}
};

TEST(AdministratorApproved, OnlySixtyFourHexDigitsReachTheAuthority) {
  const std::string good(64, 'a');
  const std::string cases[] = {std::string(63, 'a'),          std::string(65, 'a'),
                               std::string(63, 'a') + "g",    std::string(62, '0') + " 1",
                               std::string(63, '0') + "\xC3", ""};
  for (const std::string& text : cases) {
    RecordingAuthority authority;
    EXPECT_FALSE(platform::administrator_approved(text, authority)) << text;
    EXPECT_EQ(authority.calls, 0) << text;
  }
  RecordingAuthority authority;
  const std::string mixed = "00ff10Ab" + std::string(56, 'F');
  EXPECT_TRUE(platform::administrator_approved(mixed, authority));
  EXPECT_EQ(authority.calls, 1);
  EXPECT_EQ(authority.last[0], 0x00);
  EXPECT_EQ(authority.last[1], 0xff);
  EXPECT_EQ(authority.last[2], 0x10);
  EXPECT_EQ(authority.last[3], 0xab);
  EXPECT_EQ(authority.last[31], 0xff);
  authority.answer = false;
  EXPECT_FALSE(platform::administrator_approved(good, authority));
}

TEST(AdministratorApproved, DefaultStoreUnderTheTestRootFailsClosed) {
  HostDir root;
  pelm_service::scoped_state::ScopedTestRoot test_root;
  test_root.use(root.path());
  const std::string token = std::string(62, '0') + "2a";
  EXPECT_FALSE(platform::administrator_approved(token));  // no store at all

  const fs::path store = pelm_base::paths::system(pelm_base::paths::kHostAdminAuthorizations);
  fs::create_directories(store);
  ::chmod(store.c_str(), 0700);
  const fs::path file = store / token;
  std::ofstream(file) << (::time(nullptr) + 600) << "\n";
  ::chmod(file.c_str(), 0600);
  EXPECT_TRUE(platform::administrator_approved(token));
  EXPECT_TRUE(platform::administrator_approved(std::string(62, '0') + "2A"));  // either case
  EXPECT_FALSE(platform::administrator_approved(std::string(62, '0') + "2b"));
}

TEST(MachineName, ComputerNameFirstThenHostName) {
  HostDir root;
  pelm_service::scoped_state::ScopedTestRoot test_root;
  test_root.use(root.path());
  fs::create_directories(root.path() / "etc");
  std::ofstream(root.path() / "etc/machine-info") << "PRETTY_HOSTNAME=\"  Alice's Mac \"\n";
  EXPECT_EQ(platform::machine_name(), "Alice's Mac");

  std::ofstream(root.path() / "etc/machine-info") << "PRETTY_HOSTNAME=\" \"\nCHASSIS=laptop\n";
  std::array<char, 256> buf{};
  ASSERT_EQ(::gethostname(buf.data(), buf.size()), 0);
  EXPECT_EQ(platform::machine_name(),
            std::string(pelm_base::text::trim_unicode_whitespace(buf.data())));
}

class ExecutableChecks : public ::testing::Test {
 protected:
  HostDir dir;

  fs::path make_file(const std::string& name, mode_t mode, uid_t owner = 0) {
    const fs::path p = dir.path() / name;
    std::ofstream(p) << "#!/bin/sh\n";
    EXPECT_EQ(::chmod(p.c_str(), mode), 0);
    EXPECT_EQ(::chown(p.c_str(), owner, owner), 0);
    return p;
  }
};

TEST_F(ExecutableChecks, FileRulesInBothModes) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files away";
  struct Case {
    std::string name;
    mode_t mode;
    uid_t owner;
    std::uint32_t service_uid;
    bool accepted;
  };
  const Case cases[] = {
      {"root-ok", 0755, 0, 0, true},
      {"root-user-exec-only", 0700, 0, 0, true},
      {"group-writable", 0775, 0, 0, false},
      {"other-writable", 0757, 0, 0, false},
      {"not-executable", 0644, 0, 0, false},
      {"user-in-user-mode", 0755, 65534, 65534, true},
      {"user-in-machine-mode", 0755, 65534, 0, false},
      {"group-writable-user-mode", 0775, 65534, 65534, false},
  };
  for (const Case& c : cases) {
    const fs::path p = make_file(c.name, c.mode, c.owner);
    const auto result = macos::check_service_executable(p, c.service_uid);
    EXPECT_EQ(result.has_value(), c.accepted) << c.name;
    if (!result) {
      EXPECT_EQ(result.error().to_string(), "unsafe service executable: " + p.string());
      EXPECT_EQ(result.error().code(), EACCES);
    }
  }
  const auto missing = macos::check_service_executable(dir.path() / "missing", 0);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().to_string(), "No such file or directory (os error 2)");
  // A directory is not a regular file.
  EXPECT_FALSE(macos::check_service_executable(dir.path(), 0).has_value());
}

TEST_F(ExecutableChecks, LinkIsJudgedByItsTargetAndAncestorsInMachineMode) {
  // /usr/bin/env lies in root-owned directories that nobody else can write.
  const fs::path link = dir.path() / "zedeviv";
  fs::create_symlink("/usr/bin/env", link);
  const auto canonical = macos::verify_service_executable(link, 0, /*machine_mode=*/true);
  ASSERT_TRUE(canonical.has_value()) << canonical.error().to_string();
  EXPECT_EQ(*canonical, fs::path("/usr/bin/env"));

  // A file in the temporary directory: fine in user mode, but its ancestor
  // (mode 1777) fails the machine-mode check.
  const fs::path local = make_file("local", 0755, ::geteuid());
  EXPECT_TRUE(macos::verify_service_executable(local, ::geteuid(), false).has_value());
  const auto refused = macos::verify_service_executable(local, 0, true);
  ASSERT_FALSE(refused.has_value());
  const fs::path tmp = fs::canonical(fs::temp_directory_path());
  EXPECT_EQ(refused.error().to_string(), "unsafe service directory: " + tmp.string());
}

TEST_F(ExecutableChecks, SecureDirectoryRule) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give directories away";
  const fs::path secure = dir.path() / "secure";
  fs::create_directory(secure);
  ::chmod(secure.c_str(), 0755);
  EXPECT_TRUE(platform::macos_launchd::validate_secure_directory(secure, 0).has_value());
  ::chmod(secure.c_str(), 0775);
  EXPECT_FALSE(platform::macos_launchd::validate_secure_directory(secure, 0).has_value());
  ::chmod(secure.c_str(), 0755);
  ::chown(secure.c_str(), 65534, 65534);
  EXPECT_FALSE(platform::macos_launchd::validate_secure_directory(secure, 0).has_value());
  EXPECT_TRUE(platform::macos_launchd::validate_secure_directory(secure, 65534).has_value());
  const fs::path link = dir.path() / "link";
  fs::create_directory_symlink(secure, link);
  const auto refused = platform::macos_launchd::validate_secure_directory(link, 65534);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().to_string(), "unsafe service directory: " + link.string());
}

TEST(CurrentExecutable, IsCanonicalAndAbsolute) {
  const auto exe = macos::current_executable();
  ASSERT_TRUE(exe.has_value());
  EXPECT_TRUE(exe->is_absolute());
  EXPECT_EQ(*exe, fs::canonical(*exe));
  EXPECT_EQ(exe->filename(), "pelm_service_tests");
}

}  // namespace
