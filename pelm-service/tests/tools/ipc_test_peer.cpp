// A peer of the service's local socket for the IPC tests, with plain
// blocking socket calls (no code of the service).
//
//   pelm_ipc_test_peer --socket=PATH --mode=MODE [--agent-instance-id=ID]
//                      [--task-id=ID] [--capabilities=a,b] [--wait-fd=N]
//
// With --wait-fd it first reads one byte from that descriptor (the test's
// go: its PID is recorded by then). Modes:
//   hello:    send agent_hello, print the first answer's body (or "EOF"),
//             then echo every frame it gets as its own frame until the end
//             of the stream; exit 0.
//   stall:    send agent_hello, print the answer, then never read again;
//             wait until killed.
//   hold:     connect and wait until killed, sending nothing.
//   probe:    connect, print "EOF" when the service closes without a byte,
//             else "DATA".
//   worker:   send worker_hello for --task-id, print the task frame, answer
//             with an rmm_result of status "ok"; exit 0.
// Every line printed ends with a line feed and is flushed at once.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "raw_frames.hpp"

namespace {

std::string option(int argc, char** argv, const char* name) {
  const std::size_t n = std::strlen(name);
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], name, n) == 0 && argv[i][n] == '=') return argv[i] + n + 1;
  }
  return {};
}

using pelm_test_peer::recv_frame;
using pelm_test_peer::send_frame;

void say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string path = option(argc, argv, "--socket");
  const std::string mode = option(argc, argv, "--mode");
  const std::string wait_fd = option(argc, argv, "--wait-fd");
  if (!wait_fd.empty()) {
    char go;
    if (::read(std::atoi(wait_fd.c_str()), &go, 1) != 1) return 3;
  }
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    say(std::string("CONNECT ") + std::strerror(errno));
    return 2;
  }
  say("CONNECTED");
  if (mode == "hold") {
    for (;;) ::pause();
  }
  if (mode == "probe") {
    char c;
    const ssize_t r = ::recv(fd, &c, 1, 0);
    say(r == 0 ? "EOF" : "DATA");
    return 0;
  }
  if (mode == "worker") {
    const std::string task = option(argc, argv, "--task-id");
    std::string body;
    if (!send_frame(fd,
                    R"({"type":"worker_hello","protocol_version":1,"task_id":")" + task + "\"}") ||
        !recv_frame(fd, body)) {
      say("EOF");
      return 0;
    }
    say(body);
    send_frame(fd, R"({"type":"rmm_result","task_id":")" + task + R"(","status":"ok"})");
    return 0;
  }
  std::string hello = R"({"type":"agent_hello","protocol_version":3,"build_id":"ipc-test-peer")";
  const std::string caps = option(argc, argv, "--capabilities");
  if (!caps.empty()) {
    hello += R"(,"capabilities":[)";
    std::size_t start = 0;
    bool first = true;
    while (start <= caps.size()) {
      std::size_t end = caps.find(',', start);
      if (end == std::string::npos) end = caps.size();
      hello += (first ? "\"" : ",\"") + caps.substr(start, end - start) + "\"";
      first = false;
      start = end + 1;
    }
    hello += "]";
  }
  hello += "}";
  if (!send_frame(fd, hello)) {
    say("EOF");
    return 0;
  }
  std::string body;
  if (!recv_frame(fd, body)) {
    say("EOF");
    return 0;
  }
  say(body);
  if (mode == "stall") {
    for (;;) ::pause();
  }
  while (recv_frame(fd, body)) {
    if (!send_frame(fd, body)) break;
  }
  say("END");
  return 0;
}
