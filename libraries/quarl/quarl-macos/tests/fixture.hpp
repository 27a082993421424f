// Test support: loading a fixture of the accessibility stand-in and
// checking that an operation released everything it copied.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "libraries/quarl/quarl-macos/src/ax/provider.hpp"
#include "linux-host/facilities/atspi/ax_system.hpp"
#include "pelm-base/src/json/write.hpp"

namespace quarl_macos::testing {

namespace sys = linux_host::accessibility;

inline void load(std::string_view json) {
  auto loaded = sys::load_fixture(json);
  ASSERT_TRUE(loaded.has_value()) << loaded.error();
}

// A value written as JSON text.
inline std::string json_text(const pelm_base::json::Value& v) {
  return pelm_base::json::write(v).value_or("?");
}

// Loads a fixture in SetUp; TearDown checks that no object is left over
// once the test's own references are gone.
class AxTest : public ::testing::Test {
 protected:
  void SetUp() override { live_before_ = sys::live_objects(); }
  std::int64_t leaked() const { return sys::live_objects() - live_before_; }

  std::int64_t live_before_ = 0;
};

// A provider over a fixture; TearDown drops it and checks for leftovers.
class ProviderTest : public AxTest {
 protected:
  // Call from SetUp through ASSERT_NO_FATAL_FAILURE.
  void start(std::string_view fixture) {
    AxTest::SetUp();
    load(fixture);
    auto created = quarl_macos::ax::MacOSProvider::create();
    ASSERT_TRUE(created.has_value());
    provider = *created;
  }
  void TearDown() override {
    provider.reset();
    EXPECT_EQ(leaked(), 0);
  }

  std::shared_ptr<quarl_macos::ax::MacOSProvider> provider;
};

}  // namespace quarl_macos::testing
