#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "linux-host/stores/managed_prefs/managed_prefs.hpp"

namespace linux_host::prefs {
namespace {

class ManagedPrefs : public ::testing::Test {
 protected:
  ManagedPrefs() {
    std::string tmpl = "/tmp/pelm-prefs-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp");
    root_ = tmpl;
    dir_ = root_ / "Managed Preferences";
    std::filesystem::create_directories(dir_);
    ::chmod(dir_.c_str(), 0755);
  }
  ~ManagedPrefs() override { std::filesystem::remove_all(root_); }

  std::filesystem::path write(const std::string& text, mode_t mode = 0644) {
    const auto path = dir_ / "com.zedeviv.json";
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::fchmod(fd, mode);
    ::close(fd);
    return path;
  }

  std::filesystem::path root_;
  std::filesystem::path dir_;
};

TEST_F(ManagedPrefs, ForcedValuesOfAProtectedFile) {
  if (::geteuid() != 0) GTEST_SKIP() << "the file must be root's";
  auto none = ForcedValues::load(dir_ / "com.zedeviv.json");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->is_forced("gateway"));

  const auto path = write(R"({"gateway":"wss://gw.example","registration_token":"","n":5})");
  auto forced = ForcedValues::load(path);
  ASSERT_TRUE(forced) << forced.error();
  EXPECT_TRUE(forced->is_forced("gateway"));
  EXPECT_EQ(forced->value("gateway")->as_string(), "wss://gw.example");
  EXPECT_TRUE(forced->is_forced("registration_token"));
  EXPECT_TRUE(forced->value("n")->is_number());
  EXPECT_FALSE(forced->is_forced("other"));
}

TEST_F(ManagedPrefs, UnprotectedOrMalformedFilesAreRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files away";
  struct Case {
    std::string name;
    std::string text;
    mode_t mode;
    std::function<void(const std::filesystem::path&)> spoil;
    std::string error_part;
  };
  const std::vector<Case> cases = {
      {"group writable", "{}", 0664, nullptr, "has mode 0664, writable by group or others"},
      {"world writable", "{}", 0646, nullptr, "writable by group or others"},
      {"not root's", "{}", 0644,
       [](const std::filesystem::path& p) { ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0); },
       "is owned by uid 65534, not root"},
      {"directory writable", "{}", 0644,
       [](const std::filesystem::path& p) { ::chmod(p.parent_path().c_str(), 0777); }, "directory"},
      {"link", "{}", 0644,
       [](const std::filesystem::path& p) {
         std::filesystem::rename(p, p.parent_path() / "real.json");
         std::filesystem::create_symlink("real.json", p);
       },
       "is a symbolic link"},
      {"array", "[1]", 0644, nullptr, "are not a JSON object"},
      {"broken", "{", 0644, nullptr, "are not valid JSON"},
      {"repeated key", R"({"gateway":"a","gateway":"b"})", 0644, nullptr,
       "repeat the key \"gateway\""},
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    ::chmod(dir_.c_str(), 0755);
    const auto path = write(c.text, c.mode);
    if (c.spoil) c.spoil(path);
    auto r = ForcedValues::load(path);
    ASSERT_FALSE(r) << c.name;
    EXPECT_NE(r.error().find(c.error_part), std::string::npos) << c.name << ": " << r.error();
  }
}

}  // namespace
}  // namespace linux_host::prefs
