// The disk-image and copy stand-ins, run as the installation runs them.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "pelm-base/src/process/process.hpp"

namespace {

namespace fs = std::filesystem;
namespace process = pelm_base::process;

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "pelm-tools-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~TempDir() {
    // Read-only trees must be opened up before they can go.
    process::Command chmod("/usr/bin/chmod");
    chmod.arg("-R").arg("u+w").arg(path_.string());
    (void)process::run(chmod);
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }
  fs::path operator/(const std::string& name) const { return path_ / name; }

 private:
  fs::path path_;
};

void write_file(const fs::path& path, const std::string& data, mode_t mode) {
  std::ofstream(path, std::ios::binary) << data;
  ::chmod(path.c_str(), mode);
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

struct stat lstat_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st;
}

process::Output run(const std::string& program, std::vector<std::string> args) {
  process::Command cmd(program);
  cmd.args(std::move(args));
  auto out = process::run(cmd);
  if (!out) throw std::runtime_error(out.error().to_string());
  return *out;
}

// A small bundle: an executable, a read-only resource, a link inside and a
// link that points nowhere.
void make_bundle(const fs::path& app) {
  fs::create_directories(app / "Contents/MacOS");
  fs::create_directories(app / "Contents/Resources");
  write_file(app / "Contents/MacOS/zedeviv", "#!/bin/sh\nexit 0\n", 04755);
  write_file(app / "Contents/Resources/data", "resource", 0444);
  fs::create_directory_symlink("Resources", app / "Contents/Alias");
  fs::create_symlink("/nonexistent/target", app / "Contents/dangling");
}

TEST(Ditto, CopiesTreeKeepingModesOwnersTimesAndLinks) {
  TempDir dir;
  const fs::path src = dir / "ZedeVIV.app";
  make_bundle(src);
  // An owner other than the copier's, and an old time.
  ASSERT_EQ(::chown((src / "Contents/Resources/data").c_str(), 65534, 65534), 0);
  const struct timespec old[2] = {{1000000000, 0}, {1000000000, 123456789}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (src / "Contents/MacOS/zedeviv").c_str(), old, 0), 0);
  ::chmod((src / "Contents/Resources").c_str(), 0555);

  const fs::path dst = dir / "copy.app";
  const auto out = run(PELM_DITTO_BINARY, {"--noqtn", src.string(), dst.string()});
  ASSERT_TRUE(out.status.success()) << out.err;
  EXPECT_EQ(out.err, "");

  const auto exe = lstat_of(dst / "Contents/MacOS/zedeviv");
  EXPECT_EQ(exe.st_mode & 07777, 04755u);
  EXPECT_EQ(exe.st_mtim.tv_sec, 1000000000);
  EXPECT_EQ(exe.st_mtim.tv_nsec, 123456789);
  EXPECT_EQ(read_file(dst / "Contents/MacOS/zedeviv"), "#!/bin/sh\nexit 0\n");
  const auto data = lstat_of(dst / "Contents/Resources/data");
  EXPECT_EQ(data.st_mode & 07777, 0444u);
  EXPECT_EQ(data.st_uid, 65534u);
  EXPECT_EQ(lstat_of(dst / "Contents/Resources").st_mode & 07777, 0555u);
  EXPECT_TRUE(fs::is_symlink(dst / "Contents/Alias"));
  EXPECT_EQ(fs::read_symlink(dst / "Contents/Alias"), "Resources");
  EXPECT_TRUE(fs::is_symlink(dst / "Contents/dangling"));
  EXPECT_EQ(fs::read_symlink(dst / "Contents/dangling"), "/nonexistent/target");
}

TEST(Ditto, FailsWithTheToolNameOnBadInput) {
  TempDir dir;
  auto out = run(PELM_DITTO_BINARY, {"--noqtn", (dir / "missing").string(), (dir / "x").string()});
  EXPECT_EQ(out.status.code(), 1);
  EXPECT_EQ(out.err.rfind("ditto: ", 0), 0u) << out.err;
  EXPECT_NE(out.err.find("No such file or directory"), std::string::npos) << out.err;

  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  out = run(PELM_DITTO_BINARY, {(dir / "fifo").string(), (dir / "y").string()});
  EXPECT_EQ(out.status.code(), 1);
  EXPECT_FALSE(fs::exists(dir / "y"));

  out = run(PELM_DITTO_BINARY, {"--bogus", "a", "b"});
  EXPECT_EQ(out.status.code(), 1);
  out = run(PELM_DITTO_BINARY, {"only-one"});
  EXPECT_EQ(out.status.code(), 1);
}

