// ditto: copies a file or a directory tree and keeps its metadata.
//
//   ditto [--noqtn] SOURCE DESTINATION
//
// A directory's contents are copied into DESTINATION, which is created when
// it does not exist (and merged into when it does); a file is copied to
// DESTINATION. Every entry keeps its mode (set-id bits included), its owner
// and group (when the copier may give them) and its access and modification
// times; symbolic links are copied as links, never followed. Only regular
// files, directories and symbolic links are copied; any other kind of entry
// fails the copy. Quarantine attributes do not exist here, so --noqtn (copy
// without them) changes nothing.
//
// Diagnostics go to standard error as "ditto: <path>: <reason>"; the exit
// status is 0 on success and 1 otherwise.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

int g_failures = 0;

void complain(const std::string& path, int err) {
  std::fprintf(stderr, "ditto: %s: %s\n", path.c_str(), std::strerror(err));
  ++g_failures;
}

void complain(const std::string& path, const char* what) {
  std::fprintf(stderr, "ditto: %s: %s\n", path.c_str(), what);
  ++g_failures;
}

std::string join(const std::string& dir, const char* name) {
  if (!dir.empty() && dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

// Owner, mode and times of `dst` from `st`. The owner first: chown clears
// the set-id bits, which the mode then puts back.
void copy_metadata(const std::string& dst, const struct stat& st, bool is_link) {
  if (::lchown(dst.c_str(), st.st_uid, st.st_gid) != 0 && errno != EPERM) {
    complain(dst, errno);
  }
  if (!is_link && ::chmod(dst.c_str(), st.st_mode & 07777) != 0) complain(dst, errno);
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  if (::utimensat(AT_FDCWD, dst.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) complain(dst, errno);
}

bool copy_contents(const std::string& src, const std::string& dst, const struct stat& st) {
  const int in = ::open(src.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (in < 0) {
    complain(src, errno);
    return false;
  }
  // Owner-writable while it is filled; the source's mode is set afterwards.
  ::unlink(dst.c_str());
  const int out = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                         (st.st_mode & 0777) | 0200);
  if (out < 0) {
    complain(dst, errno);
    ::close(in);
    return false;
  }
  std::vector<char> buf(1 << 16);
  bool ok = true;
  for (;;) {
    const ssize_t n = ::read(in, buf.data(), buf.size());
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      complain(src, errno);
      ok = false;
      break;
    }
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(out, buf.data() + done, static_cast<std::size_t>(n - done));
      if (w < 0) {
        if (errno == EINTR) continue;
        complain(dst, errno);
        ok = false;
        break;
      }
      done += w;
    }
    if (!ok) break;
  }
  if (::close(out) != 0 && ok) {
    complain(dst, errno);
    ok = false;
  }
  ::close(in);
  return ok;
}

void copy_entry(const std::string& src, const std::string& dst);

void copy_directory(const std::string& src, const std::string& dst, const struct stat& st) {
  struct stat existing {};
  if (::lstat(dst.c_str(), &existing) == 0) {
    if (!S_ISDIR(existing.st_mode)) {
      complain(dst, "exists and is not a directory");
      return;
    }
  } else if (::mkdir(dst.c_str(), 0700) != 0) {
    complain(dst, errno);
    return;
  }
  DIR* dir = ::opendir(src.c_str());
  if (dir == nullptr) {
    complain(src, errno);
    return;
  }
  std::vector<std::string> names;
  errno = 0;
  while (const struct dirent* e = ::readdir(dir)) {
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    names.emplace_back(name);
  }
  if (errno != 0) complain(src, errno);
  ::closedir(dir);
  for (const auto& name : names) copy_entry(join(src, name.c_str()), join(dst, name.c_str()));
  // Last, so that a read-only directory is filled first and its time stays.
  copy_metadata(dst, st, false);
}

void copy_entry(const std::string& src, const std::string& dst) {
  struct stat st {};
  if (::lstat(src.c_str(), &st) != 0) {
    complain(src, errno);
    return;
  }
  if (S_ISDIR(st.st_mode)) {
    copy_directory(src, dst, st);
  } else if (S_ISREG(st.st_mode)) {
    if (copy_contents(src, dst, st)) copy_metadata(dst, st, false);
  } else if (S_ISLNK(st.st_mode)) {
    std::vector<char> target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 255) + 1);
    const ssize_t n = ::readlink(src.c_str(), target.data(), target.size());
    if (n < 0 || static_cast<std::size_t>(n) >= target.size()) {
      complain(src, n < 0 ? errno : EOVERFLOW);
      return;
    }
    ::unlink(dst.c_str());
    if (::symlink(std::string(target.data(), static_cast<std::size_t>(n)).c_str(), dst.c_str()) !=
        0) {
      complain(dst, errno);
      return;
    }
    copy_metadata(dst, st, true);
  } else {
    complain(src, "is not a file, a directory or a symbolic link");
  }
}

int usage() {
  std::fprintf(stderr, "usage: ditto [--noqtn] src dst\n");
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  ::umask(0);
  std::vector<std::string> operands;
  bool options_done = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (!options_done && a == "--") {
      options_done = true;
    } else if (!options_done && a == "--noqtn") {
      // Nothing to leave out: no quarantine attributes here.
    } else if (!options_done && a.size() > 1 && a.front() == '-') {
      std::fprintf(stderr, "ditto: unknown option %s\n", argv[i]);
      return usage();
    } else {
      operands.emplace_back(a);
    }
  }
  if (operands.size() != 2) return usage();
  copy_entry(operands[0], operands[1]);
  return g_failures == 0 ? 0 : 1;
}
