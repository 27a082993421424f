// Bundles, the machine check, the elevation through the administrator
// prompt and the reading of the elevated child's result, and the tools.
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "linux-host/facilities/pkexec/admin_prompt.hpp"
#include "linux-host/test_doubles/fixture_prompt.hpp"
#include "pelm-base/src/paths/paths.hpp"
#include "pelm-base/src/process/executable.hpp"
#include "pelm-service/src/install/install.hpp"
#include "pelm-service/src/install/macos/bundle.hpp"
#include "pelm-service/src/install/macos/tools.hpp"
#include "pelm-service/tests/install_test_util.hpp"

namespace pelm_service::install {
namespace {

namespace fs = std::filesystem;
namespace prompt = linux_host::admin_prompt;
namespace paths = pelm_base::paths;
using namespace install_testing;

TEST(InstallBundle, BundleOfReadsOnlyThePath) {
  struct Case {
    const char* exe;
    std::optional<const char*> bundle;
  };
  const Case cases[] = {
      {"/Applications/ZedeVIV.app/Contents/MacOS/zedeviv", "/Applications/ZedeVIV.app"},
      {"//Applications//ZedeVIV.app/Contents//MacOS/zedeviv", "/Applications/ZedeVIV.app"},
      {"/Applications/ZedeVIV.app/Contents/MacOS/zedeviv/", "/Applications/ZedeVIV.app"},
      {"rel/Other.app/Contents/MacOS/x", "rel/Other.app"},
      {"/x/..app/Contents/MacOS/zedeviv", "/x/..app"},
      {"/Applications/ZedeVIV.APP/Contents/MacOS/zedeviv", std::nullopt},
      {"/Applications/ZedeVIV.app/Contents/Resources/zedeviv", std::nullopt},
      {"/Applications/ZedeVIV.app/Content/MacOS/zedeviv", std::nullopt},
      {"/Applications/.app/Contents/MacOS/zedeviv", std::nullopt},
      {"/Applications/ZedeVIV/Contents/MacOS/zedeviv", std::nullopt},
      {"Contents/MacOS/zedeviv", std::nullopt},
      {"/usr/bin/zedeviv", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.exe);
    auto b = macos::bundle_of(c.exe);
    if (c.bundle) {
      ASSERT_TRUE(b.has_value());
      EXPECT_EQ(b->string(), *c.bundle);
    } else {
      EXPECT_FALSE(b.has_value()) << *b;
    }
  }
}

TEST(InstallMachineCheck, OnlyARootOwnedRegularJobFileCounts) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to own the files";
  TestDir dir;
  TestRoot test_root;
  test_root.use(dir.path());
  const fs::path plist = paths::system(paths::kLaunchDaemonPlist);
  EXPECT_FALSE(machine_service_installed());
  write_text(dir / "elsewhere.plist", "x");
  fs::create_directories(plist.parent_path());
  fs::create_symlink(dir / "elsewhere.plist", plist);
  EXPECT_FALSE(machine_service_installed());
  fs::remove(plist);
  write_text(plist, "x");
  EXPECT_TRUE(machine_service_installed());
  ASSERT_EQ(::chown(plist.c_str(), 65534, 65534), 0);
  EXPECT_FALSE(machine_service_installed());
}

TEST(InstallSource, TheTestProgramIsNotInABundle) {
  auto s = source();
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error(), "ZedeVIV is not running from its application bundle.");
}

