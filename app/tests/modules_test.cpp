// Finding, checking and loading the bundle's modules: which files and
// directories are trusted, in both modes, against a small module of the
// tests' own.
#include "app/src/modules.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include "pelm-base/tests/support/root_only_dir.hpp"

namespace zedeviv::modules {
namespace {

namespace fs = std::filesystem;

constexpr const char* kEntry = "zedeviv_test_module";
constexpr uid_t kOtherUid = 65534;

int call(void* entry) { return reinterpret_cast<int (*)()>(entry)(); }

TEST(Modules, TheFrameworksLieBesideTheExecutablesDirectory) {
  EXPECT_EQ(frameworks_directory("/opt/ZedeVIV.app/Contents/MacOS/zedeviv"),
            fs::path("/opt/ZedeVIV.app/Contents/Frameworks"));
  EXPECT_EQ(frameworks_directory("/work/build/app/zedeviv"), fs::path("/work/build/Frameworks"));
}

class ModuleChecks : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the files other owners";
    dir_.emplace();
    module_ = dir_->add_program(ZEDEVIV_TEST_MODULE, "Contents/Frameworks/libtest.so");
  }
  void TearDown() override { dir_.reset(); }

  std::optional<pelm_base::test_support::RootOnlyDir> dir_;
  fs::path module_;
};

TEST_F(ModuleChecks, ASafeModuleLoadsInBothModes) {
  for (const bool machine : {false, true}) {
    auto entry = load_module(module_, machine, kEntry);
    ASSERT_TRUE(entry.has_value()) << entry.error();
    EXPECT_EQ(call(*entry), 42);
  }
}

TEST_F(ModuleChecks, UnsafeFilesAreRefused) {
  const struct {
    const char* name;
    std::function<fs::path(const fs::path&)> make;  // the path to load
    bool refused_for_a_user;
    const char* text;
  } cases[] = {
      {"group-writable",
       [](const fs::path& m) {
         ::chmod(m.c_str(), 0775);
         return m;
       },
       true, "unsafe module: "},
      {"writable by others",
       [](const fs::path& m) {
         ::chmod(m.c_str(), 0757);
         return m;
       },
       true, "unsafe module: "},
      {"another account's",
       [](const fs::path& m) {
         (void)!::chown(m.c_str(), kOtherUid, 0);
         return m;
       },
       true, "unsafe module: "},
      {"a link to a writable file",
       [](const fs::path& m) {
         ::chmod(m.c_str(), 0666);
         const fs::path link = m.parent_path() / "link.so";
         fs::create_symlink(m, link);
         return link;
       },
       true, "unsafe module: "},
      {"a directory",
       [](const fs::path& m) {
         fs::create_directory(m.parent_path() / "dir.so");
         return m.parent_path() / "dir.so";
       },
       true, "unsafe module: "},
      {"missing", [](const fs::path& m) { return m.parent_path() / "missing.so"; }, true,
       "missing.so"},
      {"in a directory others may write",
       [](const fs::path& m) {
         ::chmod(m.parent_path().c_str(), 0777);
         return m;
       },
       false, "unsafe module directory: "},
      {"in another account's directory",
       [](const fs::path& m) {
         (void)!::chown(m.parent_path().c_str(), kOtherUid, 0);
         return m;
       },
       false, "unsafe module directory: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    const fs::path path = c.make(module_);
    auto machine = load_module(path, true, kEntry);
    ASSERT_FALSE(machine.has_value());
    EXPECT_NE(machine.error().find(c.text), std::string::npos) << machine.error();
    auto user = load_module(path, false, kEntry);
    EXPECT_EQ(!user.has_value(), c.refused_for_a_user) << (user ? "" : user.error());
  }
}

TEST_F(ModuleChecks, DirectoriesSharedWithTheExecutableAreLeftToItsOwnCheck) {
  // The tree lies below a directory everyone may write, as a clone in /tmp.
  const fs::path frameworks = fs::canonical(module_).parent_path();
  const fs::path contents = frameworks.parent_path();
  ASSERT_EQ(::chmod(contents.parent_path().c_str(), 01777), 0);
  auto whole = load_module(module_, true, kEntry);
  ASSERT_FALSE(whole.has_value());
  EXPECT_NE(whole.error().find("unsafe module directory: "), std::string::npos) << whole.error();
  auto below = load_module(module_, true, kEntry, contents);
  ASSERT_TRUE(below.has_value()) << below.error();
  EXPECT_EQ(call(*below), 42);
  // The module's own directory is still checked.
  ASSERT_EQ(::chmod(frameworks.c_str(), 0777), 0);
  auto open = load_module(module_, true, kEntry, contents);
  ASSERT_FALSE(open.has_value());
  EXPECT_NE(open.error().find("unsafe module directory: " + frameworks.string()), std::string::npos)
      << open.error();
}

TEST_F(ModuleChecks, AModuleWithoutTheEntryIsRefused) {
  auto entry = load_module(module_, true, "zedeviv_no_such_entry");
  ASSERT_FALSE(entry.has_value());
  EXPECT_NE(entry.error().find("has no entry zedeviv_no_such_entry"), std::string::npos)
      << entry.error();
}

}  // namespace
}  // namespace zedeviv::modules
