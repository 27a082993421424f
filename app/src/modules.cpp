#include "app/src/modules.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "pelm-base/src/process/executable.hpp"

namespace zedeviv::modules {

namespace {

std::string os_text(const std::string& what, int error) {
  return what + ": " + std::strerror(error);
}

std::expected<std::filesystem::path, std::string> real_path(const std::filesystem::path& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return std::unexpected(os_text(path.string(), errno));
  std::filesystem::path out(resolved);
  std::free(resolved);
  return out;
}

bool writable_by_others(const struct stat& st) { return (st.st_mode & (S_IWGRP | S_IWOTH)) != 0; }

bool trusted_owner(const struct stat& st, bool machine) {
  return st.st_uid == 0 || (!machine && st.st_uid == ::geteuid());
}

// Every directory from the module's own up to `shared` (not included), or to
// the root when the module does not lie below it: root's, and writable by
// neither group nor others.
std::expected<void, std::string> check_directories(const std::filesystem::path& file,
                                                   const std::filesystem::path& shared) {
  std::filesystem::path dir = file.parent_path();
  while (!dir.empty()) {
    if (!shared.empty() && dir == shared) break;
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0) return std::unexpected(os_text(dir.string(), errno));
    if (!S_ISDIR(st.st_mode) || st.st_uid != 0 || writable_by_others(st)) {
      return std::unexpected("unsafe module directory: " + dir.string());
    }
    if (dir == dir.root_path()) break;
    dir = dir.parent_path();
  }
  return {};
}

}  // namespace

std::filesystem::path frameworks_directory(const std::filesystem::path& executable) {
  return executable.parent_path().parent_path() / "Frameworks";
}

std::expected<void*, std::string> load_module(const std::filesystem::path& path, bool machine,
                                              std::string_view entry,
                                              const std::filesystem::path& shared) {
  auto real = real_path(path);
  if (!real) return std::unexpected(real.error());
  if (machine) {
    if (auto dirs = check_directories(*real, shared); !dirs) return std::unexpected(dirs.error());
  }
  const int fd = ::open(real->c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::unexpected(os_text(real->string(), errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int error = errno;
    ::close(fd);
    return std::unexpected(os_text(real->string(), error));
  }
  if (!S_ISREG(st.st_mode) || writable_by_others(st) || !trusted_owner(st, machine)) {
    ::close(fd);
    return std::unexpected("unsafe module: " + real->string());
  }
  // Loaded through the descriptor that was checked: a file put in its place
  // since is not the one that runs.
  const std::string by_descriptor = "/proc/self/fd/" + std::to_string(fd);
  void* handle = ::dlopen(by_descriptor.c_str(), RTLD_NOW | RTLD_LOCAL);
  ::close(fd);
  if (handle == nullptr) {
    const char* why = ::dlerror();
    return std::unexpected("cannot load " + real->string() + ": " + (why ? why : "unknown error"));
  }
  void* symbol = ::dlsym(handle, std::string(entry).c_str());
  if (symbol == nullptr) {
    ::dlclose(handle);
    return std::unexpected(real->string() + " has no entry " + std::string(entry));
  }
  return symbol;
}

std::expected<void*, std::string> load_bundle_module(std::string_view file,
                                                     std::string_view entry) {
  auto named = pelm_base::process::running_executable();
  if (!named) return std::unexpected(os_text("/proc/self/exe", named.error().code()));
  auto executable = real_path(*named);
  if (!executable) return std::unexpected(executable.error());
  struct stat st {};
  if (::stat(executable->c_str(), &st) != 0) {
    return std::unexpected(os_text(executable->string(), errno));
  }
  // The directories from the bundle up guard the executable as much as the
  // module; whether they may hold a root service's executable is that
  // executable's own check. Only those below them are the module's alone.
  const std::filesystem::path frameworks = frameworks_directory(*executable);
  const std::filesystem::path module = frameworks / std::string(file);
  struct stat found {};
  if (::lstat(module.c_str(), &found) != 0 && errno == ENOENT) {
    // The executable alone, copied or linked out of the bundle: say where it
    // belongs rather than which file is missing.
    return std::unexpected(std::string(kOutsideBundle) + " (" + module.string() + " is missing)");
  }
  return load_module(module, st.st_uid == 0, entry, frameworks.parent_path());
}

}  // namespace zedeviv::modules
