// The UIQL worker loop on standard input and output, serving the fixture
// desktop: `uiql_fixture_worker ID [--uiql-actions] [--no-provider]`.
#include <signal.h>
#include <unistd.h>

#include <memory>
#include <string_view>

#include "pelm-accessibility/src/uiql_worker/worker.hpp"
#include "pelm-accessibility/tests/support/fixture_provider.hpp"

int main(int argc, char** argv) {
  using namespace pelm_accessibility;
  ::signal(SIGPIPE, SIG_IGN);
  if (argc < 2) return 2;
  bool grant = false, provider = true;
  for (int i = 2; i < argc; ++i) {
    const std::string_view a(argv[i]);
    if (a == "--uiql-actions") grant = true;
    if (a == "--no-provider") provider = false;
  }
  auto fixture = std::make_shared<test_support::FixtureProvider>();
  test_support::build_desktop(*fixture);
  auto input = std::make_shared<test_support::RecordingInput>();
  uiql_worker::FdOutput out(STDOUT_FILENO);
  auto r =
      uiql_worker::serve(STDIN_FILENO, out, argv[1], provider ? fixture : nullptr, input, grant);
  return r ? 0 : 1;
}
