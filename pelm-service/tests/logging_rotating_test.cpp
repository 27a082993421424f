#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "pelm-service/src/logging/rotating_log.hpp"
#include "pelm-service/tests/logging_test_util.hpp"
#include "pelm-service/tests/scoped_process_state.hpp"

namespace fs = std::filesystem;
using namespace pelm_service::logging;
using pelm_service::logging::testing::mode_of;
using pelm_service::logging::testing::read_file;
using pelm_service::logging::testing::TempDir;
using pelm_service::logging::testing::write_file;
using pelm_service::scoped_state::ScopedUmask;

namespace {

constexpr uid_t kForeignUid = 65534;

std::string refusal(const fs::path& path, std::string_view reason) {
  return "unsafe managed log entry " + path.string() + ": " + std::string(reason);
}

bool running_as_root() { return ::geteuid() == 0; }

}  // namespace

TEST(LogEntryChecks, ClassifyRefusesEverythingButAPrivateRegularFile) {
  TempDir dir;
  write_file(dir / "target", "x");
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
    std::string_view reason;  // empty: passes
    bool needs_root;
  };
  const Case cases[] = {
      {"plain", [](const fs::path& p) { write_file(p, "x"); }, "", false},
      {"symlink", [&](const fs::path& p) { fs::create_symlink(dir / "target", p); },
       kNotRegularFile, false},
      {"dangling-symlink", [&](const fs::path& p) { fs::create_symlink(dir / "nowhere", p); },
       kNotRegularFile, false},
      {"directory", [](const fs::path& p) { fs::create_directory(p); }, kNotRegularFile, false},
      {"fifo", [](const fs::path& p) { ::mkfifo(p.c_str(), 0600); }, kNotRegularFile, false},
      {"hard-linked",
       [&](const fs::path& p) {
         write_file(p, "x");
         fs::create_hard_link(p, dir / "second-link");
       },
       kFileHardLinked, false},
      {"foreign-owner",
       [](const fs::path& p) {
         write_file(p, "x");
         ASSERT_EQ(::chown(p.c_str(), kForeignUid, kForeignUid), 0);
       },
       kFileNotOwned, true},
  };
  for (const Case& c : cases) {
    if (c.needs_root && !running_as_root()) continue;
    const fs::path p = dir / c.name;
    c.make(p);
    auto r = classify_log_entry(p);
    if (c.reason.empty()) {
      ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().to_string();
      EXPECT_TRUE(r->has_value()) << c.name;
    } else {
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_EQ(r.error().to_string(), refusal(p, c.reason)) << c.name;
    }
  }
  auto absent = classify_log_entry(dir / "absent");
  ASSERT_TRUE(absent.has_value());
  EXPECT_FALSE(absent->has_value());
}

TEST(LogEntryChecks, OtherFailuresCarryTheSystemText) {
  TempDir dir;
  write_file(dir / "file", "x");
  auto under_file = classify_log_entry(dir / "file" / "x");
  ASSERT_FALSE(under_file.has_value());
  EXPECT_EQ(under_file.error().to_string(), "Not a directory (os error 20)");

  using namespace std::string_literals;
  auto nul = classify_log_entry(fs::path("/tmp/a\0b"s));
  ASSERT_FALSE(nul.has_value());
  EXPECT_EQ(nul.error().to_string(), "file name contained an unexpected NUL byte");
}

TEST(LogEntryChecks, DirectoryChecksInOrder) {
  TempDir dir;
  const fs::path d = dir / "logs";
  fs::create_directory(d);
  auto check = [&](const fs::path& p, bool tolerate) {
    struct ::stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0);
    return check_log_directory(p, st, tolerate);
  };
  ::chmod(d.c_str(), 0700);
  EXPECT_TRUE(check(d, false).has_value());
  ::chmod(d.c_str(), 0720);
  EXPECT_EQ(check(d, false).error().to_string(), refusal(d, kParentWritable));
  ::chmod(d.c_str(), 0702);
  EXPECT_EQ(check(d, false).error().to_string(), refusal(d, kParentWritable));
  EXPECT_TRUE(check(d, true).has_value());
  fs::create_directory_symlink(d, dir / "link");
  EXPECT_EQ(check(dir / "link", true).error().to_string(),
            refusal(dir / "link", kParentNotDirectory));
  if (running_as_root()) {
    ASSERT_EQ(::chown(d.c_str(), kForeignUid, kForeignUid), 0);
    // The owner is tested before the mode.
    EXPECT_EQ(check(d, false).error().to_string(), refusal(d, kParentNotOwned));
  }
}

