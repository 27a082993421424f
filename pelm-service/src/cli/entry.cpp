#include "pelm-service/src/cli/entry.hpp"

#include <cstdio>
#include <string_view>

#include "pelm-base/src/text/utf8.hpp"
#include "pelm-service/src/cli/cli.hpp"
#include "pelm-service/src/cli/panic.hpp"
#include "pelm-service/src/cli/run_command.hpp"

namespace pelm_service::cli {

namespace {

int fail(std::string_view text) {
  std::string line = "Error: ";
  line.append(text);
  line.push_back('\n');
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
  return 1;
}

void write_all(std::FILE* stream, const std::string& text) {
  // Nothing is to be done about a closed stream; the status still counts.
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

}  // namespace

Role role_of(std::span<const std::string> args) {
  if (args.empty()) return Role::Launcher;
  if (args.front() == "agent") return Role::Agent;
  if (args.front() == "worker") return Role::Worker;
  return Role::ServiceCommandLine;
}

std::vector<std::string> agent_arguments(std::span<const std::string> following) {
  std::vector<std::string> out;
  out.reserve(following.size());
  for (const std::string& arg : following) out.push_back(pelm_base::text::to_utf8_lossy(arg));
  return out;
}

int run_service_command_line(std::span<const std::string> args) {
  abort_on_panic();
  auto cli = parse(args);
  if (!cli) {
    write_all(cli.error().to_stdout ? stdout : stderr, cli.error().text);
    return cli.error().status;
  }
  // The command runs to completion here; the asynchronous runtime that the
  // service's commands share is built around this call once they need it.
  const CommandResult result = run_command(*cli);
  if (!result) return fail(result.error().to_string());
  return 0;
}

}  // namespace pelm_service::cli