class Hdiutil : public ::testing::Test {
 protected:
  TempDir dir;
  fs::path image = dir / "ZedeVIV-1.0.0.dmg";
  fs::path mount = dir / "mount";

  void SetUp() override {
    make_bundle(dir / "volume/ZedeVIV.app");
    const auto out = run(PELM_HDIUTIL_BINARY, {"create", "-srcfolder", (dir / "volume").string(),
                                               "-format", "UDZO", image.string()});
    ASSERT_TRUE(out.status.success()) << out.err;
    fs::create_directory(mount);
  }

  process::Output attach(const fs::path& img) {
    return run(PELM_HDIUTIL_BINARY, {"attach", "-nobrowse", "-readonly", "-noautoopen",
                                     "-mountpoint", mount.string(), img.string()});
  }
};

TEST_F(Hdiutil, AttachShowsTheVolumeReadOnlyAndDetachEmptiesTheMountPoint) {
  const auto out = attach(image);
  ASSERT_TRUE(out.status.success()) << out.err;
  EXPECT_NE(out.out.find("\t" + mount.string() + "\n"), std::string::npos) << out.out;

  const fs::path exe = mount / "ZedeVIV.app/Contents/MacOS/zedeviv";
  ASSERT_TRUE(fs::is_regular_file(exe));
  EXPECT_EQ(read_file(exe), "#!/bin/sh\nexit 0\n");
  // Execute bits kept, write bits gone, links kept as links.
  EXPECT_EQ(lstat_of(exe).st_mode & 0777, 0555u);
  EXPECT_EQ(lstat_of(mount / "ZedeVIV.app/Contents").st_mode & 0222, 0u);
  EXPECT_TRUE(fs::is_symlink(mount / "ZedeVIV.app/Contents/Alias"));

  const auto d = run(PELM_HDIUTIL_BINARY, {"detach", mount.string(), "-force"});
  ASSERT_TRUE(d.status.success()) << d.err;
  EXPECT_TRUE(fs::is_directory(mount));
  EXPECT_TRUE(fs::is_empty(mount));
}

TEST_F(Hdiutil, BadImagesFailAndLeaveTheMountPointEmpty) {
  // Not an archive at all.
  write_file(dir / "garbage.dmg", std::string(4096, 'x'), 0644);
  // An archive cut short in the middle of its data.
  const std::string whole = read_file(image);
  ASSERT_GT(whole.size(), 64u);
  write_file(dir / "truncated.dmg", whole.substr(0, whole.size() - 16), 0644);
  for (const auto* name : {"garbage.dmg", "truncated.dmg", "missing.dmg"}) {
    SCOPED_TRACE(name);
    const auto out = attach(dir / name);
    EXPECT_EQ(out.status.code(), 1);
    EXPECT_EQ(out.err.rfind("hdiutil: attach failed - ", 0), 0u) << out.err;
    EXPECT_TRUE(fs::is_empty(mount));
  }
}

TEST_F(Hdiutil, RefusesBusyMountPointsAndDetachOfNothing) {
  ASSERT_TRUE(attach(image).status.success());
  const auto again = attach(image);
  EXPECT_EQ(again.status.code(), 1);
  EXPECT_NE(again.err.find("Resource busy"), std::string::npos) << again.err;

  const auto d = run(PELM_HDIUTIL_BINARY, {"detach", (dir / "nowhere").string(), "-force"});
  EXPECT_EQ(d.status.code(), 1);
  EXPECT_EQ(d.err.rfind("hdiutil: detach failed - ", 0), 0u) << d.err;
}

// A tar member as an image's writer would put it: a ustar header (name,
// type, link name, mode) and its data, padded to whole blocks.
std::string member(const std::string& name, char type, const std::string& data = {},
                   const std::string& link = {}, unsigned mode = 0644) {
  std::string h(512, '\0');
  auto put = [&](std::size_t at, std::size_t size, const std::string& v) {
    h.replace(at, std::min(size, v.size()), v.substr(0, size));
  };
  auto octal = [](unsigned long long v, int width) {
    std::ostringstream o;
    o.width(width - 1);
    o.fill('0');
    o << std::oct << v;
    return o.str();
  };
  put(0, 100, name);
  put(100, 8, octal(mode, 8));
  put(108, 8, octal(0, 8));
  put(116, 8, octal(0, 8));
  put(124, 12, octal(data.size(), 12));
  put(136, 12, octal(1700000000, 12));
  h[156] = type;
  put(157, 100, link);
  put(257, 8,
      std::string("ustar\0"
                  "00",
                  8));
  put(148, 8, "        ");
  unsigned sum = 0;
  for (const char c : h) sum += static_cast<unsigned char>(c);
  put(148, 8, octal(sum, 7) + std::string(1, '\0'));
  std::string padded = data;
  padded.resize((data.size() + 511) / 512 * 512, '\0');
  return h + padded;
}

