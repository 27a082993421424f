// Guards for state the whole test process shares (the umask, an
// environment variable, the test root): each puts back what it found when
// it goes, also when the test fails, so that the tests after it in the same
// process start from the same machine and process as when run alone.
#pragma once

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "pelm-base/src/paths/paths.hpp"

namespace pelm_service::scoped_state {

// A umask for the life of the guard; without one, the umask as it is now is
// put back at the end whatever the code under test sets meanwhile.
class ScopedUmask {
 public:
  ScopedUmask() : old_(::umask(0)) { ::umask(old_); }
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old_); }
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;

 private:
  mode_t old_;
};

// An environment variable set (or, for a null value, unset) for the life of
// the guard.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const char* value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    if (value) {
      ::setenv(name_.c_str(), value, 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// The test root of this process and of the children it starts (the
// variable they read), from `use` to the end of the guard; then the root
// and the variable are what they were before.
class ScopedTestRoot {
 public:
  ScopedTestRoot() = default;
  ~ScopedTestRoot() {
    if (old_root_) pelm_base::paths::set_test_root(*old_root_);
  }
  ScopedTestRoot(const ScopedTestRoot&) = delete;
  ScopedTestRoot& operator=(const ScopedTestRoot&) = delete;

  void use(const std::filesystem::path& root) {
    if (!old_root_) old_root_ = pelm_base::paths::test_root();
    variable_.reset();
    variable_.emplace(std::string(pelm_base::paths::kTestRootVariable), root.c_str());
    pelm_base::paths::set_test_root(root);
  }

 private:
  std::optional<std::filesystem::path> old_root_;
  std::optional<ScopedEnv> variable_;
};

}  // namespace pelm_service::scoped_state
