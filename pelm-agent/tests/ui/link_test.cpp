#include "pelm-agent/src/ui/link.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "pelm-agent/src/ui/launcher.hpp"
#include "pelm-agent/tests/ui/ui_fakes.hpp"
#include "pelm-base/src/async/runtime.hpp"
#include "pelm-base/src/async/time.hpp"
#include "pelm-rmm-proto/src/framing/framing.hpp"

namespace pelm_agent::ui::link {
namespace {

namespace async = pelm_base::async;
namespace framing = pelm_rmm_proto::framing;
using namespace std::chrono_literals;

constexpr const char* kHello =
    R"({"type":"agent_hello","protocol_version":3,"build_id":"pelm-agent-rs/0.2.0","capabilities":[]})";
constexpr const char* kAccept =
    R"({"type":"bootstrap_accepted","protocol_version":3,"os_session_generation":"gen-1"})";

const RoleTexts& test_texts() {
  static const RoleTexts t{"pelm_agent::ui::test",
                           "test-ipc",
                           "spawn",
                           "runtime",
                           "frame cap",
                           "violation",
                           "connect failed",
                           "next attempt",
                           "accepted lost",
                           "header failed",
                           "bootstrap failed"};
  return t;
}

// A role that accepts the bootstrap and keeps every later frame.
class TestRole final : public RoleController {
 public:
  TestRole() : RoleController(test_texts()) {}
  bool in_session = true;
  std::vector<std::string> frames;
  int final_exits = 0;
  bool session_check() override { return in_session; }
  bool handle_message(bool& authenticated, Instant deadline, std::string_view text) override {
    std::string type;
    bool now = false;
    auto d = bootstrap_rule(*this, authenticated, deadline, text, std::string("gen-1"), type, now);
    if (d) return *d;
    frames.emplace_back(text);
    return type != "bad";
  }
  void final_exit() override {
    ++final_exits;
    stop();
  }
  void stop() override { (void)begin_stop(); }
};

std::string framed(std::string_view body) {
  const auto n = static_cast<std::uint32_t>(body.size());
  std::string out{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                  static_cast<char>(n)};
  out.append(body);
  return out;
}

std::string length_only(std::uint32_t n) {
  return {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
          static_cast<char>(n)};
}

TEST(WindowLink, FrameReaderLimitsAndEndings) {
  auto log = testing::LogCapture::install();
  struct Case {
    const char* name;
    std::string bytes;
    std::optional<std::size_t> size;
    const char* line;
  };
  const std::vector<Case> cases = {
      {"8192 bytes", framed(std::string(8192, 'x')), 8192, nullptr},
      {"0 bytes", length_only(0), std::nullopt, "frame cap length=0"},
      {"8193 bytes", length_only(8193) + "abc", std::nullopt, "frame cap length=8193"},
      {"cut body", length_only(10) + "abc", std::nullopt, nullptr},
      {"not UTF-8", framed("\xff\xfe"), std::nullopt, nullptr},
      {"not JSON reaches the role", framed("hello"), 5, nullptr},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    ASSERT_EQ(::write(fds[1], k.bytes.data(), k.bytes.size()),
              static_cast<ssize_t>(k.bytes.size()));
    ::shutdown(fds[1], SHUT_WR);
    const std::size_t lines = log->lines().size();
    async::Runtime rt(async::RuntimeOptions::current_thread("link-test"));
    const bool count_rest = std::string_view(k.name) == "8193 bytes";
    auto got = rt.block_on(
        [](int fd, bool count_rest) -> Task<std::pair<std::optional<std::string>, std::size_t>> {
          const auto ex = co_await async::current_executor;
          auto s = LocalStream::adopt(ex, fd);
          auto r = co_await read_window_frame(*s, test_texts());
          // What is left unread of the stream.
          std::size_t left = 0;
          if (!count_rest) co_return std::pair{std::move(r), left};
          std::uint8_t buf[64];
          for (;;) {
            auto n = co_await s->read_some(std::span<std::uint8_t>(buf));
            if (!n || *n == 0) break;
            left += *n;
          }
          co_return std::pair{std::move(r), left};
        }(fds[0], count_rest));
    ::close(fds[1]);
    EXPECT_EQ(got.first.has_value(), k.size.has_value());
    if (k.size && got.first) {
      EXPECT_EQ(got.first->size(), *k.size);
    }
    if (std::string_view(k.name) == "8193 bytes") {
      EXPECT_EQ(got.second, 3u);  // the body was not read
    }
    const auto all = log->lines();
    const std::vector<std::string> mine(all.begin() + static_cast<std::ptrdiff_t>(lines),
                                        all.end());
    if (k.line) {
      ASSERT_EQ(mine.size(), 1u);
      EXPECT_EQ(mine[0], k.line);
    } else {
      EXPECT_TRUE(mine.empty());
    }
  }
}

TEST(WindowLink, BackoffSteps) {
  struct Case {
    std::uint64_t attempts;
    Clock::duration remaining, delay;
  };
  for (const auto& k : std::vector<Case>{{0, 60s, 2s},
                                         {1, 60s, 5s},
                                         {2, 60s, 10s},
                                         {7, 60s, 10s},
                                         {2, 2999ms, 2999ms},
                                         {0, 1499ms, 1499ms}}) {
    EXPECT_EQ(backoff_delay(k.attempts, k.remaining), k.delay);
  }
}

// Serves one session against a scripted service on the other end of a
// pair; gives the role's result, the frames the service read and the role.
struct SessionRun {
  bool accepted = false;
  std::vector<std::string> seen;
};

SessionRun serve_scripted(std::shared_ptr<TestRole> role, std::vector<std::string> script,
                          std::function<void()> during_handshake = {}) {
  async::Runtime rt(async::RuntimeOptions::current_thread("link-test"));
  return rt.block_on([](std::shared_ptr<TestRole> role, std::vector<std::string> script,
                        std::function<void()> during) -> Task<SessionRun> {
    const auto ex = co_await async::current_executor;
    auto pair = LocalStream::pair(ex, 65536);
    LocalStream service = std::move(pair->second);
    auto session = async::spawn(ex, serve_stream(std::move(pair->first), role, Clock::now() + 10s));
    SessionRun out;
    if (during) during();
    // The service's side: read the hello, play the script, then close.
    for (const auto& body : script) {
      if (out.seen.empty()) {
        auto hello = co_await framing::read_frame_body(service, 8192);
        if (hello) out.seen.emplace_back(hello->begin(), hello->end());
      }
      auto bytes = std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(body.data()),
                                                 body.size());
      (void)co_await framing::write_frame(service, bytes, 8192);
    }
    co_await async::sleep(50ms);
    for (;;) {
      auto next = framing::read_frame_body(service, 8192);
      auto more = co_await async::timeout(200ms, std::move(next));
      if (!more || !*more) break;
      out.seen.emplace_back((*more)->begin(), (*more)->end());
    }
    service.close();
    auto r = co_await session.join();
    out.accepted = r.value_or(false);
    co_return out;
  }(role, std::move(script), std::move(during_handshake)));
}

TEST(WindowLink, SessionHelloBootstrapAndViolations) {
  auto log = testing::LogCapture::install();
  struct Case {
    const char* name;
    std::vector<std::string> script;
    bool accepted;
    std::size_t violations;
  };
  const std::vector<Case> cases = {
      {"accepted, then the service closes",
       {kAccept, R"({"type":"pong","protocol_version":3})"},
       true,
       0},
      {"a message before the acceptance",
       {R"({"type":"device_state","protocol_version":3})"},
       false,
       1},
      {"a second acceptance", {kAccept, kAccept}, true, 1},
      {"not JSON", {"hello"}, false, 1},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    const auto before = log->count("violation");
    auto role = std::make_shared<TestRole>();
    // Frames queued during the handshake never come before the hello.
    auto run = serve_scripted(role, k.script, [&] { role->send_frame(link::Frame("early")); });
    EXPECT_EQ(run.accepted, k.accepted);
    ASSERT_FALSE(run.seen.empty());
    EXPECT_EQ(run.seen[0], kHello);
    EXPECT_EQ(log->count("violation") - before, k.violations);
    EXPECT_FALSE(role->connected.load());
  }
  // A role outside its session sends nothing, not even the hello.
  auto role = std::make_shared<TestRole>();
  role->in_session = false;
  auto run = serve_scripted(role, {});
  EXPECT_FALSE(run.accepted);
  EXPECT_TRUE(run.seen.empty());
}

TEST(WindowLink, SocketLinkGivesUpAtTheBootstrapDeadline) {
  auto log = testing::LogCapture::install();
  auto role = std::make_shared<TestRole>();
  async::Runtime rt(async::RuntimeOptions::current_thread("link-test"));
  const auto start = Clock::now();
  rt.block_on(socket_ipc_loop(role, "/nonexistent/zedeviv-test.sock", 1500, false));
  EXPECT_GE(Clock::now() - start, 1400ms);
  EXPECT_EQ(role->final_exits, 1);
  EXPECT_EQ(log->count("connect failed"), 1u);
  const auto lines = log->lines();
  std::vector<std::string> backoff;
  for (const auto& l : lines) {
    if (l.starts_with("next attempt")) backoff.push_back(l);
  }
  ASSERT_EQ(backoff.size(), 1u);
  const auto ms = std::stoll(backoff[0].substr(backoff[0].find("delay_ms=") + 9));
  EXPECT_GT(ms, 1000);
  EXPECT_LE(ms, 1500);
}

TEST(WindowLink, StopEndsABackoffWait) {
  auto role = std::make_shared<TestRole>();
  async::Runtime rt(async::RuntimeOptions::current_thread("link-test"));
  std::thread stopper([&] {
    std::this_thread::sleep_for(300ms);
    role->stop();
  });
  const auto start = Clock::now();
  rt.block_on(socket_ipc_loop(role, "/nonexistent/zedeviv-test.sock", 60000, false));
  stopper.join();
  EXPECT_LT(Clock::now() - start, 30s);
  EXPECT_EQ(role->final_exits, 1);
}

TEST(WindowLink, InProcessLauncherLinkEndsWithItsService) {
  auto log = testing::LogCapture::install();
  auto platform = std::make_shared<testing::FakePlatform>();
  testing::PlainLoop loop;
  auto ui = std::make_shared<UiHandle>(&loop);
  auto c = std::make_shared<launcher::Controller>(platform, ui, std::nullopt, true);
  auto [tx, rx] = launcher_channel();
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  // The service side closes at once: the session ends before acceptance and
  // the launcher waits for the next offer, which never comes.
  ::close(fds[1]);
  ASSERT_TRUE(tx.send(InProcessLink("inst", "macos:cgs:257", "gen-1", fds[0], 5000)));
  async::Runtime rt(async::RuntimeOptions::current_thread("link-test"));
  std::thread closer([tx = std::move(tx)]() mutable {
    std::this_thread::sleep_for(300ms);
    auto gone = std::move(tx);
  });
  rt.block_on(launcher::in_process_ipc_loop(std::move(rx), c));
  closer.join();
  EXPECT_EQ(log->count("the service of this process ended; closing the launcher"), 1u);
  EXPECT_TRUE(c->stopping.load());
  EXPECT_EQ(c->with_config([](std::optional<launcher::LinkConfig>& cfg) {
    return cfg ? cfg->os_session_generation : std::string();
  }),
            "gen-1");
}

}  // namespace
}  // namespace pelm_agent::ui::link
