// Runs the built zedeviv executable as a child process and collects what it
// writes and how it ends.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#ifndef PELM_ZEDEVIV_BINARY
#define PELM_ZEDEVIV_BINARY ""
#endif

namespace pelm_service::testing {

inline std::string zedeviv_binary() { return PELM_ZEDEVIV_BINARY; }

struct RunResult {
  int status = -1;  // exit status, or -1 when the child did not exit normally
  int signal = 0;   // the signal that ended it, if any
  std::string out;
  std::string err;
};

struct RunOptions {
  std::map<std::string, std::string> env;  // set in the child's environment
  std::optional<uid_t> uid;                // drop to this user (and group) first
  std::optional<gid_t> gid;                // the group (default: the uid's number)
  std::vector<gid_t> groups;               // supplementary groups (default: none)
  std::string program;                     // default: the built zedeviv
  bool stdout_unread = false;              // standard output is a pipe that nobody reads
  bool own_process_group = false;          // the child leads a process group of its own
};

// A started program: its process and the read ends of its output.
struct Started {
  pid_t pid = -1;
  int out = -1;  // -1 when standard output is not read
  int err = -1;
};

// Starts the program with `args` (after argv[0]); finish_program collects
// what it writes and reaps it.
inline Started start_program(const std::vector<std::string>& args, const RunOptions& options = {}) {
  const std::string program = options.program.empty() ? zedeviv_binary() : options.program;
  int out_pipe[2], err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) return {};
  // Everything the child needs is prepared before fork.
  std::vector<std::string> argv_storage{"zedeviv"};
  argv_storage.insert(argv_storage.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : argv_storage) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::map<std::string, std::string> env_map;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry(*e);
    const auto eq = entry.find('=');
    if (eq != std::string::npos) env_map[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const auto& [k, v] : options.env) env_map[k] = v;
  std::vector<std::string> env_storage;
  for (const auto& [k, v] : env_map) env_storage.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (std::string& e : env_storage) envp.push_back(e.data());
  envp.push_back(nullptr);

  if (options.stdout_unread) {
    ::close(out_pipe[0]);
    out_pipe[0] = -1;
  }
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (options.own_process_group) ::setpgid(0, 0);
    ::dup2(out_pipe[1], 1);
    ::dup2(err_pipe[1], 2);
    if (options.uid) {
      if (::setgroups(options.groups.size(), options.groups.data()) != 0 ||
          ::setgid(options.gid.value_or(*options.uid)) != 0 || ::setuid(*options.uid) != 0) {
        ::_exit(126);
      }
    }
    ::execve(program.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  return Started{pid, out_pipe[0], err_pipe[0]};
}

// Reads the started program's output until it closes, then reaps it.
inline RunResult finish_program(const Started& started) {
  const pid_t pid = started.pid;
  RunResult result;
  if (pid <= 0) return result;
  pollfd fds[2] = {{started.out, POLLIN, 0}, {started.err, POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open_count = 2;
  if (fds[0].fd < 0) --open_count;
  while (open_count > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
  int wstatus = 0;
  while (::waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(wstatus)) result.status = WEXITSTATUS(wstatus);
  if (WIFSIGNALED(wstatus)) result.signal = WTERMSIG(wstatus);
  return result;
}

// Runs the program with `args` (after argv[0]) and waits for it.
inline RunResult run_program(const std::vector<std::string>& args, const RunOptions& options = {}) {
  return finish_program(start_program(args, options));
}

}  // namespace pelm_service::testing
