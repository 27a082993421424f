// hdiutil: disk images, as far as the installation and the self-update use
// them.
//
// A disk image here is a tar archive, as it is or gzip-compressed (`create`
// makes a gzip-compressed one, whose checksum finds an image cut short).
//
//   hdiutil attach [-nobrowse] [-readonly] [-noautoopen] [-noverify] [-quiet]
//                  -mountpoint DIR IMAGE
//       "Mounts" the image at DIR: its contents are unpacked there and every
//       entry loses its write bits, so the volume reads as read-only. DIR is
//       created when missing and must be empty. Prints the device lines of a
//       mounted volume, the last naming DIR.
//   hdiutil detach DIR [-force] [-quiet]
//       Gives the write bits back and removes everything below DIR (DIR
//       itself stays, as a real mount point does after the unmount).
//   hdiutil create -srcfolder DIR [-volname NAME] [-format FMT] [-ov] IMAGE
//       Makes an image whose volume holds the contents of DIR.
//
// Failures are reported on standard error as "hdiutil: <verb> failed - <why>"
// with exit status 1; a failed attach leaves DIR empty. An attach and a
// detach of one mount point never overlap (each holds a lock on DIR for its
// whole run), as the system serialises its mounts: a detach that follows an
// attach whose caller was killed waits for it to finish.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "linux-host/programs/hdiutil/unpack.hpp"
#include "pelm-base/src/process/process.hpp"

namespace fs = std::filesystem;
namespace process = pelm_base::process;

namespace {

constexpr const char* kTar = "/usr/bin/tar";

int fail(std::string_view verb, std::string_view why) {
  std::fprintf(stderr, "hdiutil: %.*s failed - %.*s\n", static_cast<int>(verb.size()), verb.data(),
               static_cast<int>(why.size()), why.data());
  return 1;
}

int usage() {
  std::fprintf(stderr,
               "usage: hdiutil attach [-nobrowse] [-readonly] [-noautoopen] -mountpoint DIR "
               "IMAGE\n"
               "       hdiutil detach DIR [-force]\n"
               "       hdiutil create -srcfolder DIR [-volname NAME] [-format FMT] [-ov] "
               "IMAGE\n");
  return 1;
}

// Adds or takes away write bits on every entry below `root` and on `root`,
// never through a link. Directories are opened up before their children are
// visited and closed after.
void set_writable(const fs::path& root, bool writable) {
  std::error_code ec;
  auto apply = [&](const fs::path& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) return;
    const mode_t mode = writable ? (st.st_mode | S_IWUSR) : (st.st_mode & ~mode_t{0222});
    ::chmod(p.c_str(), mode & 07777);
  };
  if (writable) apply(root);
  std::vector<fs::path> dirs;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    if (it->is_symlink(ec)) continue;
    if (it->is_directory(ec)) {
      if (writable) {
        apply(it->path());
      } else {
        dirs.push_back(it->path());
      }
    } else {
      apply(it->path());
    }
  }
  // Read-only directories last, deepest first.
  for (auto d = dirs.rbegin(); d != dirs.rend(); ++d) apply(*d);
  if (!writable) apply(root);
}

void empty_directory(const fs::path& dir) {
  set_writable(dir, true);
  std::error_code ec;
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::end(it); it.increment(ec)) {
    std::error_code rm;
    fs::remove_all(it->path(), rm);
  }
}

// Holds the mount point's lock until the process ends (-1: none taken).
int lock_mountpoint(const std::string& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) {
    while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {
    }
  }
  return fd;
}

std::string first_line(const std::string& text) {
  std::string line = text.substr(0, text.find('\n'));
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
  return line;
}

int attach(const std::vector<std::string>& args) {
  std::string mountpoint;
  std::string image;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "-mountpoint") {
      if (++i == args.size()) return usage();
      mountpoint = args[i];
    } else if (a == "-nobrowse" || a == "-readonly" || a == "-noautoopen" || a == "-noverify" ||
               a == "-quiet") {
    } else if (!a.empty() && a.front() == '-') {
      return usage();
    } else if (image.empty()) {
      image = a;
    } else {
      return usage();
    }
  }
  if (image.empty() || mountpoint.empty()) return usage();

  struct stat st {};
  if (::stat(image.c_str(), &st) != 0) return fail("attach", std::strerror(errno));
  if (!S_ISREG(st.st_mode)) return fail("attach", "image not recognized");

  std::error_code ec;
  fs::create_directories(mountpoint, ec);
  if (ec) return fail("attach", ec.message());
  if (!fs::is_directory(mountpoint, ec)) return fail("attach", "Not a directory");
  (void)lock_mountpoint(mountpoint);
  if (!fs::is_empty(mountpoint, ec) || ec) return fail("attach", "Resource busy");

  // Unpacked by our own reader (unpack.hpp), which keeps every entry below
  // the mount point.
  if (auto unpacked = hdiutil::unpack_file(image, mountpoint); !unpacked) {
    empty_directory(mountpoint);
    return fail("attach", "image not recognized (" + unpacked.error() + ")");
  }
  set_writable(mountpoint, false);
  std::printf("/dev/disk9          \tGUID_partition_scheme          \t\n");
  std::printf("/dev/disk9s1        \tApple_HFS                      \t%s\n", mountpoint.c_str());
  return 0;
}

int detach(const std::vector<std::string>& args) {
  std::string mountpoint;
  for (const auto& a : args) {
    if (a == "-force" || a == "-quiet") continue;
    if (!a.empty() && a.front() == '-') return usage();
    if (!mountpoint.empty()) return usage();
    mountpoint = a;
  }
  if (mountpoint.empty()) return usage();
  struct stat st {};
  if (::lstat(mountpoint.c_str(), &st) != 0) return fail("detach", std::strerror(errno));
  if (!S_ISDIR(st.st_mode)) return fail("detach", "Not a directory");
  (void)lock_mountpoint(mountpoint);
  empty_directory(mountpoint);
  std::printf("\"disk9\" ejected.\n");
  return 0;
}

int create(const std::vector<std::string>& args) {
  std::string folder;
  std::string image;
  bool overwrite = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "-srcfolder") {
      if (++i == args.size()) return usage();
      folder = args[i];
    } else if (a == "-volname" || a == "-format" || a == "-fs") {
      if (++i == args.size()) return usage();
    } else if (a == "-ov") {
      overwrite = true;
    } else if (a == "-quiet") {
    } else if (!a.empty() && a.front() == '-') {
      return usage();
    } else if (image.empty()) {
      image = a;
    } else {
      return usage();
    }
  }
  if (folder.empty() || image.empty()) return usage();
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return fail("create", "No such file or directory");
  if (fs::exists(image, ec)) {
    if (!overwrite) return fail("create", "File exists");
    fs::remove(image, ec);
  }
  process::Command tar(kTar);
  tar.arg("-c").arg("-z").arg("-f").arg(image).arg("-C").arg(folder).arg(".");
  auto out = process::run(tar);
  if (!out) return fail("create", out.error().to_string());
  if (!out->status.success()) {
    fs::remove(image, ec);
    return fail("create", first_line(out->err));
  }
  std::printf("created: %s\n", image.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  const std::string_view verb = argv[1];
  const std::vector<std::string> args(argv + 2, argv + argc);
  if (verb == "attach") return attach(args);
  if (verb == "detach") return detach(args);
  if (verb == "create") return create(args);
  return usage();
}
