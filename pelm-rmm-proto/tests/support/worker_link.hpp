// Shared pieces of the worker's and the service's tests of the worker link: a
// log capture, the service's end of a worker link as blocking calls on a
// socket, and a service session at the development backend for the stream
// tests.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "pelm-base/src/json/parse.hpp"
#include "pelm-base/src/json/write.hpp"
#include "pelm-base/src/log/log.hpp"
#include "pelm-base/src/process/process.hpp"
#include "pelm-base/tests/support/dev_backend.hpp"
#include "pelm-base/tests/support/log_capture.hpp"

namespace rmm_test {

namespace log = pelm_base::log;
namespace json = pelm_base::json;
using namespace std::chrono_literals;

// Every log event as "LEVEL target message fields".
using LogCapture = pelm_base::test_support::LogCapture;

inline std::shared_ptr<LogCapture> install_capture() { return LogCapture::install(); }

// Blocking frame I/O on a raw socket: the service's side in the tests.
inline bool send_frame_fd(int fd, std::string_view body) {
  const auto n = static_cast<std::uint32_t>(body.size());
  std::string bytes;
  bytes.push_back(static_cast<char>(n >> 24));
  bytes.push_back(static_cast<char>(n >> 16));
  bytes.push_back(static_cast<char>(n >> 8));
  bytes.push_back(static_cast<char>(n));
  bytes.append(body);
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t w = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (w <= 0) return false;
    done += static_cast<std::size_t>(w);
  }
  return true;
}

inline bool read_exact_fd(int fd, char* out, std::size_t n, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  std::size_t done = 0;
  while (done < n) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    const ssize_t r = ::recv(fd, out + done, n - done, 0);
    if (r <= 0) return false;
    done += static_cast<std::size_t>(r);
  }
  return true;
}

// The next frame's body; none on end of stream or after `limit`.
inline std::optional<std::string> recv_frame_fd(int fd, std::chrono::milliseconds limit = 30000ms) {
  char prefix[4];
  if (!read_exact_fd(fd, prefix, 4, limit)) return std::nullopt;
  const std::uint32_t n = (std::uint32_t(std::uint8_t(prefix[0])) << 24) |
                          (std::uint32_t(std::uint8_t(prefix[1])) << 16) |
                          (std::uint32_t(std::uint8_t(prefix[2])) << 8) | std::uint8_t(prefix[3]);
  std::string body(n, '\0');
  if (!read_exact_fd(fd, body.data(), n, limit)) return std::nullopt;
  return body;
}

// Whether the peer closed its end within `limit`.
inline bool reads_eof_fd(int fd, std::chrono::milliseconds limit = 20000ms) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return false;
  char c;
  return ::recv(fd, &c, 1, 0) == 0;
}

inline json::Value parse(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? std::move(*v) : json::Value();
}

inline std::string text_of(const json::Value& v) {
  auto t = json::write(v);
  return t ? *t : std::string();
}

// The next line a child wrote to `fd`, reading on into `buffer`; nothing
// when the limit passes or the stream ends first.
inline std::optional<std::string> read_line(int fd, std::string& buffer,
                                            std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (auto nl = buffer.find('\n'); nl != std::string::npos) {
      std::string l = buffer.substr(0, nl);
      buffer.erase(0, nl + 1);
      return l;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
    char chunk[4096];
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n <= 0) return std::nullopt;
    buffer.append(chunk, static_cast<std::size_t>(n));
  }
}

// A registered service session with an attached events socket at a fresh
// development backend (plain ws:// and http://), for tests that need the
// backend to know a stream or a query.
class DevSession {
 public:
  static std::unique_ptr<DevSession> start() {
    auto s = std::unique_ptr<DevSession>(new DevSession());
    pelm_base::test_support::DevBackend::Options o;
    o.insecure = true;
    s->dev = pelm_base::test_support::DevBackend::start(o);
    const std::string script =
        pelm_base::test_support::source_dir() + "/pelm-rmm-proto/tests/tools/dev_session.py";
    pelm_base::process::Command cmd("/usr/bin/python3");
    cmd.args({script, s->dev->ready_string("control_url"), s->dev->ready_string("control_token"),
              s->dev->api_base(), s->dev->events_url(), "-"});
    cmd.stdin_mode(pelm_base::process::Stdio::Pipe)
        .stdout_mode(pelm_base::process::Stdio::Pipe)
        .stderr_mode(pelm_base::process::Stdio::Inherit);
    auto child = pelm_base::process::Child::spawn(cmd);
    if (!child) throw std::runtime_error("dev_session.py: " + child.error().to_string());
    s->child.emplace(std::move(*child));
    s->stdin_fd = s->child->take_stdin();
    s->stdout_fd = s->child->take_stdout();
    auto first = s->line(30000ms);
    if (!first) throw std::runtime_error("dev_session.py gave no ready line");
    auto ready = parse(*first);
    const json::Value* token =
        ready.if_object() ? ready.if_object()->find("control_token") : nullptr;
    if (token == nullptr) throw std::runtime_error("dev_session.py: " + *first);
    s->control_token = std::string(token->as_string());
    return s;
  }
  ~DevSession() {
    stdin_fd.reset();
    if (child) (void)child->wait_until(std::chrono::steady_clock::now() + 5s);
  }

  // Pushes an rmm_stream_requested event; the event's payload (stream id,
  // channel id and ticket filled in).
  json::Value push_stream(std::string_view kind, std::string_view params_json = "null") {
    const std::string body = std::string(R"({"type":"rmm_stream_requested","payload":{"kind":")") +
                             std::string(kind) + R"(","params":)" + std::string(params_json) + "}}";
    auto answer = dev->control_json("POST", "/_control/push_event", body);
    return answer.if_object()->find("envelope")->if_object()->find("payload")->if_object()
               ? *answer.if_object()->find("envelope")->if_object()->find("payload")
               : json::Value();
  }
  json::Value push_query(std::string_view kind, std::string_view params_json = "null") {
    const std::string body = std::string(R"({"type":"rmm_query","payload":{"kind":")") +
                             std::string(kind) + R"(","params":)" + std::string(params_json) + "}}";
    auto answer = dev->control_json("POST", "/_control/push_event", body);
    return *answer.if_object()->find("envelope")->if_object()->find("payload");
  }
  // The channel's record, once it holds more than `since` messages or is
  // closed (or after `wait_ms`).
  json::Value channel(std::string_view channel_id, std::size_t since = 0,
                      int wait_ms = 20000) const {
    return dev->control_json("GET", "/_control/channel?channel_id=" + std::string(channel_id) +
                                        "&since=" + std::to_string(since) +
                                        "&wait_ms=" + std::to_string(wait_ms));
  }
  void channel_send(std::string_view channel_id, std::string_view kind, std::string_view value) {
    std::string body = R"({"channel_id":")" + std::string(channel_id) + R"(",")" +
                       std::string(kind) + R"(":)" + std::string(value) + "}";
    dev->control_json("POST", "/_control/channel_send", body);
  }
  std::string channel_url() const { return dev->ready_string("channel_url"); }

  // The next line the session process printed (an event envelope).
  std::optional<std::string> line(std::chrono::milliseconds limit = 20000ms) {
    return read_line(stdout_fd.get(), buffer, limit);
  }

  std::unique_ptr<pelm_base::test_support::DevBackend> dev;
  std::string control_token;

 private:
  DevSession() = default;
  std::optional<pelm_base::process::Child> child;
  pelm_base::process::Fd stdin_fd;
  pelm_base::process::Fd stdout_fd;
  std::string buffer;
};

}  // namespace rmm_test
