// Test support: a fresh directory of the test's own under the temporary
// directory ($TMPDIR, else /tmp), made with mkdtemp so that tests running side
// by side never share one.
//
//   pelm_base::test_support::TempDir dir("pelm-device");  // /tmp/pelm-device-XXXXXX
//   write_file(dir / "device.bin", bytes);
//
// The directory goes with everything in it when the object goes, after a
// failed assertion too.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

namespace pelm_base::test_support {

class TempDir {
 public:
  explicit TempDir(std::string_view prefix,
                   const std::filesystem::path& base = std::filesystem::temp_directory_path()) {
    std::string pattern = (base / (std::string(prefix) + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      throw std::runtime_error("mkdtemp failed: " + pattern);
    }
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

}  // namespace pelm_base::test_support
