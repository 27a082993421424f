#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pelm-base/src/fs/fs.hpp"

namespace fs = pelm_base::fs;
namespace stdfs = std::filesystem;

namespace {

class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t m) : old_(::umask(m)) {}
  ~ScopedUmask() { ::umask(old_); }

 private:
  mode_t old_;
};

class FsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (stdfs::temp_directory_path() / "pelm-fs-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    ::chmod(dir_.c_str(), 0755);
  }
  void TearDown() override {
    std::error_code ec;
    for (auto& e : stdfs::recursive_directory_iterator(dir_, ec)) {
      ::chmod(e.path().c_str(), 0755);
    }
    ::chmod(dir_.c_str(), 0755);
    stdfs::remove_all(dir_, ec);
  }

  static std::string slurp(const stdfs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  static mode_t mode_of(const stdfs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  }
  std::vector<std::string> entries() const {
    std::vector<std::string> out;
    for (auto& e : stdfs::directory_iterator(dir_)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  // Runs `body` in a child process as the account "nobody" (as root), or
  // directly when the tests do not run as root. The child's exit status is
  // the result.
  static int as_unprivileged(const std::function<int()>& body) {
    if (::geteuid() != 0) return body();
    const pid_t pid = ::fork();
    if (pid == 0) {
      if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(100);
      ::_exit(body());
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 101;
  }

  stdfs::path dir_;
};

TEST_F(FsTest, AtomicWriteCreatesAPrivateFileWhateverTheUmask) {
  ScopedUmask um(0);
  const stdfs::path target = dir_ / "device.bin";
  ASSERT_TRUE(fs::write_atomic(target, std::string_view("secret")));
  EXPECT_EQ(slurp(target), "secret");
  EXPECT_EQ(mode_of(target), 0600u);
  EXPECT_EQ(entries(), std::vector<std::string>{"device.bin"});

  ScopedUmask strict(077);
  const stdfs::path job = dir_ / "job.plist";
  ASSERT_TRUE(fs::write_atomic(job, std::string_view("<plist/>"), {.mode = 0644}));
  EXPECT_EQ(mode_of(job), 0644u);
}

TEST_F(FsTest, AtomicWriteReplacesTheTargetByRename) {
  const stdfs::path target = dir_ / "device.bin";
  const stdfs::path old_link = dir_ / "old-inode";
  ASSERT_TRUE(fs::write_atomic(target, std::string_view("old contents")));
  ASSERT_EQ(::link(target.c_str(), old_link.c_str()), 0);
  ASSERT_TRUE(fs::write_atomic(target, std::string_view("new")));
  EXPECT_EQ(slurp(target), "new");
  // The old file was never written in place: its inode still holds the old
  // contents, so a reader saw one file or the other, never a mix.
  EXPECT_EQ(slurp(old_link), "old contents");
  EXPECT_EQ(entries(), (std::vector<std::string>{"device.bin", "old-inode"}));

  // A chosen temporary name is used and does not stay behind.
  ASSERT_TRUE(
      fs::write_atomic(target, std::string_view("third"), {.temp_name = ".device.bin.tmp-fixed"}));
  EXPECT_EQ(slurp(target), "third");
  EXPECT_EQ(entries(), (std::vector<std::string>{"device.bin", "old-inode"}));
}

TEST_F(FsTest, AtomicWriteRefusesALinkAtTheTemporaryName) {
  const stdfs::path target = dir_ / "device.bin";
  const stdfs::path victim = dir_ / "victim";
  const stdfs::path temp = dir_ / ".device.bin.tmp";
  ASSERT_TRUE(fs::write_atomic(target, std::string_view("keep")));
  ASSERT_EQ(::symlink(victim.c_str(), temp.c_str()), 0);
  auto r = fs::write_atomic(target, std::string_view("attacker wants this"),
                            {.temp_name = ".device.bin.tmp"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "File exists (os error 17)");
  EXPECT_FALSE(stdfs::exists(victim));
  EXPECT_TRUE(stdfs::is_symlink(temp));  // not ours: left alone
  EXPECT_EQ(slurp(target), "keep");
}

TEST_F(FsTest, AtomicWriteRemovesTheTemporaryFileAfterAFailure) {
  // A directory at the target's name makes the rename fail after the
  // temporary file was written.
  const stdfs::path target = dir_ / "taken";
  stdfs::create_directory(target);
  auto r = fs::write_atomic(target, std::string_view("data"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), EISDIR);
  EXPECT_EQ(entries(), std::vector<std::string>{"taken"});
  EXPECT_TRUE(stdfs::is_directory(target));

  // A directory that the caller may not write in.
  const stdfs::path ro = dir_ / "ro";
  stdfs::create_directory(ro);
  ::chmod(ro.c_str(), 0555);
  const int status = as_unprivileged([&] {
    auto w = fs::write_atomic(ro / "file", std::string_view("x"));
    return !w && w.error().code() == EACCES ? 0 : 1;
  });
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(stdfs::is_empty(ro));
}

// A start's clean-up of killed writers' temporaries, run again and again
// beside writers that are at work, makes none of their writes fail (it may
// take a temporary just made and not yet locked; its writer makes it again),
// and nothing is left behind.
TEST_F(FsTest, CleanUpBesideLiveWritersTakesNoneOfTheirTemporaries) {
  const stdfs::path target = dir_ / "device.bin";
  std::atomic<bool> writing{true};
  std::thread cleaner([&] {
    while (writing.load()) fs::remove_stale_temporaries(target);
  });
  std::vector<std::string> failures;
  std::mutex failures_mutex;
  std::vector<std::thread> writers;
  for (int w = 0; w < 4; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < 600; ++i) {
        auto r = fs::write_atomic(target, "writer " + std::to_string(w));
        if (!r) {
          const std::lock_guard<std::mutex> lock(failures_mutex);
          failures.push_back(r.error().to_string());
        }
      }
    });
  }
  for (auto& t : writers) t.join();
  writing = false;
  cleaner.join();
  EXPECT_TRUE(failures.empty()) << failures.size() << " failed writes, first: " << failures[0];
  EXPECT_EQ(entries(), std::vector<std::string>{"device.bin"});
}

TEST_F(FsTest, WriteNewIsExclusive) {
  const stdfs::path p = dir_ / "pelm-service.json";
  {
    ScopedUmask um(022);
    ASSERT_TRUE(fs::write_new(p, "{}\n", {.mode = 0666, .exact_mode = false}));
    EXPECT_EQ(mode_of(p), 0644u);
  }
  auto again = fs::write_new(p, "other");
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().is_already_exists());
  EXPECT_EQ(slurp(p), "{}\n");

  ScopedUmask um(077);
  const stdfs::path q = dir_ / "q";
  ASSERT_TRUE(fs::write_new(q, "x", {.mode = 0644}));
  EXPECT_EQ(mode_of(q), 0644u);

  // A dangling link is not followed.
  const stdfs::path link = dir_ / "link";
  ASSERT_EQ(::symlink((dir_ / "nowhere").c_str(), link.c_str()), 0);
  EXPECT_FALSE(fs::write_new(link, "x"));
  EXPECT_FALSE(stdfs::exists(dir_ / "nowhere"));
}