TEST(InstallOutcome, TheFirstResultLineDecides) {
  struct Case {
    const char* output;
    std::optional<const char*> failure;  // none: success
  };
  const Case cases[] = {
      {"self-install: ok\n", std::nullopt},
      {"initialized unregistered device x\nself-install: ok", std::nullopt},
      {"  self-install: ok  \r\n", std::nullopt},
      {"\xC2\xA0self-install: ok\xE2\x80\x83\n", std::nullopt},  // Unicode white space
      {"self-install: failed: refusing unsafe directory /Library/ZedeVIV: x\n",
       "refusing unsafe directory /Library/ZedeVIV: x"},
      {"self-install: failed:   spaced  : text \n", "  spaced  : text"},
      {"self-install: okay\n", "okay"},
      {"self-install: failed:\n", "failed:"},
      {"self-install: \n", "the installation ended without a result"},
      {"self-install: ok\nself-install: failed: later\n", std::nullopt},
      {"self-install: failed: first\nself-install: ok\n", "first"},
      {"", "the installation ended without a result"},
      {"Segmentation fault\n", "the installation ended without a result"},
      {"self-install:ok\n", "the installation ended without a result"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    auto r = elevate_outcome(c.output);
    if (!c.failure) {
      EXPECT_TRUE(r.has_value()) << r.error().to_string();
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_FALSE(r.error().is_cancelled());
      EXPECT_EQ(r.error().text(), *c.failure);
    }
  }
}

fs::path running_executable() { return pelm_base::process::running_executable().value(); }

TEST(InstallElevate, AsksForTheRightAndRunsSelfInstall) {
  auto script = prompt::FixtureScript::approve();
  script.output = "initialized unregistered device x\nself-install: ok\n";
  prompt::FixturePrompt admin(script);
  ASSERT_TRUE(elevate_with(admin, "/Apps/ZedeVIV.app", "/u/handover.bin").has_value());
  const auto record = admin.record();
  const std::string exe = running_executable().string();
  ASSERT_EQ(record.rights.size(), 1u);
  EXPECT_EQ(record.rights[0].name, "system.privilege.admin");
  EXPECT_EQ(record.rights[0].value, exe);
  EXPECT_EQ(record.rights[0].prompt, "ZedeVIV wants to install itself on this Mac.");
  EXPECT_EQ(record.rights[0].prompt.size(), 44u);
  EXPECT_EQ(record.rights[0].flags, 0x13u);
  ASSERT_EQ(record.executions.size(), 1u);
  EXPECT_EQ(record.executions[0],
            (std::vector<std::string>{exe, "self-install", "--bundle", "/Apps/ZedeVIV.app",
                                      "--handover", "/u/handover.bin"}));
  EXPECT_EQ(record.freed, 1);
  EXPECT_EQ(record.freed_destroying_rights, 1);
}

TEST(InstallElevate, MapsEveryPromptAnswer) {
  struct Case {
    const char* name;
    prompt::FixtureScript script;
    std::optional<std::string> failure;  // none: cancelled
    int freed;
  };
  auto failing_child = prompt::FixtureScript::approve();
  failing_child.output = "self-install: failed: refusing unsafe directory /Library/ZedeVIV\n";
  auto silent_child = prompt::FixtureScript::approve();
  silent_child.output = "";
  const Case cases[] = {
      {"cancelled", prompt::FixtureScript::cancel(), std::nullopt, 1},
      {"denied", prompt::FixtureScript::deny(), "the administrator prompt failed (-60005)", 1},
      {"no prompt", prompt::FixtureScript::error(-60008),
       "the administrator prompt failed (-60008)", 0},
      {"cancelled at the start", {.execute_status = prompt::kStatusCanceled}, std::nullopt, 1},
      {"not started",
       {.execute_status = -60031},
       "the installation could not be started (-60031)",
       1},
      {"child failed", failing_child, "refusing unsafe directory /Library/ZedeVIV", 1},
      {"child silent", silent_child, "the installation ended without a result", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    prompt::FixturePrompt admin(c.script);
    auto r = elevate_with(admin, "/Apps/ZedeVIV.app", "/u/handover.bin");
    ASSERT_FALSE(r.has_value());
    if (!c.failure) {
      EXPECT_TRUE(r.error().is_cancelled());
    } else {
      EXPECT_FALSE(r.error().is_cancelled());
      EXPECT_EQ(r.error().text(), *c.failure);
    }
    // Freed exactly once, with its rights, on every path after it was made.
    EXPECT_EQ(admin.record().freed, c.freed);
    EXPECT_EQ(admin.record().freed_destroying_rights, c.freed);
  }
}

TEST(InstallElevate, PathsWithNulAreRefusedBeforeAnyPrompt) {
  prompt::FixturePrompt admin(prompt::FixtureScript::approve());
  auto r = elevate_with(admin, std::string("/Apps/Zede\0VIV.app", 18), "/u/handover.bin");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "the installation path is not usable");
  EXPECT_EQ(admin.record().created, 0);
}

class InstallTools : public ::testing::Test {
 protected:
  TestDir dir;
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to own the files";
  }
};

TEST_F(InstallTools, RunToolReportsTheToolsNameAndItsErrorOutput) {
  const fs::path tool = dir / "mytool";
  write_text(tool, "#!/bin/sh\necho \"$@\"\necho '  bad things  ' >&2\nexit 3\n", 0755);
  auto r = block_on(macos::run_tool(tool, {"a", "b"}));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "mytool failed: bad things");

  // Only standard output: nothing after the prefix.
  write_text(tool, "#!/bin/sh\necho only stdout\nexit 1\n", 0755);
  EXPECT_EQ(block_on(macos::run_tool(tool, {})).error().to_string(), "mytool failed: ");
  // Killed by a signal.
  write_text(tool, "#!/bin/sh\nkill -9 $$\n", 0755);
  EXPECT_EQ(block_on(macos::run_tool(tool, {})).error().to_string(), "mytool failed: ");

  write_text(tool, "#!/bin/sh\nread x\necho ok\n", 0755);  // standard input is empty
  EXPECT_TRUE(block_on(macos::run_tool(tool, {})).has_value());
  EXPECT_EQ(block_on(macos::run_tool(dir / "missing", {})).error().to_string(),
            "No such file or directory (os error 2)");
}