TEST_F(Hdiutil, ImagesThatReachOutsideTheMountPointOrHoldDevicesAreRefused) {
  const fs::path outside = dir / "outside";
  fs::create_directory(outside);
  const std::string end(1024, '\0');
  const struct {
    const char* name;
    std::string archive;
    const char* why;
  } images[] = {
      {"dotdot.dmg", member("../outside/planted", '0', "x") + end, "outside the volume"},
      {"absolute.dmg", member((outside / "planted").string(), '0', "x") + end,
       "outside the volume"},
      // A link the image makes, and a file put through it.
      {"through-link.dmg",
       member("app", '2', {}, outside.string()) + member("app/planted", '0', "x") + end,
       "leads through a link"},
      {"through-relative-link.dmg",
       member("up", '2', {}, "../outside") + member("up/planted", '0', "x") + end,
       "leads through a link"},
      // A hard link to a file outside, by either way of naming it.
      {"hard-link.dmg", member("passwd", '1', {}, "../outside/target") + end, "outside the volume"},
      {"hard-link-through-link.dmg",
       member("up", '2', {}, "../outside") + member("passwd", '1', {}, "up/target") + end,
       "leads through a link"},
      {"device.dmg", member("disk", '3') + end, "a device or a pipe"},
      {"pipe.dmg", member("fifo", '6') + end, "a device or a pipe"},
  };
  write_file(outside / "target", "secret", 0600);
  for (const auto& image : images) {
    SCOPED_TRACE(image.name);
    write_file(dir / image.name, image.archive, 0644);
    const auto out = attach(dir / image.name);
    EXPECT_EQ(out.status.code(), 1);
    EXPECT_EQ(out.err.rfind("hdiutil: attach failed - image not recognized (", 0), 0u) << out.err;
    EXPECT_NE(out.err.find(image.why), std::string::npos) << out.err;
    EXPECT_TRUE(fs::is_empty(mount));
    EXPECT_FALSE(fs::exists(outside / "planted"));
    EXPECT_EQ(lstat_of(outside / "target").st_nlink, 1u);
  }
}

// What tar itself writes, uncompressed or gzip-compressed, with names too
// long for the header, hard links and an empty folder, unpacks as it was;
// a compression the reader does not take is named.
TEST_F(Hdiutil, ImagesAsTarWritesThemUnpackAsTheyWereMade) {
  const fs::path volume = dir / "volume";
  const std::string deep =
      "ZedeVIV.app/Contents/Resources/" + std::string(120, 'n') + "/" + std::string(90, 'm');
  fs::create_directories(volume / deep);
  write_file(volume / deep / "file", "deep", 0640);
  ASSERT_EQ(::link((volume / deep / "file").c_str(), (volume / "ZedeVIV.app/hard").c_str()), 0);
  fs::create_directories(volume / "ZedeVIV.app/Empty");
  ::chmod((volume / "ZedeVIV.app/Empty").c_str(), 0750);
  for (const char* form : {"-cf", "-czf", "-cJf"}) {
    SCOPED_TRACE(form);
    const fs::path made = dir / (std::string("made") + form + ".dmg");
    ASSERT_TRUE(
        run("/usr/bin/tar", {form, made.string(), "-C", volume.string(), "."}).status.success());
    const auto out = attach(made);
    if (std::string(form) == "-cJf") {
      EXPECT_EQ(out.status.code(), 1);
      EXPECT_NE(out.err.find("gzip only"), std::string::npos) << out.err;
      EXPECT_TRUE(fs::is_empty(mount));
      continue;
    }
    ASSERT_TRUE(out.status.success()) << out.err;
    EXPECT_EQ(read_file(mount / deep / "file"), "deep");
    EXPECT_EQ(lstat_of(mount / deep / "file").st_mode & 0777, 0440u);
    EXPECT_EQ(lstat_of(mount / "ZedeVIV.app/hard").st_ino, lstat_of(mount / deep / "file").st_ino);
    EXPECT_EQ(lstat_of(mount / "ZedeVIV.app/Empty").st_mode & 0777, 0550u);
    EXPECT_EQ(lstat_of(mount / "ZedeVIV.app/Contents/MacOS/zedeviv").st_mtime,
              lstat_of(volume / "ZedeVIV.app/Contents/MacOS/zedeviv").st_mtime);
    ASSERT_TRUE(run(PELM_HDIUTIL_BINARY, {"detach", mount.string()}).status.success());
  }
}

}  // namespace
