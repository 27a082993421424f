// Fixtures of the install and update tests: a test root in the build tree
// (whose every directory is root's and closed to others, as the service's
// executable checks demand), stub bundles, files, a log capture, and a
// runtime to run tasks on.
#pragma once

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
#include "pelm-base/src/paths/paths.hpp"
#include "pelm-base/src/process/process.hpp"

namespace pelm_service::install_testing {

namespace fs = std::filesystem;

inline std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void write_text(const fs::path& path, const std::string& text, mode_t mode = 0644) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  ::chmod(path.c_str(), mode);
}

inline struct stat lstat_of(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) st.st_mode = 0;
  return st;
}

// A directory below the test's working directory (the build tree), removed
// with everything in it at the end.
class TestDir {
 public:
  TestDir() {
    std::string tmpl = (fs::current_path() / "install-test-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
    ::chmod(path_.c_str(), 0755);
  }
  ~TestDir() {
    pelm_base::process::Command chmod("/usr/bin/chmod");
    chmod.arg("-R").arg("u+w").arg(path_.string());
    (void)pelm_base::process::run(chmod);
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  TestDir(const TestDir&) = delete;
  TestDir& operator=(const TestDir&) = delete;
  const fs::path& path() const { return path_; }
  fs::path operator/(const std::string& name) const { return path_ / name; }

 private:
  fs::path path_;
};

// Sets the test root for this process and for the children it starts.
inline void use_test_root(const fs::path& root) {
  ::setenv(std::string(pelm_base::paths::kTestRootVariable).c_str(), root.c_str(), 1);
  pelm_base::paths::set_test_root(root);
}

// A bundle whose executable is a shell script. `script` is its body; the
// bundle also carries its version as a resource and a link inside.
inline void make_bundle(const fs::path& app, const std::string& version,
                        const std::string& script = "exit 0") {
  fs::remove_all(app);
  fs::create_directories(app / "Contents/MacOS");
  fs::create_directories(app / "Contents/Resources");
  write_text(app / "Contents/MacOS/zedeviv", "#!/bin/sh\n" + script + "\n", 0755);
  write_text(app / "Contents/Resources/version", version, 0644);
  fs::create_symlink("version", app / "Contents/Resources/current");
}

inline std::string bundle_version(const fs::path& app) {
  return read_text(app / "Contents/Resources/version");
}

// Every log event, kept for the test to look at.
class LogCapture : public pelm_base::log::Subscriber {
 public:
  static std::shared_ptr<LogCapture> install() {
    auto capture = std::make_shared<LogCapture>();
    pelm_base::log::reset_for_tests();
    (void)pelm_base::log::install(capture);
    return capture;
  }
  bool enabled(std::string_view, pelm_base::log::Level) const noexcept override { return true; }
  void record(const pelm_base::log::Event& event) noexcept override {
    std::string line(pelm_base::log::level_name(event.level));
    line += ' ';
    line += event.target;
    line += ' ';
    pelm_base::log::append_fields(line, event.message, event.fields);
    std::lock_guard lock(mu_);
    lines_.push_back(std::move(line));
  }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // Whether a line holds `text`.
  bool has(std::string_view text) const {
    std::lock_guard lock(mu_);
    for (const auto& l : lines_) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

inline pelm_base::async::Runtime& test_runtime() {
  static pelm_base::async::Runtime rt(pelm_base::async::RuntimeOptions::multi_thread(2, "test"));
  return rt;
}

template <class T>
T block_on(pelm_base::async::Task<T> task) {
  return test_runtime().block_on(std::move(task));
}

}  // namespace pelm_service::install_testing
