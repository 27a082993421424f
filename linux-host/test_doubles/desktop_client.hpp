// The Wayland desktop tests' clients: a program of the desktop in a process
// group of its own (as an account, when given), ended with the value, and
// the waits and reads the tests share.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace linux_host::testing {

using Env = std::vector<std::pair<std::string, std::string>>;

inline bool wait_for(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return condition();
}

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// A copy of a client's script in `dir`, for a client that runs as the
// desktop's account: the source tree may sit in a folder only its owner can
// enter (a clone made with mktemp -d), while the desktop's folder is the
// account's own.
inline std::string readable_copy(const std::filesystem::path& script,
                                 const std::filesystem::path& dir) {
  const auto copy = dir / script.filename();
  std::filesystem::copy_file(script, copy, std::filesystem::copy_options::overwrite_existing);
  std::filesystem::permissions(copy, std::filesystem::perms(0644));
  return copy.string();
}

// The keys the test client (wayland_app.py) reports in its events, by GDK's
// names, without the modifiers themselves.
inline std::vector<std::string> typed_keys(const std::string& events) {
  std::vector<std::string> out;
  std::istringstream lines(events);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("key ") && !line.starts_with("key Shift") &&
        !line.starts_with("key Control")) {
      out.push_back(line.substr(4));
    }
  }
  return out;
}

// Keys posted with the platform's event flags, and what the test client
// reports for them: a capital typed with the Shift flag and no Shift key
// (the flag's Shift goes again after it), a letter after it unshifted, a
// Shift the operator holds that the flags leave held, and a key after its
// release unshifted again. Key codes are the platform's (kVK_ANSI_A = 0,
// B = 11, C = 8, Shift = 56); `shift_held` is whether our events hold
// Shift after the event.
struct FlaggedKey {
  std::uint16_t key_code;
  bool down;
  std::uint64_t flags;
  bool shift_held;
};
inline constexpr std::uint64_t kShiftFlag = 0x20000;
inline constexpr FlaggedKey kFlaggedKeys[] = {
    {0, true, kShiftFlag, false}, {0, false, kShiftFlag, false}, {11, true, 0, false},
    {11, false, 0, false},        {56, true, kShiftFlag, true},  {0, true, kShiftFlag, true},
    {0, false, kShiftFlag, true}, {11, true, kShiftFlag, true},  {11, false, kShiftFlag, true},
    {56, false, 0, false},        {8, true, 0, false},           {8, false, 0, false}};
inline const std::vector<std::string> kFlaggedKeysTyped = {"A", "b", "A", "B", "c"};

class Client {
 public:
  Client(std::vector<std::string> args, const Env& env, const std::string& input = "",
         std::filesystem::path output = "/dev/null",
         std::optional<std::pair<uid_t, gid_t>> as = std::nullopt) {
    int in[2] = {-1, -1};
    if (::pipe2(in, O_CLOEXEC) != 0) return;
    const int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (as && out >= 0) (void)!::fchown(out, as->first, as->second);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      ::setpgid(0, 0);
      ::dup2(in[0], 0);
      ::dup2(out, 1);
      ::dup2(out, 2);
      for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
      if (as &&
          (::setgroups(0, nullptr) != 0 || ::setgid(as->second) != 0 || ::setuid(as->first) != 0)) {
        ::_exit(126);
      }
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out);
    if (!input.empty()) (void)!::write(in[1], input.data(), input.size());
    ::close(in[1]);
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  ~Client() {
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  pid_t pid() const { return pid_; }
  // Waits for the exit; the exit status, or -1.
  int wait(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (std::chrono::steady_clock::now() < deadline) {
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return -1;
  }

 private:
  pid_t pid_ = -1;
};

}  // namespace linux_host::testing
