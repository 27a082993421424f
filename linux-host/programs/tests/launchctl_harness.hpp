// Runs the built launchctl stand-in against a test root and inspects the
// processes it starts.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#ifndef PELM_LAUNCHCTL_BINARY
#define PELM_LAUNCHCTL_BINARY ""
#endif

namespace linux_host::testing {

struct ToolRun {
  int status = -1;  // exit status, -1 when it did not exit normally
  std::string out;
  std::string err;
};

// Runs `program` with `args`; PELM_TEST_ROOT set to `root` (when not empty),
// as `uid` when given.
inline ToolRun run_program(const std::string& program, const std::vector<std::string>& args,
                           const std::filesystem::path& root, std::optional<uid_t> uid = {},
                           const std::vector<std::string>& extra_env = {}) {
  int out_pipe[2], err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) return {};
  std::vector<std::string> argv_s{program};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_s{"PATH=/usr/bin:/bin"};
  if (!root.empty()) env_s.push_back("PELM_TEST_ROOT=" + root.string());
  env_s.insert(env_s.end(), extra_env.begin(), extra_env.end());
  std::vector<char*> envp;
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out_pipe[1], 1);
    ::dup2(err_pipe[1], 2);
    if (uid && (::setgroups(0, nullptr) != 0 || ::setgid(*uid) != 0 || ::setuid(*uid) != 0)) {
      ::_exit(126);
    }
    ::execve(program.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  ToolRun result;
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open_count = 2;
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
  return result;
}

inline std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void write_text(const std::filesystem::path& path, const std::string& text,
                       mode_t mode = 0644) {
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
  }
  ::chmod(path.c_str(), mode);
}

// Polls `pred` every 10 ms for up to `limit`.
inline bool eventually(const std::function<bool()>& pred,
                       std::chrono::milliseconds limit = std::chrono::seconds(15)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pred();
}

// The value of the first "pid = N" line of a print.
inline std::optional<pid_t> printed_pid(const std::string& out) {
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    const auto p = line.find("pid = ");
    if (p != std::string::npos && line.find_first_not_of('\t') == p) {
      return static_cast<pid_t>(std::stol(line.substr(p + 6)));
    }
  }
  return std::nullopt;
}

// A running process that is neither gone nor a zombie.
inline bool process_running(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  if (!in) return false;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  if (close == std::string::npos || close + 2 >= text.size()) return false;
  const char state = text[close + 2];
  return state != 'Z' && state != 'X';
}

inline bool process_gone(pid_t pid) {
  return !std::filesystem::exists("/proc/" + std::to_string(pid));
}

inline std::vector<std::string> process_arguments(pid_t pid) {
  const std::string raw = read_text("/proc/" + std::to_string(pid) + "/cmdline");
  std::vector<std::string> out;
  std::string cur;
  for (char c : raw) {
    if (c == '\0') {
      out.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  return out;
}

// The real uid of a process (first field of "Uid:").
inline std::optional<uid_t> process_uid(pid_t pid) {
  std::istringstream in(read_text("/proc/" + std::to_string(pid) + "/status"));
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("Uid:")) return static_cast<uid_t>(std::stoul(line.substr(4)));
  }
  return std::nullopt;
}

// The XML property list of a job.
struct PlistJob {
  std::string label;
  std::vector<std::string> arguments;
  bool run_at_load = true;
  bool keep_alive = false;
  std::optional<int> throttle_interval;
  std::optional<int> exit_timeout;
  std::optional<std::string> stdout_path;
  std::optional<std::string> working_directory;
  std::vector<std::pair<std::string, std::string>> env;
  std::optional<std::string> user_name;
};

inline std::string xml(const std::string& s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

inline std::string plist_text(const PlistJob& job) {
  std::string t =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
      "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n<dict>\n";
  t += "<key>Label</key><string>" + xml(job.label) + "</string>\n";
  t += "<key>ProgramArguments</key>\n<array>\n";
  for (const auto& a : job.arguments) t += "<string>" + xml(a) + "</string>\n";
  t += "</array>\n";
  t += std::string("<key>RunAtLoad</key>") + (job.run_at_load ? "<true/>" : "<false/>") + "\n";
  t += std::string("<key>KeepAlive</key>") + (job.keep_alive ? "<true/>" : "<false/>") + "\n";
  if (job.throttle_interval) {
    t += "<key>ThrottleInterval</key><integer>" + std::to_string(*job.throttle_interval) +
         "</integer>\n";
  }
  if (job.exit_timeout) {
    t += "<key>ExitTimeOut</key><integer>" + std::to_string(*job.exit_timeout) + "</integer>\n";
  }
  if (job.stdout_path) {
    t += "<key>StandardOutPath</key><string>" + xml(*job.stdout_path) + "</string>\n";
  }
  if (job.working_directory) {
    t += "<key>WorkingDirectory</key><string>" + xml(*job.working_directory) + "</string>\n";
  }
  if (job.user_name) t += "<key>UserName</key><string>" + xml(*job.user_name) + "</string>\n";
  if (!job.env.empty()) {
    t += "<key>EnvironmentVariables</key>\n<dict>\n";
    for (const auto& [k, v] : job.env) {
      t += "<key>" + xml(k) + "</key><string>" + xml(v) + "</string>\n";
    }
    t += "</dict>\n";
  }
  t += "</dict>\n</plist>\n";
  return t;
}

}  // namespace linux_host::testing
