// Fixtures of the device, registration and provisioning tests: temporary
// directories, a scripted hardware identity, a log recorder and a runtime
// to run asynchronous operations on.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "pelm-base/src/async/runtime.hpp"
#include "pelm-base/src/log/log.hpp"
#include "pelm-base/tests/support/log_capture.hpp"
#include "pelm-base/tests/support/temp_dir.hpp"
#include "pelm-service/src/device/store.hpp"

namespace pelm_service::device_testing {

// A fresh directory of the test's own, removed with everything in it.
struct TempDir : pelm_base::test_support::TempDir {
  TempDir() : pelm_base::test_support::TempDir("pelm-device") {}
};

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void write_file(const std::filesystem::path& path, const std::string& data,
                       mode_t mode = 0600) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(::write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
  ::fchmod(fd, mode);
  ::close(fd);
}

inline mode_t mode_of(const std::filesystem::path& path) {
  struct ::stat st {};
  if (::lstat(path.c_str(), &st) != 0) return static_cast<mode_t>(-1);
  return st.st_mode & 07777;
}

// Names in a directory, sorted.
inline std::vector<std::string> entries(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    out.push_back(e.path().filename().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// A hardware identity the test chooses; installed for the fixture's life.
class FakeHardware final : public device::HardwareIdSource {
 public:
  explicit FakeHardware(std::string uuid) : uuid_(std::move(uuid)) {}
  std::string platform_uuid() const override {
    std::lock_guard lock(mu_);
    return uuid_;
  }
  void set(std::string uuid) {
    std::lock_guard lock(mu_);
    uuid_ = std::move(uuid);
  }

 private:
  mutable std::mutex mu_;
  std::string uuid_;
};

class HardwareScope {
 public:
  explicit HardwareScope(std::string uuid) : fake_(std::make_shared<FakeHardware>(uuid)) {
    device::set_hardware_id_source(fake_);
  }
  ~HardwareScope() { device::set_hardware_id_source(nullptr); }
  FakeHardware& operator*() { return *fake_; }
  FakeHardware* operator->() { return fake_.get(); }

 private:
  std::shared_ptr<FakeHardware> fake_;
};

// Every log event as "LEVEL target message fields".
using LogRecorder = pelm_base::test_support::LogCapture;

// A small runtime for running asynchronous operations from a test.
inline pelm_base::async::Runtime& runtime() {
  static pelm_base::async::Runtime rt(pelm_base::async::RuntimeOptions::multi_thread(2, "test"));
  return rt;
}

template <class T>
T run(pelm_base::async::Task<T> task) {
  return runtime().block_on(std::move(task));
}

// A credential in the gateway's form (43 characters, 32 bytes).
inline constexpr const char* kCredential = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8";
inline constexpr const char* kCredential2 = "ZGV2aWNlLWNyZWRlbnRpYWwtc2Vjb25kLXZhbHVlLTI";
inline constexpr const char* kEnrollmentId = "6f1c1d2e-3a4b-4c5d-8e9f-0a1b2c3d4e5f";
inline constexpr const char* kSwid = "0f8e6c1a-3b2d-4c5e-9f70-a1b2c3d4e5f6";

}  // namespace pelm_service::device_testing
