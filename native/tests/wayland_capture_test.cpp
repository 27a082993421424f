// The capture thread on Wayland desktops: headless sway (the output's
// copies with the compositor's damage) and headless mutter (the PipeWire
// stream, with its buffers' damage or compared tile by tile), each with a
// GTK 3 client that turns a square white and black. Frames come with what
// changed in them; a consumer that applies only the changed rectangles to
// the picture it has ends with the picture of every frame (a missed change
// would show there); the frames it holds keep their pictures while newer
// ones come (a buffer written while held would show there); a still screen
// sends nothing until the refresh; the compositor's loss ends the run.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "linux-host/facilities/logind/power_assertions.hpp"
#include "linux-host/session/chooser.hpp"
#include "linux-host/test_doubles/desktop_client.hpp"
#include "linux-host/test_doubles/fixture_power.hpp"
#include "linux-host/test_doubles/headless_mutter.hpp"
#include "linux-host/test_doubles/headless_sway.hpp"
#include "linux-host/test_doubles/scratch_account.hpp"
#include "native/src/capture/pelm_capture.h"
#include "pelm-base/tests/support/skip_or_fail.hpp"

namespace {

namespace fs = std::filesystem;
namespace wlt = linux_host::wayland::testing;
using namespace std::chrono_literals;
using Env = std::vector<std::pair<std::string, std::string>>;

// What the consumer saw: frames, with the rectangles they changed, and the
// picture put together from those rectangles alone.
struct Consumer {
  std::mutex mu;
  std::condition_variable cv;
  int frames = 0;
  int whole = 0;        // frames that changed the whole screen
  int small = 0;        // frames whose change is a small part holding the square
  int mismatched = 0;   // frames whose picture the changes did not make
  int unchanged = 0;    // frames that changed nothing (refreshes)
  int overwritten = 0;  // held frames whose pixels changed under the consumer
  std::vector<std::uint8_t> assembled;
  // The last frames, held with the pixels they had when they came.
  struct Held {
    pelm_capture_frame* frame;
    std::vector<std::uint8_t> pixels;
  };
  std::vector<Held> held;
  std::vector<std::string> failures;
  std::vector<std::string> logs;

  void take(pelm_capture_frame* f) {
    const int w = pelm_capture_frame_width(f), h = pelm_capture_frame_height(f);
    const int stride = pelm_capture_frame_stride(f);
    const std::uint8_t* px = pelm_capture_frame_data(f);
    std::lock_guard lock(mu);
    const std::size_t row = static_cast<std::size_t>(w) * 4;
    if (assembled.size() != row * h) assembled.assign(row * h, 0);
    const int n = pelm_capture_frame_changed_count(f);
    std::int64_t area = 0;
    bool square = false;
    for (int i = 0; i < n; ++i) {
      pelm_capture_rect r{};
      if (pelm_capture_frame_changed_rect(f, i, &r) != 0) continue;
      area += static_cast<std::int64_t>(r.width) * r.height;
      square =
          square || (r.x <= 110 && r.y <= 110 && r.x + r.width >= 130 && r.y + r.height >= 130);
      for (int y = r.y; y < r.y + r.height; ++y) {
        std::memcpy(assembled.data() + static_cast<std::size_t>(y) * row + r.x * 4,
                    px + static_cast<std::ptrdiff_t>(y) * stride + r.x * 4,
                    static_cast<std::size_t>(r.width) * 4);
      }
    }
    if (n == 0) ++unchanged;
    if (area == static_cast<std::int64_t>(w) * h) ++whole;
    if (area > 0 && area < static_cast<std::int64_t>(w) * h / 10 && square) ++small;
    // The colour bytes of every pixel (the fourth is undefined in X formats).
    bool same = true;
    for (int y = 0; y < h && same; ++y) {
      const std::uint8_t* a = assembled.data() + static_cast<std::size_t>(y) * row;
      const std::uint8_t* b = px + static_cast<std::ptrdiff_t>(y) * stride;
      for (int x = 0; x < w * 4 && same; x += 4) {
        same = a[x] == b[x] && a[x + 1] == b[x + 1] && a[x + 2] == b[x + 2];
      }
    }
    if (!same) ++mismatched;
    ++frames;
    for (const auto& h : held) {
      if (pixels_of(h.frame) != h.pixels) ++overwritten;
    }
    held.push_back(Held{f, pixels_of(f)});
    if (held.size() > kHeld) {
      pelm_capture_frame_release(held.front().frame);
      held.erase(held.begin());
    }
    cv.notify_all();
  }

