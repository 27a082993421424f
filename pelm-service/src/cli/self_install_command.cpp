#include "pelm-service/src/cli/self_install_command.hpp"

#include <cstdio>
#include <string>

#include "pelm-base/src/async/task.hpp"
#include "pelm-service/src/install/install.hpp"
#include "pelm-service/src/install/macos/self_install.hpp"

namespace pelm_service::cli {

namespace {

void print_result(const std::string& rest) {
  std::string line = std::string(install::kResultPrefix) + rest + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

pelm_base::async::Task<CommandResult> self_install_command(std::filesystem::path config_path,
                                                           command::SelfInstall args) {
  auto options = install::macos::default_self_install_options();
  auto done = co_await install::macos::self_install(
      std::move(args.bundle), std::move(args.handover), std::move(config_path), std::move(options));
  if (!done) {
    print_result("failed: " + done.error().to_string());
    co_return std::unexpected(CommandError(done.error().to_string()));
  }
  print_result("ok");
  co_return CommandResult{};
}

}  // namespace pelm_service::cli
