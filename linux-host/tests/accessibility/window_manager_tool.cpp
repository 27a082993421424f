// A test tool: runs a window manager on DISPLAY until its standard input
// ends: "openbox" (a real one that follows EWMH) or "deaf" (one that names
// itself and ignores every request). Writes "managing" once it manages the
// screen, or the reason it cannot and exits 1.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <variant>

#include "linux-host/test_doubles/window_managers.hpp"

int main(int argc, char** argv) {
  namespace testing = linux_host::display::testing;
  const char* display = std::getenv("DISPLAY");
  if (argc != 2 || !display) {
    std::fputs("usage: DISPLAY=:N window_manager openbox|deaf\n", stderr);
    return 2;
  }
  const std::string kind = argv[1];
  std::string why;
  std::variant<std::monostate, testing::Openbox, testing::DeafWindowManager> manager;
  if (kind == "openbox") {
    if (auto wm = testing::Openbox::start(display, &why)) manager.emplace<1>(std::move(*wm));
  } else if (kind == "deaf") {
    if (auto wm = testing::DeafWindowManager::start(display, &why))
      manager.emplace<2>(std::move(*wm));
  } else {
    why = "unknown window manager " + kind;
  }
  if (manager.index() == 0) {
    std::printf("%s\n", why.c_str());
    return 1;
  }
  std::printf("managing\n");
  std::fflush(stdout);
  char buffer[64];
  while (::read(STDIN_FILENO, buffer, sizeof buffer) > 0) {
  }
  return 0;
}