TEST(LogDirectory, PreparesNewAndRefusesUnsafeExisting) {
  TempDir dir;
  {
    // Created by us under a permissive umask: tolerated, then closed to 0700.
    ScopedUmask open_umask(0);
    const fs::path fresh = dir / "a" / "b" / "logs";
    ASSERT_TRUE(prepare_log_directory(fresh).has_value());
    EXPECT_EQ(mode_of(fresh), 0700u);
  }
  {
    const fs::path existing = dir / "existing";
    fs::create_directory(existing);
    ::chmod(existing.c_str(), 0777);
    auto r = prepare_log_directory(existing);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().to_string(), refusal(existing, kParentWritable));
    EXPECT_EQ(mode_of(existing), 0777u);  // refused before any change
  }
  {
    const fs::path readable = dir / "readable";
    fs::create_directory(readable);
    ::chmod(readable.c_str(), 0755);
    ASSERT_TRUE(prepare_log_directory(readable).has_value());
    EXPECT_EQ(mode_of(readable), 0700u);
  }
  {
    const fs::path real = dir / "real";
    fs::create_directory(real);
    ::chmod(real.c_str(), 0700);
    fs::create_directory_symlink(real, dir / "linked");
    auto r = prepare_log_directory(dir / "linked");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().to_string(), refusal(dir / "linked", kParentNotDirectory));
  }
  {
    write_file(dir / "plainfile", "x");
    auto r = prepare_log_directory(dir / "plainfile");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().to_string(), "File exists (os error 17)");
  }
}

TEST(LogOpen, ActiveFileIsCreatedPrivateAndExistingOnesAreMadePrivate) {
  TempDir dir;
  ScopedUmask open_umask(0);
  const fs::path active = dir / "pelm-service.log";
  auto fd = open_active_log(active);
  ASSERT_TRUE(fd.has_value()) << fd.error().to_string();
  EXPECT_EQ(mode_of(active), 0600u);
  ASSERT_EQ(::write(fd->get(), "ab", 2), 2);
  fd->reset();

  ::chmod(active.c_str(), 0666);
  auto again = open_active_log(active);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(mode_of(active), 0600u);
  ASSERT_EQ(::write(again->get(), "cd", 2), 2);  // appends
  EXPECT_EQ(read_file(active), "abcd");

  ::chmod(active.c_str(), 0644);
  auto existing = open_existing_log(active, OpenAccess::ReadOnly);
  ASSERT_TRUE(existing.has_value());
  ASSERT_TRUE(existing->has_value());
  EXPECT_EQ(mode_of(active), 0600u);
  auto none = open_existing_log(dir / "absent", OpenAccess::ReadWrite);
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
  EXPECT_FALSE(fs::exists(dir / "absent"));

  fs::create_symlink(dir / "elsewhere", dir / "linked.log");
  auto linked = open_active_log(dir / "linked.log");
  ASSERT_FALSE(linked.has_value());
  EXPECT_EQ(linked.error().to_string(), refusal(dir / "linked.log", kNotRegularFile));
  EXPECT_FALSE(fs::exists(dir / "elsewhere"));  // nothing created through the link
}

TEST(LogOpen, VerifyNoticesAnExchangedEntry) {
  TempDir dir;
  const fs::path active = dir / "pelm-service.log";
  write_file(active, "old");
  auto before = classify_log_entry(active);
  ASSERT_TRUE(before.has_value() && before->has_value());
  auto fd = open_active_log(active);
  ASSERT_TRUE(fd.has_value());
  EXPECT_TRUE(verify_opened_log(active, **before, fd->get()).has_value());

  // The file moved aside and another put in its place: the descriptor names
  // the old one.
  fs::rename(active, dir / "aside");
  write_file(active, "new");
  auto changed = verify_opened_log(active, **before, fd->get());
  ASSERT_FALSE(changed.has_value());
  EXPECT_EQ(changed.error().to_string(), refusal(active, kChangedWhileOpening));
  EXPECT_EQ(same_entry(active, {1, 2}, {1, 3}).error().reason(), kChangedWhileOpening);
  EXPECT_TRUE(same_entry(active, {1, 2}, {1, 2}).has_value());
}

TEST(LogMove, RenamesRefusesAnExistingDestinationAndSkipsAnAbsentSource) {
  TempDir dir;
  const fs::path from = dir / "a.log";
  const fs::path to = dir / "a.log.1";
  EXPECT_TRUE(move_log_file(from, to).has_value());  // nothing to move
  EXPECT_FALSE(fs::exists(to));

  write_file(from, "one");
  ASSERT_TRUE(move_log_file(from, to).has_value());
  EXPECT_FALSE(fs::exists(from));
  EXPECT_EQ(read_file(to), "one");

  write_file(from, "two");
  auto r = move_log_file(from, to);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), refusal(to, kDestinationExists));
  EXPECT_EQ(read_file(from), "two");
  EXPECT_EQ(read_file(to), "one");
}

