// The window tests run on the offscreen platform with one application object
// for the whole program, created before any test.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "pelm-agent/src/ui/launcher_window/qt_platform.hpp"

int main(int argc, char** argv) {
  ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  ::testing::InitGoogleTest(&argc, argv);
  auto app = pelm_agent::ui::start_toolkit();
  if (!app) {
    std::fprintf(stderr, "cannot start the UI toolkit: %s\n", app.error().c_str());
    return 1;
  }
  return RUN_ALL_TESTS();
}
