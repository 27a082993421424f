// zedeviv for the install tests: every command runs as in the product,
// except `service`, which only notes that it runs and waits for SIGTERM (or,
// when told so, ignores it), so that a test can watch launchd start and stop
// a daemon that stays up.
//
// It notes itself in <test root>/service-stub/<pid>; it ignores SIGTERM when
// <test root>/service-stub/ignore-sigterm exists. It is built only with the
// test hooks (the test root is one of them).
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "app/src/entry.hpp"
#include "pelm-base/src/paths/paths.hpp"

#ifndef PELM_TEST_HOOKS
#error "the service stub is a test program: build it only with PELM_TEST_HOOKS"
#endif

int main(int argc, char** argv) {
  if (argc < 2 || std::string_view(argv[argc - 1]) != "service") {
    return zedeviv::entry(argc, argv);
  }
  const std::filesystem::path root = pelm_base::paths::test_root();
  if (root.empty()) return 1;
  const std::filesystem::path dir = root / "service-stub";
  std::filesystem::create_directories(dir);
  const bool ignore = std::filesystem::exists(dir / "ignore-sigterm");
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  if (!ignore)
    sigprocmask(SIG_BLOCK, &set, nullptr);
  else
    signal(SIGTERM, SIG_IGN);
  {
    std::ofstream note(dir / std::to_string(::getpid()));
    for (int i = 0; i < argc; ++i) note << argv[i] << '\n';
  }
  if (ignore) {
    for (;;) ::pause();
  }
  int sig = 0;
  sigwait(&set, &sig);
  return 0;
}