TEST(LogTrim, KeepsTheLastFourMebibytes) {
  TempDir dir;
  const fs::path big = dir / "big.log";
  std::string content;
  content.reserve(5 * 1024 * 1024);
  for (int i = 0; content.size() < 5u * 1024 * 1024; ++i)
    content += "line " + std::to_string(i) + "\n";
  write_file(big, content);
  ASSERT_TRUE(trim_log_file(big).has_value());
  EXPECT_EQ(fs::file_size(big), kMaxLogFileBytes);
  EXPECT_TRUE(read_file(big) == content.substr(content.size() - kMaxLogFileBytes));

  const std::string exact(kMaxLogFileBytes, 'x');
  write_file(dir / "exact.log", exact);
  ASSERT_TRUE(trim_log_file(dir / "exact.log").has_value());
  EXPECT_EQ(fs::file_size(dir / "exact.log"), kMaxLogFileBytes);

  EXPECT_TRUE(trim_log_file(dir / "absent.log").has_value());
  EXPECT_FALSE(fs::exists(dir / "absent.log"));

  fs::create_hard_link(big, dir / "alias");
  auto linked = trim_log_file(big);
  ASSERT_FALSE(linked.has_value());
  EXPECT_EQ(linked.error().to_string(), refusal(big, kFileHardLinked));
}

class LogRotation : public ::testing::Test {
 protected:
  fs::path active() const { return dir_ / "pelm-service.log"; }
  fs::path rotated(int n) const { return rotated_log_name(active(), n); }
  TempDir dir_;
};

TEST_F(LogRotation, NamesAppendTheNumber) {
  EXPECT_EQ(rotated_log_name("/x/logs/pelm-service.log", 3),
            fs::path("/x/logs/pelm-service.log.3"));
}

TEST_F(LogRotation, ShiftsPastAGapAndOpensAnEmptyActiveFile) {
  write_file(rotated(1), "one");
  write_file(rotated(3), "three");
  write_file(active(), "active");
  RotatingLog log(active());
  ASSERT_TRUE(log.open().has_value());
  EXPECT_EQ(log.size, 6u);
  ASSERT_TRUE(log.rotate().has_value());
  EXPECT_EQ(read_file(rotated(4)), "three");
  EXPECT_FALSE(fs::exists(rotated(3)));
  EXPECT_EQ(read_file(rotated(2)), "one");
  EXPECT_EQ(read_file(rotated(1)), "active");
  EXPECT_EQ(read_file(active()), "");
  EXPECT_EQ(log.size, 0u);
  ASSERT_TRUE(log.file);
  EXPECT_EQ(mode_of(active()), 0600u);
}

TEST_F(LogRotation, KeepsFourOlderFilesAndDropsTheOldest) {
  RotatingLog log(active());
  ASSERT_TRUE(log.open().has_value());
  for (int round = 0; round < 6; ++round) {
    const std::string text = "round " + std::to_string(round);
    ASSERT_EQ(::write(log.file.get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ASSERT_TRUE(log.rotate().has_value()) << round;
  }
  EXPECT_EQ(read_file(rotated(1)), "round 5");
  EXPECT_EQ(read_file(rotated(2)), "round 4");
  EXPECT_EQ(read_file(rotated(3)), "round 3");
  EXPECT_EQ(read_file(rotated(4)), "round 2");
  EXPECT_FALSE(fs::exists(rotated(5)));
  int files = 0;
  for (const auto& entry : fs::directory_iterator(dir_.path())) {
    (void)entry;
    ++files;
  }
  EXPECT_EQ(files, 5);
}

TEST_F(LogRotation, AHardLinkedArchiveStopsTheRotation) {
  write_file(rotated(4), "four");
  write_file(rotated(3), "three");
  fs::create_hard_link(rotated(3), dir_ / "alias");
  write_file(active(), "active");
  RotatingLog log(active());
  ASSERT_TRUE(log.open().has_value());
  auto r = log.rotate();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), refusal(rotated(3), kFileHardLinked));
  EXPECT_FALSE(log.file);                // the next event opens the path again
  EXPECT_FALSE(fs::exists(rotated(4)));  // the oldest was already removed
  EXPECT_EQ(read_file(rotated(3)), "three");
  EXPECT_EQ(read_file(active()), "active");
}

TEST_F(LogRotation, WithoutArchivesTheActiveFileIsEmptied) {
  write_file(active(), "active");
  RotatingLog log(active(), kMaxLogFileBytes, 0);
  ASSERT_TRUE(log.open().has_value());
  ASSERT_TRUE(log.rotate().has_value());
  EXPECT_EQ(read_file(active()), "");
  EXPECT_FALSE(fs::exists(rotated(1)));
  EXPECT_EQ(log.size, 0u);
  EXPECT_TRUE(log.file);
}

TEST_F(LogRotation, AForeignOwnedArchiveIsRefused) {
  if (!running_as_root()) GTEST_SKIP() << "needs root to give a file away";
  write_file(rotated(2), "two");
  ASSERT_EQ(::chown(rotated(2).c_str(), kForeignUid, kForeignUid), 0);
  RotatingLog log(active());
  ASSERT_TRUE(log.open().has_value());
  auto r = log.rotate();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), refusal(rotated(2), kFileNotOwned));
}