TEST_F(InstallTools, CopyBundleMakesARootOwnedCopyClosedToOthers) {
  const fs::path src = dir / "src.app";
  make_bundle(src, "1.0.0");
  ::chmod((src / "Contents/Resources/version").c_str(), 0666);
  ASSERT_EQ(::chown((src / "Contents/Resources/version").c_str(), 65534, 65534), 0);
  // A link out of the bundle: the copy keeps the link and its target stays untouched.
  write_text(dir / "outside", "outside", 0666);
  ASSERT_EQ(::chown((dir / "outside").c_str(), 65534, 65534), 0);
  fs::create_symlink(dir / "outside", src / "Contents/Resources/out");
  const fs::path dst = dir / "dst.app";
  make_bundle(dst, "old");  // replaced whole

  ASSERT_TRUE(block_on(macos::copy_bundle(src, dst)).has_value());
  const gid_t admin = ::getgrnam(std::string(paths::kAdminGroup).c_str())->gr_gid;
  EXPECT_EQ(bundle_version(dst), "1.0.0");
  const auto version = lstat_of(dst / "Contents/Resources/version");
  EXPECT_EQ(version.st_uid, 0u);
  EXPECT_EQ(version.st_gid, admin);
  EXPECT_EQ(version.st_mode & 0777, 0644u);
  EXPECT_EQ(lstat_of(dst / "Contents/MacOS/zedeviv").st_mode & 0777, 0755u);
  EXPECT_TRUE(fs::is_symlink(dst / "Contents/Resources/out"));
  EXPECT_EQ(lstat_of(dir / "outside").st_uid, 65534u);
  EXPECT_EQ(lstat_of(dir / "outside").st_mode & 0777, 0666u);

  auto missing = block_on(macos::copy_bundle(dir / "none.app", dir / "x.app"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().to_string().rfind("ditto failed: ditto: ", 0), 0u)
      << missing.error().to_string();
}

TEST_F(InstallTools, RootDirectoriesAreMadeOrRefused) {
  const gid_t admin = ::getgrnam(std::string(paths::kAdminGroup).c_str())->gr_gid;
  const fs::path made = dir / "a/b/ZedeVIV";
  ASSERT_TRUE(block_on(macos::create_root_directory(made, "0700")).has_value());
  EXPECT_EQ(lstat_of(made).st_mode & 07777, 0700u);
  EXPECT_EQ(lstat_of(made).st_gid, admin);
  // An existing safe directory gets its mode set.
  ASSERT_TRUE(block_on(macos::create_root_directory(made, "0755")).has_value());
  EXPECT_EQ(lstat_of(made).st_mode & 07777, 0755u);

  const fs::path writable = dir / "writable";
  fs::create_directories(writable);
  ::chmod(writable.c_str(), 0757);
  const fs::path file = dir / "file";
  write_text(file, "x");
  const fs::path link = dir / "link";
  fs::create_directory_symlink(made, link);
  for (const auto& p : {writable, file, link}) {
    auto r = block_on(macos::create_root_directory(p, "0755"));
    ASSERT_FALSE(r.has_value()) << p;
    EXPECT_EQ(r.error().to_string(), "refusing unsafe directory " + p.string());
  }
  EXPECT_EQ(lstat_of(writable).st_mode & 07777, 0757u);
}

TEST_F(InstallTools, RemoveTreeNeverFollowsLinks) {
  const fs::path keep = dir / "keep";
  write_text(keep / "file", "x");
  const fs::path tree = dir / "tree";
  fs::create_directories(tree / "sub");
  fs::create_directory_symlink(keep, tree / "sub/link");
  ASSERT_TRUE(block_on(macos::remove_tree(tree)).has_value());
  EXPECT_FALSE(fs::exists(tree));
  EXPECT_TRUE(fs::exists(keep / "file"));
  EXPECT_TRUE(block_on(macos::remove_tree(tree)).has_value());  // missing is fine
}

}  // namespace
}  // namespace pelm_service::install