  // Frames the consumer holds on to (an encoder busy with one, a queue).
  static constexpr std::size_t kHeld = 2;

  static std::vector<std::uint8_t> pixels_of(pelm_capture_frame* f) {
    const int w = pelm_capture_frame_width(f), h = pelm_capture_frame_height(f);
    const int stride = pelm_capture_frame_stride(f);
    const std::uint8_t* px = pelm_capture_frame_data(f);
    std::vector<std::uint8_t> out;
    out.reserve(static_cast<std::size_t>(w) * h * 4);
    for (int y = 0; y < h; ++y) {
      const std::uint8_t* row = px + static_cast<std::ptrdiff_t>(y) * stride;
      out.insert(out.end(), row, row + static_cast<std::size_t>(w) * 4);
    }
    return out;
  }

  void release_held() {
    std::lock_guard lock(mu);
    for (const auto& h : held) pelm_capture_frame_release(h.frame);
    held.clear();
  }

  template <class P>
  bool wait(P done, std::chrono::milliseconds limit) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, limit, [&] { return done(); });
  }

  pelm_capture_thread_callbacks table() {
    pelm_capture_thread_callbacks t{};
    t.user_data = this;
    t.on_frame = [](void* ud, pelm_capture_frame* f) { static_cast<Consumer*>(ud)->take(f); };
    t.on_failed = [](void* ud, const char* why) {
      auto* c = static_cast<Consumer*>(ud);
      std::lock_guard lock(c->mu);
      c->failures.emplace_back(why);
      c->cv.notify_all();
    };
    t.on_log = [](void* ud, const char* line) {
      auto* c = static_cast<Consumer*>(ud);
      std::lock_guard lock(c->mu);
      c->logs.emplace_back(line);
    };
    return t;
  }
};

