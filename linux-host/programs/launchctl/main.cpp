// launchctl for Linux: the stand-in for launchd's control tool (see
// commands.hpp).
#include <string>
#include <vector>

#include "linux-host/programs/launchctl/commands.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return linux_host::launchctl::run(args);
}
