// Fixtures of the install and update tests: a test root whose every
// directory is root's and closed to others (as the service's executable
// checks demand), stub bundles, files, a log capture, and a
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
#include "pelm-base/tests/support/log_capture.hpp"
#include "pelm-base/tests/support/root_only_dir.hpp"
#include "pelm-service/tests/scoped_process_state.hpp"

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

// A directory whose every ancestor is root's and closed to others, removed
// with everything in it at the end.
using TestDir = pelm_base::test_support::RootOnlyDir;

// The test root of this process and of the children it starts, put back as
// it was when the guard goes.
using TestRoot = scoped_state::ScopedTestRoot;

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

// Every log event as "LEVEL target message fields".
using LogCapture = pelm_base::test_support::LogCapture;

inline pelm_base::async::Runtime& test_runtime() {
  static pelm_base::async::Runtime rt(pelm_base::async::RuntimeOptions::multi_thread(2, "test"));
  return rt;
}

template <class T>
T block_on(pelm_base::async::Task<T> task) {
  return test_runtime().block_on(std::move(task));
}

}  // namespace pelm_service::install_testing