TEST_F(FsTest, CreateDirectoriesWithAFixedMode) {
  ScopedUmask um(077);
  const stdfs::path deep = dir_ / "a" / "b" / "c";
  ASSERT_TRUE(fs::create_directories(deep, 0755));
  EXPECT_EQ(mode_of(dir_ / "a"), 0755u);
  EXPECT_EQ(mode_of(deep), 0755u);
  ::chmod((dir_ / "a").c_str(), 0700);
  ASSERT_TRUE(fs::create_directories(deep, 0755));  // existing ones are left alone
  EXPECT_EQ(mode_of(dir_ / "a"), 0700u);

  ASSERT_TRUE(fs::create_directories(dir_ / "u" / "v"));
  EXPECT_EQ(mode_of(dir_ / "u" / "v"), 0700u);  // 0777 narrowed by the umask

  ASSERT_TRUE(fs::write_new(dir_ / "file", "x"));
  auto r = fs::create_directories(dir_ / "file" / "sub", 0755);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), ENOTDIR);
}

TEST_F(FsTest, ReadFileWithACap) {
  const stdfs::path p = dir_ / "f";
  ASSERT_TRUE(fs::write_new(p, "hello world"));
  EXPECT_EQ(*fs::read_file(p, 11), "hello world");
  auto big = fs::read_file(p, 10);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().to_string(), "File too large (os error 27)");
  EXPECT_EQ(std::string(fs::read_file_secret(p, 100)->expose_text()), "hello world");
  EXPECT_EQ(fs::read_file(dir_ / "missing", 10).error().to_string(),
            "No such file or directory (os error 2)");

  const stdfs::path link = dir_ / "link";
  ASSERT_EQ(::symlink(p.c_str(), link.c_str()), 0);
  EXPECT_EQ(*fs::read_file(link, 100), "hello world");
  EXPECT_EQ(fs::read_file(link, 100, false).error().code(), ELOOP);

  // Files whose size the system does not report up front.
  auto status = fs::read_file("/proc/self/status", 1 << 20);
  ASSERT_TRUE(status);
  EXPECT_NE(status->find("Name:"), std::string::npos);
  EXPECT_EQ(fs::read_file("/proc/self/status", 16).error().code(), EFBIG);
}

TEST_F(FsTest, CheckEntry) {
  const stdfs::path file = dir_ / "file";
  ASSERT_TRUE(fs::write_new(file, "x", {.mode = 0644}));
  const uid_t me = ::geteuid();
  using K = fs::EntryProblem::Kind;

  EXPECT_TRUE(fs::check_entry(file, {.owner = me, .forbidden_bits = 022}));

  auto wrong_owner = fs::check_entry(file, {.owner = me + 1});
  ASSERT_FALSE(wrong_owner);
  EXPECT_EQ(wrong_owner.error().kind(), K::wrong_owner);
  EXPECT_EQ(wrong_owner.error().to_string(),
            "is owned by uid " + std::to_string(me) + ", not uid " + std::to_string(me + 1));

  ::chmod(file.c_str(), 0664);
  auto writable = fs::check_entry(file, {.forbidden_bits = 022});
  ASSERT_FALSE(writable);
  EXPECT_EQ(writable.error().to_string(), "has mode 0664, writable by group or others");
  EXPECT_EQ(fs::check_entry(file, {.forbidden_bits = 004}).error().to_string(),
            "has mode 0664; bits 0004 must not be set");

  const stdfs::path link = dir_ / "link";
  ASSERT_EQ(::symlink(file.c_str(), link.c_str()), 0);
  EXPECT_EQ(fs::check_entry(link, {}).error().kind(), K::symlink);
  EXPECT_EQ(fs::check_entry(link, {}).error().to_string(), "is a symbolic link");
  EXPECT_EQ(fs::check_entry(dir_, {}).error().to_string(), "is not a regular file");
  EXPECT_EQ(fs::check_entry(file, {.type = fs::EntryType::directory}).error().to_string(),
            "is not a directory");
  EXPECT_TRUE(fs::check_entry(dir_, {.type = fs::EntryType::directory, .forbidden_bits = 022}));
  auto missing = fs::check_entry(dir_ / "none", {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), K::os);
  EXPECT_TRUE(missing.error().os()->is_not_found());
}

}  // namespace
