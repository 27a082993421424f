#include "linux-host/programs/hdiutil/unpack.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <map>
#include <string_view>
#include <utility>
#include <vector>

namespace hdiutil {

namespace {

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

std::string failed(const std::string& path, const char* what) {
  return path + ": " + what + ": " + std::strerror(errno);
}

std::vector<std::string> parts_of(const std::string& path) {
  std::vector<std::string> parts;
  std::size_t at = 0;
  while (at < path.size()) {
    std::size_t end = path.find('/', at);
    if (end == std::string::npos) end = path.size();
    parts.push_back(path.substr(at, end - at));
    at = end + 1;
  }
  return parts;
}

// The folder of the first `count` parts below `top`, walked without
// following a link; the missing ones are made (owner only, until the end)
// when `make`.
std::expected<Fd, std::string> folder_of(int top, const std::vector<std::string>& parts,
                                         std::size_t count, bool make, const std::string& path) {
  Fd here(::fcntl(top, F_DUPFD_CLOEXEC, 0));
  if (here.get() < 0) return std::unexpected(failed(path, "cannot open the volume"));
  for (std::size_t i = 0; i < count; ++i) {
    const char* part = parts[i].c_str();
    int fd = ::openat(here.get(), part, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT && make) {
      if (::mkdirat(here.get(), part, 0700) != 0 && errno != EEXIST)
        return std::unexpected(failed(path, "cannot make a folder"));
      fd = ::openat(here.get(), part, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (fd < 0 && (errno == ELOOP || errno == ENOTDIR)) {
      return std::unexpected(path + ": leads through a link or a file of the image");
    }
    if (fd < 0) return std::unexpected(failed(path, "cannot open a folder"));
    here = Fd(fd);
  }
  return here;
}

// Clears the way for an entry named `leaf` in `folder`: a file or a link of
// the name before it goes, as a later entry of an archive replaces an
// earlier one; a folder stays, and only a folder may be put there again.
std::expected<bool, std::string> clear(int folder, const char* leaf, bool folder_wanted,
                                       const std::string& path) {
  struct stat st {};
  if (::fstatat(folder, leaf, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return false;
    return std::unexpected(failed(path, "cannot look at"));
  }
  if (S_ISDIR(st.st_mode)) {
    if (folder_wanted) return true;
    return std::unexpected(path + ": is a folder of the image already");
  }
  if (::unlinkat(folder, leaf, 0) != 0) return std::unexpected(failed(path, "cannot replace"));
  return false;
}

timespec at_time(std::int64_t seconds) {
  timespec t{};
  t.tv_sec = static_cast<time_t>(seconds);
  return t;
}

std::expected<void, std::string> write_file(ArchiveReader& reader, int folder, const char* leaf,
                                            const Entry& e) {
  Fd out(::openat(folder, leaf, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (out.get() < 0) return std::unexpected(failed(e.path, "cannot make"));
  std::array<std::uint8_t, 65536> buffer{};
  for (;;) {
    auto n = reader.read_data(buffer);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    for (std::size_t done = 0; done < *n;) {
      const ssize_t w = ::write(out.get(), buffer.data() + done, *n - done);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return std::unexpected(failed(e.path, "cannot write"));
      done += static_cast<std::size_t>(w);
    }
  }
  const timespec times[2] = {{0, UTIME_NOW}, at_time(e.mtime)};
  if (::fchmod(out.get(), e.mode) != 0 || ::futimens(out.get(), times) != 0)
    return std::unexpected(failed(e.path, "cannot set the mode or the time of"));
  return {};
}

class FileSource final : public Source {
 public:
  explicit FileSource(int fd) : fd_(fd) {}
  std::expected<std::size_t, std::string> read(std::span<std::uint8_t> buffer) override {
    for (;;) {
      const ssize_t n = ::read(fd_, buffer.data(), buffer.size());
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno != EINTR)
        return std::unexpected(std::string("cannot read: ") + std::strerror(errno));
    }
  }

 private:
  int fd_;
};

struct FolderFacts {
  std::uint32_t mode;
  std::int64_t mtime;
};

}  // namespace

std::expected<void, std::string> unpack(ArchiveReader& reader, int folder) {
  std::map<std::string, FolderFacts> folders;
  std::optional<FolderFacts> top;
  for (;;) {
    auto next = reader.next();
    if (!next) return std::unexpected(next.error());
    if (!*next) break;
    const Entry& e = **next;
    if (e.path.empty()) {
      top = FolderFacts{e.mode, e.mtime};  // the volume's top, a folder
      continue;
    }
    const auto parts = parts_of(e.path);
    auto parent = folder_of(folder, parts, parts.size() - 1, true, e.path);
    if (!parent) return std::unexpected(parent.error());
    const char* leaf = parts.back().c_str();
    auto there = clear(parent->get(), leaf, e.kind == Entry::Kind::directory, e.path);
    if (!there) return std::unexpected(there.error());
    const timespec times[2] = {{0, UTIME_NOW}, at_time(e.mtime)};
    switch (e.kind) {
      case Entry::Kind::file:
        if (auto ok = write_file(reader, parent->get(), leaf, e); !ok) return ok;
        break;
      case Entry::Kind::directory:
        if (!*there && ::mkdirat(parent->get(), leaf, 0700) != 0)
          return std::unexpected(failed(e.path, "cannot make the folder"));
        folders[e.path] = FolderFacts{e.mode, e.mtime};
        break;
      case Entry::Kind::symlink:
        if (::symlinkat(e.link.c_str(), parent->get(), leaf) != 0)
          return std::unexpected(failed(e.path, "cannot make the link"));
        ::utimensat(parent->get(), leaf, times, AT_SYMLINK_NOFOLLOW);
        break;
      case Entry::Kind::hardlink: {
        // The entry it names, below the volume as every entry is.
        const auto target = parts_of(e.link);
        auto from = folder_of(folder, target, target.size() - 1, false, e.link);
        if (!from) return std::unexpected(e.path + ": a hard link to " + from.error());
        struct stat st {};
        if (::fstatat(from->get(), target.back().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
            S_ISDIR(st.st_mode)) {
          return std::unexpected(e.path + ": a hard link to " + e.link +
                                 ", which is no file of the image");
        }
        if (::linkat(from->get(), target.back().c_str(), parent->get(), leaf, 0) != 0)
          return std::unexpected(failed(e.path, "cannot make the hard link"));
        break;
      }
    }
  }
  // The folders' own modes and times last, the deepest first, so that a
  // folder without write permission was still written into.
  std::vector<std::pair<std::string, FolderFacts>> order(folders.begin(), folders.end());
  std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) {
    return std::count(a.first.begin(), a.first.end(), '/') >
           std::count(b.first.begin(), b.first.end(), '/');
  });
  for (const auto& [path, facts] : order) {
    const auto parts = parts_of(path);
    auto fd = folder_of(folder, parts, parts.size(), false, path);
    if (!fd) return std::unexpected(fd.error());
    const timespec times[2] = {{0, UTIME_NOW}, at_time(facts.mtime)};
    if (::fchmod(fd->get(), facts.mode) != 0 || ::futimens(fd->get(), times) != 0)
      return std::unexpected(failed(path, "cannot set the mode or the time of"));
  }
  if (top) {
    const timespec times[2] = {{0, UTIME_NOW}, at_time(top->mtime)};
    if (::fchmod(folder, top->mode) != 0 || ::futimens(folder, times) != 0)
      return std::unexpected(failed(".", "cannot set the mode or the time of"));
  }
  return {};
}

std::expected<void, std::string> unpack_file(const std::string& image, const std::string& folder) {
  Fd in(::open(image.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) return std::unexpected(std::strerror(errno));
  Fd out(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (out.get() < 0) return std::unexpected(std::strerror(errno));
  FileSource source(in.get());
  ArchiveReader reader(source);
  return unpack(reader, out.get());
}

}  // namespace hdiutil
