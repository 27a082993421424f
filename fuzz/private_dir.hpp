// A private directory for the targets that read files: made for one input
// and removed after it, on tmpfs where there is one (the stores flush every
// file they write). A directory left by a run that crashed is removed by the
// next run.
#pragma once

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.hpp"
#include "pelm-base/tests/support/temp_dir.hpp"

namespace pelm_fuzz {

class PrivateDir {
 public:
  // `name`: the directory's prefix, "pelm-fuzz-<name>-<pid>-".
  explicit PrivateDir(std::string_view name) : dir_(made(name)) {}

  const std::filesystem::path& path() const { return dir_.path(); }

 private:
  static pelm_base::test_support::TempDir made(std::string_view name) {
    const std::filesystem::path base = root();
    static const bool cleaned = remove_stale(base, name);
    (void)cleaned;
    return pelm_base::test_support::TempDir(
        "pelm-fuzz-" + std::string(name) + "-" + std::to_string(::getpid()), base);
  }

  static std::filesystem::path root() {
    std::error_code ec;
    if (std::filesystem::is_directory("/dev/shm", ec)) return "/dev/shm";
    return std::filesystem::temp_directory_path();
  }

  // Removes the directories of this target whose process is gone.
  static bool remove_stale(const std::filesystem::path& base, std::string_view name) {
    const std::string prefix = "pelm-fuzz-" + std::string(name) + "-";
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(base, ec)) {
      const std::string file = entry.path().filename().string();
      if (!file.starts_with(prefix)) continue;
      const long pid = std::strtol(file.c_str() + prefix.size(), nullptr, 10);
      if (pid <= 0 || (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH)) {
        std::error_code ignored;
        std::filesystem::remove_all(entry.path(), ignored);
      }
    }
    return true;
  }

  pelm_base::test_support::TempDir dir_;
};

// Writes `bytes` as the whole content of `path` with the mode `mode`.
inline void write_file(const std::filesystem::path& path, std::string_view bytes, mode_t mode) {
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    PELM_FUZZ_CHECK(out.good());
  }
  PELM_FUZZ_CHECK(::chmod(path.c_str(), mode) == 0);
}

}  // namespace pelm_fuzz