std::string read_file(const fs::path& p) {
  std::ifstream in(p);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// The client of the desktop, in a process group of its own.
class App {
 public:
  App(const Env& env, const fs::path& events, std::optional<std::pair<uid_t, gid_t>> as) {
    const std::string script =
        linux_host::testing::readable_copy(PELM_WAYLAND_APP, events.parent_path());
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setpgid(0, 0);
      for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
      ::setenv("GDK_BACKEND", "wayland", 1);
      ::setenv("NO_AT_BRIDGE", "1", 1);
      ::setenv("WAYLAND_APP_SCENE", "typing", 1);
      ::setenv("WAYLAND_APP_EVENTS", events.c_str(), 1);
      if (as && (::setgid(as->second) != 0 || ::setuid(as->first) != 0)) ::_exit(126);
      ::execl("/usr/bin/python3", "python3", script.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }
  ~App() {
    ::kill(-pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  void pause(bool stop) { ::kill(-pid_, stop ? SIGSTOP : SIGCONT); }

 private:
  pid_t pid_ = -1;
};

// Runs the capture thread on the desktop whose client environment is `env`
// and checks what the consumer sees; `kill` ends the compositor.
void check_capture(const Env& env, const fs::path& events,
                   std::optional<std::pair<uid_t, gid_t>> as, const std::function<void()>& kill,
                   const char* backend) {
  // This process is the session's agent: the layers ask the environment
  // which desktop they are on (once, at their first use).
  for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
  ::unsetenv("DISPLAY");
  linux_host::session::replace_for_tests(
      [&](auto& f) { f.power = std::make_shared<linux_host::power::FixturePower>(); });
  if (as) {
    // The client writes its events where the account may.
    std::ofstream(events).flush();
    ASSERT_EQ(::chown(events.c_str(), as->first, as->second), 0);
  }
  App app(env, events, as);
  ASSERT_TRUE([&] {
    for (int i = 0; i < 300; ++i) {
      if (read_file(events).find("ready 1280 720") != std::string::npos) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }()) << read_file(events);

  Consumer consumer;
  auto table = consumer.table();
  pelm_capture_thread* thread = pelm_capture_thread_create(&table);
  pelm_capture_thread_start(thread);
  // The square changes 8 times a second: its changes come as small ones.
  EXPECT_TRUE(consumer.wait([&] { return consumer.small >= 8; }, 20s))
      << consumer.frames << " frames, " << consumer.small << " small";
  {
    std::lock_guard lock(consumer.mu);
    bool named = false;
    for (const auto& l : consumer.logs) named = named || l.find(backend) != std::string::npos;
    EXPECT_TRUE(named) << backend;
    EXPECT_GE(consumer.whole, 1);
    EXPECT_EQ(consumer.mismatched, 0);
    EXPECT_EQ(consumer.overwritten, 0);
  }
  // Still: nothing but the refresh, which changes nothing.
  app.pause(true);
  std::this_thread::sleep_for(500ms);
  int before = 0;
  {
    std::lock_guard lock(consumer.mu);
    before = consumer.frames - consumer.unchanged;
  }
  std::this_thread::sleep_for(1500ms);
  {
    std::lock_guard lock(consumer.mu);
    EXPECT_EQ(consumer.frames - consumer.unchanged, before);
  }
  app.pause(false);
  // The compositor goes: the run ends with the permanent error.
  const auto killed = std::chrono::steady_clock::now();
  kill();
  EXPECT_TRUE(consumer.wait([&] { return !consumer.failures.empty(); }, 5s));
  EXPECT_LT(std::chrono::steady_clock::now() - killed, 5s);
  {
    // The permanent error's line says what ended the run on this machine.
    std::lock_guard lock(consumer.mu);
    bool said = false;
    for (const auto& l : consumer.logs) {
      said = said ||
             (l.find("permanent error on stable desktop (linux cause: ") != std::string::npos &&
              l.find("(linux cause: )") == std::string::npos);
    }
    EXPECT_TRUE(said) << "no Linux cause beside the permanent error";
  }
  pelm_capture_thread_release(thread);
  consumer.release_held();
  linux_host::session::replace_for_tests([&](auto& f) { f.power = nullptr; });
}

TEST(WaylandCapture, SwayFramesCarryTheCompositorsDamage) {
  wlt::HeadlessSway::Options options;
  std::optional<linux_host::testing::ScratchAccount> account;
  if (::geteuid() == 0) {
    auto made = linux_host::testing::ScratchAccount::create_ordinary("pelmcap");
    if (!made) PELM_SKIP_OR_FAIL_UNDER_CI() << "no account for sway (which refuses root)";
    account.emplace(std::move(*made));
    options.as = account->ids();
  }
  std::string why;
  auto sway = wlt::HeadlessSway::start(options, &why);
  if (!sway) PELM_SKIP_OR_FAIL_UNDER_CI() << why;
  Env env = sway->client_environment();
  env.emplace_back("HOME", sway->home().string());
  check_capture(
      env, sway->home() / "events", account ? std::optional(account->ids()) : std::nullopt,
      [&] { sway->kill_compositor(); }, "backend=screencopy");
}

TEST(WaylandCapture, MutterFramesCarryTheTilesThatChanged) {
  std::string why;
  auto mutter = wlt::HeadlessMutter::start({}, &why);
  if (!mutter) PELM_SKIP_OR_FAIL_UNDER_CI() << why;
  Env env = mutter->client_environment();
  env.emplace_back("HOME", mutter->home().string());
  check_capture(
      env, mutter->home() / "events", std::nullopt, [&] { mutter->kill_compositor(); },
      "backend=pipewire");
}

}  // namespace
