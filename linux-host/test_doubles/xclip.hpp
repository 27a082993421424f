// xclip as the other application on a test's private X server: copying
// (xclip -i, which keeps serving in the background until the selection is
// taken or the server goes away) and pasting (xclip -o), each bounded in
// time.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace linux_host::testing {

using XclipBytes = std::vector<std::uint8_t>;

inline bool have_xclip() { return ::access("/usr/bin/xclip", X_OK) == 0; }

// Runs xclip on `display` with the arguments after "-selection clipboard";
// `input` (when given) is its standard input. The standard output when it
// exits with status 0 within `timeout`, else none.
inline std::optional<XclipBytes> xclip(
    const std::string& display, const std::vector<std::string>& args,
    const XclipBytes* input = nullptr,
    std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
  int out[2];
  int in[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
  if (::pipe2(in, O_CLOEXEC) != 0) {
    ::close(out[0]);
    ::close(out[1]);
    return std::nullopt;
  }
  const bool paste = input == nullptr;
  std::vector<std::string> argv = {"xclip", "-selection", "clipboard"};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in[0], 0);
    // A copying xclip leaves a server process behind that must not hold
    // our pipe open.
    if (paste) {
      ::dup2(out[1], 1);
    } else {
      const int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 1);
    }
    ::setenv("DISPLAY", display.c_str(), 1);
    ::execv("/usr/bin/xclip", cargv.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  if (pid < 0) {
    ::close(in[1]);
    ::close(out[0]);
    return std::nullopt;
  }
  if (input != nullptr) {
    std::size_t done = 0;
    while (done < input->size()) {
      const ssize_t n = ::write(in[1], input->data() + done, input->size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
  }
  ::close(in[1]);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  XclipBytes data;
  bool timed_out = false;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    if (left <= 0) {
      timed_out = true;
      break;
    }
    pollfd p{out[0], POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    std::uint8_t buf[65536];
    const ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    data.insert(data.end(), buf, buf + n);
  }
  ::close(out[0]);
  int status = 0;
  for (;;) {
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) break;
    if (timed_out || std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return std::nullopt;
    }
    ::usleep(10000);
  }
  if (timed_out || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return data;
}

inline XclipBytes xclip_bytes(std::string_view text) {
  return XclipBytes(text.begin(), text.end());
}

}  // namespace linux_host::testing
