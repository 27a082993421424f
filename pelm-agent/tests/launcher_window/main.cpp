// The window tests run on the offscreen platform with one application object
// for the whole program, created before any test, and the Qt windows
// installed as the process's toolkit, as the windows module's entry does.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "pelm-agent/src/ui/qt/qt_platform.hpp"
#include "pelm-agent/src/ui/qt_toolkit/qt_toolkit.hpp"

int main(int argc, char** argv) {
  ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  ::testing::InitGoogleTest(&argc, argv);
  auto app = pelm_agent::ui::start_toolkit();
  if (!app) {
    std::fprintf(stderr, "cannot start the UI toolkit: %s\n", app.error().c_str());
    return 1;
  }
  pelm_agent::ui::install_toolkit(&pelm_agent::ui::qt_toolkit());
  return RUN_ALL_TESTS();
}
