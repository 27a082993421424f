// Test support: a fresh private directory whose every ancestor is root's and
// closed to others, wherever the repository was cloned.
//
//   pelm_base::test_support::RootOnlyDir dir;          // /run/pelm-test-<pid>-XXXXXX, 0755
//   const auto exe = dir.add_program(PELM_SOME_BINARY, "bin/zedeviv");
//
// The service runs, installs and launches only executables in such a tree,
// and the build tree may lie anywhere (under /tmp, or in a directory of mode
// 0700 that test accounts cannot enter). As root the directory is made
// under /run, which is root's and not writable by others; it is mode 0755 so
// that the test accounts can run what it holds. Other users get one under
// the temporary directory instead: the tests that need a root-only tree skip
// for them anyway.
//
// The directory goes with everything in it when the object goes, after a
// failed assertion too. Directories left by test processes that died without
// cleaning up are removed by the next one.
#pragma once

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace pelm_base::test_support {

class RootOnlyDir {
 public:
  static constexpr std::string_view kPrefix = "pelm-test-";

  RootOnlyDir() {
    namespace fs = std::filesystem;
    const fs::path base = ::geteuid() == 0 ? fs::path("/run") : fs::temp_directory_path();
    if (::geteuid() == 0) remove_stale(base);
    std::string tmpl =
        (base / (std::string(kPrefix) + std::to_string(::getpid()) + "-XXXXXX")).string();
    if (::mkdtemp(tmpl.data()) == nullptr) {
      throw std::system_error(errno, std::generic_category(), "mkdtemp " + tmpl);
    }
    path_ = tmpl;
    if (::chmod(path_.c_str(), 0755) != 0) {
      const int e = errno;
      remove_tree(path_);
      throw std::system_error(e, std::generic_category(), "chmod " + tmpl);
    }
  }
  ~RootOnlyDir() { remove_tree(path_); }
  RootOnlyDir(const RootOnlyDir&) = delete;
  RootOnlyDir& operator=(const RootOnlyDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& relative) const {
    return path_ / relative;
  }

  // A copy of `program` at `relative` (its directories made 0755 on the way),
  // owned by the caller and of mode 0755; its path. What was there goes
  // first: a copy over a hard link would write into the file it links to,
  // another build's program.
  std::filesystem::path add_program(const std::filesystem::path& program,
                                    const std::filesystem::path& relative) const {
    namespace fs = std::filesystem;
    const fs::path target = path_ / relative;
    make_parents(target);
    std::error_code ec;
    fs::remove(target, ec);
    fs::copy_file(program, target, fs::copy_options::overwrite_existing);
    fs::permissions(target, fs::perms(0755));
    return target;
  }

  // The same for a large program that the test never changes: a hard link
  // to it where it lies on the same file system and already has the owner
  // and mode the copy would have, else a copy. A program with modules (the
  // shared objects it loads from ../Frameworks) gets them beside the link
  // too, when that place lies in this tree.
  std::filesystem::path link_program(const std::filesystem::path& program,
                                     const std::filesystem::path& relative) const {
    namespace fs = std::filesystem;
    const fs::path target = link_file(program, relative);
    const fs::path modules = program.parent_path().parent_path() / "Frameworks";
    std::error_code ec;
    if (target.parent_path() != path_ && fs::is_directory(modules, ec)) {
      const fs::path relative_modules =
          fs::path(relative).parent_path().parent_path() / "Frameworks";
      for (const auto& entry : fs::directory_iterator(modules)) {
        if (entry.is_regular_file()) {
          link_file(entry.path(), relative_modules / entry.path().filename());
        }
      }
    }
    return target;
  }

  // Removes `path` with everything below it, as far as it can. Programs the
  // test started may still be writing there, so a failed pass is retried;
  // directories whose owner closed them to writing are opened first.
  static void remove_tree(const std::filesystem::path& path) {
    namespace fs = std::filesystem;
    if (path.empty()) return;
    for (int attempt = 0; attempt < 20; ++attempt) {
      std::error_code ec;
      fs::remove_all(path, ec);
      if (!ec || !fs::exists(fs::symlink_status(path, ec))) return;
      for (auto it = fs::recursive_directory_iterator(
               path, fs::directory_options::skip_permission_denied, ec);
           !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (it->is_directory(ec) && !it->is_symlink(ec)) {
          fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
        }
      }
      fs::permissions(path, fs::perms::owner_all, fs::perm_options::add, ec);
      ::usleep(50 * 1000);
    }
  }

 private:
  std::filesystem::path link_file(const std::filesystem::path& program,
                                  const std::filesystem::path& relative) const {
    namespace fs = std::filesystem;
    struct stat st {};
    if (::stat(program.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
        (st.st_mode & 07777) == 0755) {
      const fs::path target = path_ / relative;
      make_parents(target);
      std::error_code ec;
      fs::create_hard_link(program, target, ec);
      if (!ec) return target;
    }
    return add_program(program, relative);
  }

  // The directories above `target` up to this one, made (again) 0755.
  void make_parents(const std::filesystem::path& target) const {
    std::filesystem::create_directories(target.parent_path());
    for (auto dir = target.parent_path(); dir.native().size() > path_.native().size();
         dir = dir.parent_path()) {
      ::chmod(dir.c_str(), 0755);
    }
  }

  // Removes the directories of this kind whose process is gone.
  static void remove_stale(const std::filesystem::path& base) {
    namespace fs = std::filesystem;
    std::vector<fs::path> stale;
    std::error_code ec;
    for (auto it = fs::directory_iterator(base, ec); !ec && it != fs::directory_iterator();
         it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (!name.starts_with(kPrefix)) continue;
      const std::string rest = name.substr(kPrefix.size());
      const auto dash = rest.find('-');
      if (dash == 0 || dash == std::string::npos || dash > 9 ||
          rest.substr(0, dash).find_first_not_of("0123456789") != std::string::npos) {
        continue;
      }
      const long pid = std::strtol(rest.substr(0, dash).c_str(), nullptr, 10);
      struct stat st {};
      if (::lstat(it->path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != 0) {
        continue;
      }
      if (pid > 0 && ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) {
        stale.push_back(it->path());
      }
    }
    for (const fs::path& p : stale) remove_tree(p);
  }

  std::filesystem::path path_;
};

}  // namespace pelm_base::test_support
