// Shared pieces of the IPC tests: a log capture, a raw frame peer over a
// socket, and reservations that match a peer.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "pelm-base/src/log/log.hpp"
#include "pelm-base/src/process/executable.hpp"
#include "pelm-base/tests/support/log_capture.hpp"
#include "pelm-service/src/state/agent_registry.hpp"

namespace ipc_test {

namespace log = pelm_base::log;
using namespace std::chrono_literals;

// Every log event as "LEVEL message fields" (no target).
class Capture final : public pelm_base::test_support::LogCapture {
 public:
  Capture() : pelm_base::test_support::LogCapture(LineForm::without_target) {}
  static std::shared_ptr<Capture> install() { return adopt(std::make_shared<Capture>()); }
};

inline std::shared_ptr<Capture> install_capture() {
  log::reset_for_tests();
  auto c = std::make_shared<Capture>();
  (void)log::install(c);
  return c;
}

// Blocking frame I/O on a plain descriptor, for the peer side of tests.
inline bool write_all_fd(int fd, const void* data, std::size_t n) {
  const auto* p = static_cast<const char*>(data);
  while (n > 0) {
    const ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}
inline bool send_frame_fd(int fd, std::string_view body) {
  const auto n = static_cast<std::uint32_t>(body.size());
  const unsigned char prefix[4] = {
      static_cast<unsigned char>(n >> 24), static_cast<unsigned char>(n >> 16),
      static_cast<unsigned char>(n >> 8), static_cast<unsigned char>(n)};
  return write_all_fd(fd, prefix, 4) && write_all_fd(fd, body.data(), body.size());
}
inline bool send_prefix_fd(int fd, std::uint32_t n) {
  const unsigned char prefix[4] = {
      static_cast<unsigned char>(n >> 24), static_cast<unsigned char>(n >> 16),
      static_cast<unsigned char>(n >> 8), static_cast<unsigned char>(n)};
  return write_all_fd(fd, prefix, 4);
}
inline bool read_all_fd(int fd, void* data, std::size_t n, int timeout_ms) {
  auto* p = static_cast<char*>(data);
  while (n > 0) {
    pollfd pf{fd, POLLIN, 0};
    if (::poll(&pf, 1, timeout_ms) <= 0) return false;
    const ssize_t r = ::recv(fd, p, n, 0);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}
// The next frame's body, or none at end of stream / time-out.
inline std::optional<std::string> recv_frame_fd(int fd, int timeout_ms = 20000) {
  unsigned char prefix[4];
  if (!read_all_fd(fd, prefix, 4, timeout_ms)) return std::nullopt;
  const std::uint32_t n = (std::uint32_t{prefix[0]} << 24) | (std::uint32_t{prefix[1]} << 16) |
                          (std::uint32_t{prefix[2]} << 8) | prefix[3];
  std::string body(n, '\0');
  if (!read_all_fd(fd, body.data(), n, timeout_ms)) return std::nullopt;
  return body;
}
// Whether the peer closed without sending anything more (within the limit).
inline bool reads_eof_fd(int fd, int timeout_ms = 20000) {
  pollfd pf{fd, POLLIN, 0};
  if (::poll(&pf, 1, timeout_ms) <= 0) return false;
  char c;
  const ssize_t r = ::recv(fd, &c, 1, 0);
  // A close with bytes of ours still unread shows as a reset.
  return r == 0 || (r < 0 && errno == ECONNRESET);
}

inline std::string self_exe() {
  auto self = pelm_base::process::running_executable_resolved();
  return self ? self->string() : std::string();
}

// A reservation that the current process matches.
inline pelm_service::state::AgentReservation own_reservation(std::string role,
                                                             std::string instance = "inst-1",
                                                             std::string generation = "gen-1") {
  pelm_service::state::AgentReservation r;
  r.os_session_generation = std::move(generation);
  r.role = pelm_service::protocol::AgentRole(std::move(role));
  r.agent_instance_id = std::move(instance);
  r.os_session_id = "macos:1";
  r.expected_executable = self_exe();
  r.target_uid = static_cast<std::uint32_t>(::geteuid());
  r.launched_pid = static_cast<std::int32_t>(::getpid());
  r.deadline = std::chrono::steady_clock::now() + 60s;
  return r;
}

}  // namespace ipc_test
