#include "pelm-service/src/cli/entry.hpp"

#include <csignal>
#include <cstdio>
#include <string_view>

#include "pelm-agent/src/run.hpp"
#include "pelm-base/src/text/utf8.hpp"
#include "pelm-rmm/src/worker/worker.hpp"
#include "pelm-service/src/cli/cli.hpp"
#include "pelm-service/src/cli/launcher.hpp"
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

// The session agent and window roles. `leading` is the argument list that
// selected the role (["agent"]).
int run_agent(const std::vector<std::string>& args, const std::vector<std::string>& leading) {
  (void)leading;
  return pelm_agent::run(args);
}

// The RMM worker, with its arguments as the operating system gave them.
int run_worker(std::span<const std::string> args) { return pelm_rmm::worker::run(args); }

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

int entry(int argc, char** argv) {
  // Every role writes to sockets and pipes whose peer may be gone: a write
  // there must fail with an error rather than end the process.
  std::signal(SIGPIPE, SIG_IGN);

  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  const std::span<const std::string> following =
      args.empty() ? std::span<const std::string>() : std::span<const std::string>(args).subspan(1);

  switch (role_of(args)) {
    case Role::Launcher:
      return run_launcher();
    case Role::Agent:
      return run_agent(agent_arguments(following), {"agent"});
    case Role::Worker:
      return run_worker(following);
    case Role::ServiceCommandLine:
      break;
  }
  return run_service_command_line(args);
}

}  // namespace pelm_service::cli
