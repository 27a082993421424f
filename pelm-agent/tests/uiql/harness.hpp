// Test tools for the query channels: a channel whose far side the test
// plays, stand-in worker programs written as small Python scripts, and
// waiting helpers.
#pragma once

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "pelm-agent/src/net/ws_connection.hpp"
#include "pelm-base/src/async/channel.hpp"
#include "pelm-base/tests/support/temp_dir.hpp"

namespace pelm_agent::uiql_test {

namespace async = pelm_base::async;
using namespace std::chrono_literals;

struct Sent {
  bool flushed = false;
  bool binary = false;
  std::string data;
};

class FakeChannel {
 public:
  // The channel and the agent's end of it.
  static std::pair<FakeChannel, net::WsConnection> create() {
    auto ev = async::unbounded_channel<net::WsEvent>();
    auto cmd = async::unbounded_channel<net::OutCmd>();
    FakeChannel f;
    f.to_agent_.emplace(std::move(ev.first));
    f.from_agent_.emplace(std::move(cmd.second));
    return {std::move(f), net::WsConnection(std::move(ev.second), std::move(cmd.first))};
  }

  void push(net::WsEvent::Kind kind, std::string_view data = {}) {
    net::WsEvent e;
    e.kind = kind;
    e.data = pelm_base::secret::WipedString(data);
    (void)to_agent_->send(std::move(e));
  }
  void push_text(std::string_view text) { push(net::WsEvent::Kind::Text, text); }
  // The reader side ends (no further events).
  void end() { to_agent_.reset(); }

  // The next message the agent queued. A flushed one is confirmed written
  // when `ack` is set; otherwise it is kept for ack_last().
  std::optional<Sent> next(std::chrono::milliseconds wait = 10s, bool ack = true) {
    const auto until = std::chrono::steady_clock::now() + wait;
    for (;;) {
      auto cmd = from_agent_->try_recv();
      if (cmd) {
        Sent s;
        if (auto* t = std::get_if<net::OutText>(&*cmd)) {
          s.data.assign(t->text.data(), t->text.size());
        } else {
          auto& f = std::get<net::OutFlushed>(*cmd);
          s.flushed = true;
          s.binary = f.message.binary;
          s.data.assign(f.message.data.data(), f.message.data.size());
          if (ack) {
            (void)f.done.send(true);
          } else {
            pending_.emplace(std::move(f.done));
          }
        }
        return s;
      }
      if (cmd.error() == async::TryRecvError::Closed) return std::nullopt;
      if (std::chrono::steady_clock::now() >= until) return std::nullopt;
      std::this_thread::sleep_for(1ms);
    }
  }
  // The next text; the empty optional when nothing came in time.
  std::optional<std::string> next_text(std::chrono::milliseconds wait = 10s) {
    auto s = next(wait);
    if (!s) return std::nullopt;
    return s->data;
  }
  // Answers the flushed message kept by next(..., false).
  void ack_last(bool ok = true) {
    if (pending_) (void)pending_->send(ok);
    pending_.reset();
  }
  // Whether nothing is queued for `wait`.
  bool quiet(std::chrono::milliseconds wait = 200ms) {
    const auto until = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < until) {
      auto cmd = from_agent_->try_recv();
      if (cmd) return false;
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }

 private:
  std::optional<async::UnboundedSender<net::WsEvent>> to_agent_;
  std::optional<async::Receiver<net::OutCmd>> from_agent_;
  std::optional<async::OneshotSender<bool>> pending_;
};

// A scratch directory removed at the end of the test.
class TempDir : public pelm_base::test_support::TempDir {
 public:
  TempDir() : pelm_base::test_support::TempDir("pelm-uiql") {}
  std::string file(std::string_view name) const { return (path() / name).string(); }

  // An executable Python program; `body` may use `sys`, `os`, `json`,
  // `time`, `struct` and DIR (this directory).
  std::string script(std::string_view name, std::string_view body) const {
    const std::string p = file(name);
    std::ofstream out(p);
    out << "#!/usr/bin/python3\nimport sys, os, json, time, struct\nDIR = " << '"'
        << path().string() << '"' << "\n"
        << body << "\n";
    out.close();
    ::chmod(p.c_str(), 0755);
    return p;
  }
};

inline std::string read_file(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Waits until `pred` holds or `wait` has passed.
template <class P>
bool eventually(P pred, std::chrono::milliseconds wait = 10s) {
  const auto until = std::chrono::steady_clock::now() + wait;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// Whether the process of the pid written in `pid_file` is gone (reaped).
inline bool process_gone(const std::string& pid_file) {
  const std::string text = read_file(pid_file);
  if (text.empty()) return false;
  const pid_t pid = static_cast<pid_t>(std::stol(text));
  return ::kill(pid, 0) != 0 && errno == ESRCH;
}

}  // namespace pelm_agent::uiql_test
