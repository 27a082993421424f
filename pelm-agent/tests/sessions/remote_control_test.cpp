// Whole remote-control attempts: the agent's attempt task against an
// operator written apart from our code (python3-aiortc behind a WebSocket
// server that plays the gateway's channel), on loopback, with a private X
// server for capture and the recording input poster. The attempt attaches,
// receives start_rc, offers, opens its data channels, streams, takes input
// and control messages, and ends leaving no thread of its own behind.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <boost/json.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "linux-host/desktop/event_poster.hpp"
#include "linux-host/desktop/pasteboard.hpp"
#include "linux-host/desktop/permissions.hpp"
#include "linux-host/facilities/logind/power_assertions.hpp"
#include "linux-host/facilities/x11/displays.hpp"
#include "linux-host/session/chooser.hpp"
#include "linux-host/test_doubles/fixture_permissions.hpp"
#include "linux-host/test_doubles/fixture_power.hpp"
#include "linux-host/test_doubles/memory_pasteboard.hpp"
#include "linux-host/test_doubles/recording_poster.hpp"
#include "linux-host/test_doubles/xvfb.hpp"
#include "native/src/webrtc/pelm_webrtc.h"
#include "pelm-agent/src/session/attempt.hpp"
#include "pelm-base/src/async/runtime.hpp"
#include "pelm-base/src/log/log.hpp"
#include "pelm-base/tests/support/log_capture.hpp"
#include "pelm-base/tests/support/skip_or_fail.hpp"
#include "pelm-core/src/arc/arc.hpp"
#include "pelm-platform/src/clipboard/mac/mac_platform.hpp"
#include "pelm-platform/src/input/mac/inject.hpp"
#include "pelm-platform/src/mac/session_context.hpp"
#include "pelm-webrtc/src/detail/trampolines.hpp"
#include "pelm-webrtc/tests/support.hpp"

// Xlib last: its macros clash with other headers.
#include <X11/Xlib.h>

extern char** environ;

namespace {

namespace async = pelm_base::async;
namespace json = boost::json;
namespace log = pelm_base::log;
namespace session = pelm_agent::session;
namespace arc = pelm_core::arc;
using namespace std::chrono_literals;

constexpr const char* kAttempt = "attempt-0123456789abcdef";
constexpr const char* kAgent = "agent-instance-1";

using Capture = pelm_base::test_support::LogCapture;

// The operator as a child process; one JSON object per line each way.
class Operator {
 public:
  // `relay`: the operator's peer is the test's own (see operator_peer.py).
  Operator(const std::string& codec, const std::string& policy, bool relay = false) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    const std::string script = std::string(PELM_AGENT_SESSION_TEST_DIR) + "/operator_peer.py";
    std::vector<std::string> args{"/usr/bin/python3", script, kAgent, codec, policy};
    if (relay) args.emplace_back("relay");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    if (rc != 0) throw std::runtime_error("cannot start /usr/bin/python3");
    to_child_ = in[1];
    from_child_ = out[0];
    reader_ = std::thread([this] { read_loop(); });
  }

  ~Operator() {
    send({{"type", "bye"}});
    close(to_child_);
    int status = 0;
    bool exited = false;
    for (int i = 0; i < 400 && !exited; ++i) {
      exited = waitpid(pid_, &status, WNOHANG) == pid_;
      if (!exited) std::this_thread::sleep_for(25ms);
    }
    if (!exited) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
    }
    reader_.join();
    close(from_child_);
  }

  void send(const json::object& message) {
    const std::string line = json::serialize(message) + "\n";
    std::size_t done = 0;
    while (done < line.size()) {
      const ssize_t n = write(to_child_, line.data() + done, line.size() - done);
      if (n <= 0) return;
      done += static_cast<std::size_t>(n);
    }
  }
  void send_control(const arc::ArcMessage& message) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string hex;
    for (std::uint8_t b : message.encode()) {
      hex.push_back(kHex[b >> 4]);
      hex.push_back(kHex[b & 15]);
    }
    send({{"type", "send_control"}, {"hex", hex}});
  }

  // Waits until `done` holds over everything reported so far.
  bool wait(const std::function<bool(const std::vector<json::object>&)>& done,
            std::chrono::milliseconds limit = 60000ms) {
    const auto until = std::chrono::steady_clock::now() + limit;
    std::unique_lock lock(mu_);
    return cv_.wait_until(lock, until, [&] { return done(lines_); });
  }
  std::vector<json::object> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  void read_loop() {
    std::string buffer;
    char chunk[65536];
    while (true) {
      const ssize_t n = read(from_child_, chunk, sizeof chunk);
      if (n <= 0) return;
      buffer.append(chunk, static_cast<std::size_t>(n));
      std::size_t end;
      while ((end = buffer.find('\n')) != std::string::npos) {
        json::value v = json::parse(buffer.substr(0, end));
        buffer.erase(0, end + 1);
        if (!v.is_object()) continue;
        std::lock_guard lock(mu_);
        lines_.push_back(std::move(v.as_object()));
        cv_.notify_all();
      }
    }
  }

  pid_t pid_ = -1;
  int to_child_ = -1;
  int from_child_ = -1;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<json::object> lines_;
};

using Lines = std::vector<json::object>;

std::string type_of(const json::object& o) { return std::string(o.at("type").as_string()); }

std::optional<json::object> first(const Lines& lines, std::string_view type) {
  for (const auto& l : lines) {
    if (type_of(l) == type) return l;
  }
  return std::nullopt;
}
std::set<std::string> labels(const Lines& lines, std::string_view type) {
  std::set<std::string> out;
  for (const auto& l : lines) {
    if (type_of(l) == type) out.insert(std::string(l.at("label").as_string()));
  }
  return out;
}
std::set<std::int64_t> control_kinds(const Lines& lines) {
  std::set<std::int64_t> out;
  for (const auto& l : lines) {
    if (type_of(l) == "control") out.insert(l.at("kind").as_int64());
  }
  return out;
}
std::int64_t max_count(const Lines& lines, std::string_view type) {
  std::int64_t n = 0;
  for (const auto& l : lines) {
    if (type_of(l) == type) n = std::max(n, l.at("count").as_int64());
  }
  return n;
}

// The names of this process's threads.
std::multiset<std::string> thread_names() {
  std::multiset<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(e.path() / "comm");
    std::string name;
    std::getline(comm, name);
    out.insert(name);
  }
  return out;
}

// Threads that are there now and were not in `before`.
std::vector<std::string> extra_threads(const std::multiset<std::string>& before) {
  auto now = thread_names();
  for (const auto& name : before) {
    auto it = now.find(name);
    if (it != now.end()) now.erase(it);
  }
  return {now.begin(), now.end()};
}

pelm_agent::service_ipc::protocol::ClipboardPolicy clipboard_policy() {
  pelm_agent::service_ipc::protocol::ClipboardPolicy p;
  p.version = 1;
  p.enabled = true;
  p.direction = "bidirectional";
  p.formats = {"text/plain;charset=utf-8"};
  p.files = true;
  p.max_text_bytes = 1048576;
  p.max_image_bytes = 8388608;
  p.max_formats = 16;
  p.initial_sync = "none";
  return p;
}

class RemoteControlAttempt : public ::testing::Test {
 protected:
  virtual std::pair<int, int> screen_size() const { return {640, 480}; }

  void SetUp() override {
    std::string why;
    const auto [screen_w, screen_h] = screen_size();
    server_ = linux_host::display::testing::XvfbServer::start(screen_w, screen_h, &why);
    if (!server_) PELM_SKIP_OR_FAIL_UNDER_CI() << "no X server for the test: " << why;
    env_.emplace(server_->display_name());
    displays_ = std::make_shared<linux_host::display::X11Displays>(server_->display_name());
    linux_host::session::replace_for_tests([&](auto& f) {
      f.displays = displays_;
      f.power = std::make_shared<linux_host::power::FixturePower>();
      f.permissions = std::make_shared<linux_host::session_facts::FixturePermissions>(
          linux_host::session_facts::FixturePermissions::Values{});
    });
    poster_ = std::make_shared<linux_host::input::RecordingPoster>();
    linux_host::session::replace_for_tests([&](auto& f) { f.poster = poster_; });
    pelm_platform::mac::imp::set_launch_context_for_tests(
        pelm_platform::mac::SessionContext{257, 7, 501, true, true, false, true, true});
    pelm_test_set_loopback_only(1);
    staging_ =
        std::filesystem::temp_directory_path() / ("pelm-session-test-" + std::to_string(getpid()));
    std::filesystem::create_directories(staging_);
    setenv("TMPDIR", staging_.c_str(), 1);
    log::reset_for_tests();
    (void)log::install(capture_);
  }
  void TearDown() override {
    log::reset_for_tests();
    unsetenv("TMPDIR");
    if (!staging_.empty()) std::filesystem::remove_all(staging_);
    pelm_test_set_loopback_only(0);
    pelm_platform::mac::imp::set_launch_context_for_tests(std::nullopt);
    linux_host::session::replace_for_tests([&](auto& f) {
      f.poster = nullptr;
      f.permissions = nullptr;
      f.power = nullptr;
      f.displays = nullptr;
    });
    displays_.reset();
    env_.reset();
    server_.reset();
  }

  session::AttemptConfig config(std::int64_t port, std::vector<std::string> granted) {
    session::AttemptConfig c;
    c.communication_attempt_id = kAttempt;
    c.service_connection_id = "connection-1";
    c.communication_channel_id = "channel/1";
    c.agent_attach_ticket = pelm_base::secret::SecretString("ticket-secret");
    c.agent_instance_id = kAgent;
    c.gateway_url = "ws://127.0.0.1:" + std::to_string(port);
    c.granted_capabilities = std::move(granted);
    c.clipboard_policy = clipboard_policy();
    auto board = std::make_shared<linux_host::pasteboard::MemoryPasteboard>();
    c.clipboard_platforms =
        [board]() -> std::unique_ptr<pelm_core::clipboard::platform::ClipboardPlatform> {
      return std::make_unique<pelm_platform::clipboard::mac::MacPlatform>(
          board, pelm_platform::clipboard::mac::MacPlatformOptions{20ms});
    };
    return c;
  }

  // Runs the attempt on its own runtime in a thread of the test.
  struct Running {
    std::unique_ptr<async::Runtime> runtime;
    session::StopSender stop;
    std::future<session::Outcome> outcome;
    std::thread thread;
    ~Running() {
      stop.raise();
      if (thread.joinable()) thread.join();
    }
  };
  std::unique_ptr<Running> start(session::AttemptConfig c) {
    auto run = std::make_unique<Running>();
    run->runtime = std::make_unique<async::Runtime>(async::RuntimeOptions{.worker_threads = 2});
    auto [tx, rx] = session::stop_signal();
    run->stop = std::move(tx);
    std::promise<session::Outcome> promise;
    run->outcome = promise.get_future();
    run->thread = std::thread([rt = run->runtime.get(), c = std::move(c), rx = std::move(rx),
                               promise = std::move(promise)]() mutable {
      promise.set_value(rt->block_on(session::run_attempt(std::move(c), std::move(rx))));
    });
    return run;
  }

  static std::int64_t port_of(Operator& op) {
    EXPECT_TRUE(op.wait([](const Lines& l) { return first(l, "listening").has_value(); }, 30000ms))
        << "the operator did not start";
    auto l = first(op.lines(), "listening");
    return l ? l->at("port").as_int64() : 0;
  }

  std::optional<linux_host::display::testing::XvfbServer> server_;
  std::optional<linux_host::display::testing::DisplayEnv> env_;
  std::shared_ptr<linux_host::display::X11Displays> displays_;
  std::shared_ptr<linux_host::input::RecordingPoster> poster_;
  std::filesystem::path staging_;
  std::shared_ptr<Capture> capture_ = std::make_shared<Capture>();
};

TEST_F(RemoteControlAttempt, CustomVideoStreamsTakesInputAndStopsClean) {
  Operator op("vdc", "local");
  const auto port = port_of(op);
  ASSERT_NE(port, 0);
  const auto before = thread_names();
  auto run = start(config(port, {"video", "input", "clipboard"}));

  // The attach carried the ticket; the offer came with all five members.
  ASSERT_TRUE(op.wait([](const Lines& l) { return first(l, "signal").has_value(); })) << "no offer";
  auto attach = first(op.lines(), "attach");
  ASSERT_TRUE(attach);
  EXPECT_EQ(attach->at("message").as_object().at("ticket").as_string(), "ticket-secret");
  auto offer = first(op.lines(), "signal");
  EXPECT_EQ(offer->at("kind").as_string(), "offer");
  EXPECT_EQ(json::serialize(offer->at("keys")),
            R"(["kind","sdp","candidate","sdp_mid","sdp_mline_index"])");

  // Every channel opens with its options, and video flows (the screen does
  // not change: after the first frame only a refresh every 3 s comes; the
  // operator reports its first message and every 20th).
  const std::set<std::string> expected{"pelm-control", "pelm-video", "pelm-audio", "pelm-clipboard",
                                       "pelm-fileclip"};
  ASSERT_TRUE(op.wait([&](const Lines& l) {
    return labels(l, "channel") == expected && max_count(l, "video") >= 1;
  })) << "channels or video missing";
  for (const auto& l : op.lines()) {
    if (type_of(l) != "channel") continue;
    const std::string label(l.at("label").as_string());
    const bool unordered = label == "pelm-video" || label == "pelm-audio";
    EXPECT_EQ(l.at("ordered").as_bool(), !unordered) << label;
    if (label == "pelm-video") {
      EXPECT_EQ(l.at("max_retransmits").as_int64(), 2);
    } else if (label == "pelm-audio") {
      EXPECT_EQ(l.at("max_retransmits").as_int64(), 0);
    }
  }
  // The agent's control messages: the frame size and the screen list.
  ASSERT_TRUE(op.wait([](const Lines& l) {
    auto kinds = control_kinds(l);
    return kinds.count(1) && kinds.count(7);
  })) << "no VideoInfo or ScreenSources";

  // The operator's input reaches the poster; a key-frame request passes.
  arc::KeyboardControl key;
  key.virtual_key = 0x41;
  key.down = 1;
  op.send_control(arc::ArcMessage{key});
  op.send_control(arc::ArcMessage{arc::VideoKeyFrameRequest{}});
  op.send_control(arc::ArcMessage{arc::CursorImage{}});
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!capture_->has("ARC: VideoKeyFrameRequest -> request_key_frame") &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(capture_->has("ARC: VideoKeyFrameRequest -> request_key_frame"));
  EXPECT_TRUE(capture_->has("vdc unknown binary data channel message"));
  EXPECT_TRUE(capture_->has("pelm-audio DC opened; audio capability not granted"));
  const auto posted = poster_->posted();
  const bool key_down = std::any_of(posted.begin(), posted.end(), [](const auto& p) {
    return p.kind == linux_host::input::Posted::Kind::Key;
  });
  EXPECT_TRUE(key_down) << "the key press was not posted";

  // The stop ends the attempt with success; the held key is released and
  // nothing of the session keeps running.
  const std::size_t posted_before_stop = posted.size();
  run->stop.raise();
  ASSERT_EQ(run->outcome.wait_for(60s), std::future_status::ready);
  auto outcome = run->outcome.get();
  EXPECT_TRUE(outcome.has_value()) << outcome.error();
  EXPECT_TRUE(capture_->has("vdc session cancelled"));
  EXPECT_GT(poster_->posted().size(), posted_before_stop) << "the held key was not released";
  run.reset();
  std::vector<std::string> extra;
  for (int i = 0; i < 200; ++i) {
    extra = extra_threads(before);
    if (extra.empty()) break;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(extra.empty()) << "threads left: " << ::testing::PrintToString(extra);
  EXPECT_TRUE(op.wait([](const Lines& l) { return !labels(l, "channel_closed").empty(); }, 30000ms))
      << "the operator still sees open channels";
}

TEST_F(RemoteControlAttempt, VideoTrackReachesOperatorAndWebSocketCloseEndsIt) {
  Operator op("h264", "local");
  const auto port = port_of(op);
  ASSERT_NE(port, 0);
  auto run = start(config(port, {"video", "input"}));

  ASSERT_TRUE(op.wait([](const Lines& l) {
    return labels(l, "channel") == std::set<std::string>{"pelm-control"} &&
           max_count(l, "frame") >= 10;
  })) << "no control channel or no frames on the track";
  auto frame = first(op.lines(), "frame");
  // The library may send a smaller picture than the screen while it ramps up.
  const auto width = frame->at("width").as_int64();
  const auto height = frame->at("height").as_int64();
  EXPECT_GT(width, 0);
  EXPECT_GT(height, 0);
  EXPECT_LE(width, 640);
  EXPECT_LE(height, 480);
  EXPECT_TRUE(capture_->has("webrtc h264 send constraints: max_resolution=1920x1080"));

  // Key-frame requests are the media library's business in this kind.
  op.send_control(arc::ArcMessage{arc::VideoKeyFrameRequest{}});
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!capture_->has("wrtc unknown binary data channel message") &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(capture_->has(R"(wrtc unknown binary data channel message)"));

  op.send({{"type", "close_ws"}});
  ASSERT_EQ(run->outcome.wait_for(60s), std::future_status::ready);
  auto outcome = run->outcome.get();
  EXPECT_TRUE(outcome.has_value()) << outcome.error();
  EXPECT_TRUE(capture_->has("wrtc channel WS closed"));
}

// A screen full of small detail, like a page of text, on which a glyph is
// typed 30 times a second.
class TypedPage {
 public:
  TypedPage(const std::string& display, int width, int height) {
    thread_ = std::thread([this, display, width, height] {
      Display* dpy = XOpenDisplay(display.c_str());
      if (dpy == nullptr) return;
      const Window root = DefaultRootWindow(dpy);
      GC gc = XCreateGC(dpy, root, 0, nullptr);
      XSetForeground(dpy, gc, 0xf6f4eeUL);
      XFillRectangle(dpy, root, gc, 0, 0, static_cast<unsigned>(width),
                     static_cast<unsigned>(height));
      std::uint32_t seed = 12345;
      auto glyph = [&](int x, int y) {
        XRectangle blocks[24];
        int n = 0;
        seed = seed * 1664525u + 1013904223u;
        for (int b = 0; b < 24; ++b) {
          if (((seed >> b) & 1) == 0) continue;
          blocks[n++] = XRectangle{static_cast<short>(x + 1 + (b % 4) * 2),
                                   static_cast<short>(y + (b / 4) * 3), 2, 3};
        }
        XFillRectangles(dpy, root, gc, blocks, n);
      };
      XSetForeground(dpy, gc, 0x1d2a38UL);
      for (int y = 4; y + 18 < height; y += 22) {
        for (int x = 4; x + 10 < width; x += 10) glyph(x, y);
      }
      XSync(dpy, False);
      for (int i = 0; !stop_.load(); ++i) {
        const int cells = (width - 8) / 10;
        const int x = 4 + (i % cells) * 10;
        const int y = 4 + ((i / cells) * 22) % (height - 26);
        XSetForeground(dpy, gc, 0xf6f4eeUL);
        XFillRectangle(dpy, root, gc, x, y, 10, 18);
        XSetForeground(dpy, gc, 0x2f6fd0UL);
        glyph(x, y);
        XSync(dpy, False);
        std::this_thread::sleep_for(33ms);
      }
      XFreeGC(dpy, gc);
      XCloseDisplay(dpy);
    });
  }
  ~TypedPage() {
    stop_.store(true);
    thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The H.264 track at the sizes of today's screens, with a page of small
// detail on them: the encoder has its bitrate from the first frame, and
// the operator (aiortc, with room for a whole key frame of such a screen:
// tools/dev-backend/aiortc_video.py) gets the whole screen as it changes.
class VideoTrackSizes : public RemoteControlAttempt,
                        public ::testing::WithParamInterface<std::pair<int, int>> {
 protected:
  std::pair<int, int> screen_size() const override { return GetParam(); }
};

TEST_P(VideoTrackSizes, AChangingScreenArrivesWholeAtItsRate) {
  const auto [w, h] = GetParam();
  TypedPage page(server_->display_name(), w, h);
  Operator op("h264", "local");
  const auto port = port_of(op);
  ASSERT_NE(port, 0);
  auto run = start(config(port, {"video", "input"}));
  ASSERT_TRUE(op.wait([](const Lines& l) { return max_count(l, "frame") >= 10; }, 60000ms))
      << "no frames on the track";
  EXPECT_TRUE(capture_->has("wrtc video bitrate"));

  // Over 10 s once the first frames came: a stream at the screen's own
  // size (before, not 10 frames came in a minute). The rate itself against
  // the scene's 30 is the benchmark's (BM_TrackFrames1080p); a loaded
  // machine decoding 1920x1080 in Python may get a third of it here.
  const auto counted_from = std::chrono::steady_clock::now();
  const std::int64_t before = max_count(op.lines(), "frame");
  std::this_thread::sleep_for(10s);
  const Lines lines = op.lines();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - counted_from).count();
  const double rate = static_cast<double>(max_count(lines, "frame") - before) / seconds;
  EXPECT_GE(rate, 3.0) << "frames a second at " << w << "x" << h;
  std::optional<json::object> last;
  for (const auto& line : lines) {
    if (line.at("type").as_string() == "frame") last = line;
  }
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(last->at("width").as_int64(), w);
  EXPECT_EQ(last->at("height").as_int64(), h);

  op.send({{"type", "close_ws"}});
  ASSERT_EQ(run->outcome.wait_for(60s), std::future_status::ready);
}

INSTANTIATE_TEST_SUITE_P(Screens, VideoTrackSizes,
                         ::testing::Values(std::pair<int, int>{1280, 720},
                                           std::pair<int, int>{1920, 1080}),
                         [](const auto& info) {
                           return std::to_string(info.param.first) + "x" +
                                  std::to_string(info.param.second);
                         });

// The operator's side of an AV1 track session: our own native peer with the
// AV1 codec factories (frames decoded with dav1d), since aiortc has no AV1.
// The relaying operator carries the signals over the channel WebSocket.
class NativeAv1Operator {
 public:
  explicit NativeAv1Operator(Operator& op) : op_(op) {}
  ~NativeAv1Operator() {
    peer_.channels.clear();
    peer_.pc.reset();
    factory_.reset();
  }

  // Answers the agent's offer; true once the answer went out.
  bool answer(const std::string& offer) {
    auto factory = pelm_webrtc::Factory::create(2);
    if (!factory) return false;
    factory_.emplace(std::move(*factory));
    auto pc = pelm_webrtc::PeerConnection::create(factory_->raw(), {}, peer_.observer());
    if (!pc) return false;
    peer_.pc.emplace(std::move(*pc));
    std::promise<std::expected<void, std::string>> applied;
    peer_.pc->set_remote_description(
        pelm_webrtc::SdpType::Offer, offer,
        [&](std::expected<void, std::string> r) { applied.set_value(std::move(r)); });
    if (!applied.get_future().get()) return false;
    if (pelm_test_pc_watch_video(peer_.pc->raw()) != 0) return false;
    auto made = pelm_webrtc::testing::run(create_answer(*peer_.pc));
    if (!made) return false;
    if (!pelm_webrtc::testing::run(peer_.pc->set_local_description(made->type, made->sdp))) {
      return false;
    }
    signal({{"kind", "answer"},
            {"sdp", made->sdp},
            {"candidate", ""},
            {"sdp_mid", ""},
            {"sdp_mline_index", 0}});
    return true;
  }

  // Trades candidates both ways until `frames` pictures were decoded.
  pelm_test_video_report decode(std::int64_t frames, std::chrono::milliseconds limit) {
    pelm_test_video_report report{};
    pelm_webrtc::testing::pump_until(
        {&peer_},
        [&] {
          for (const auto& c : peer_.candidates) {
            signal({{"kind", "candidate"},
                    {"sdp", ""},
                    {"candidate", c.candidate},
                    {"sdp_mid", c.sdp_mid},
                    {"sdp_mline_index", c.sdp_mline_index}});
          }
          peer_.candidates.clear();
          const auto lines = op_.lines();
          std::size_t seen = 0;
          for (const auto& l : lines) {
            if (type_of(l) != "agent_candidate") continue;
            if (seen++ < agent_candidates_) continue;
            (void)peer_.pc->add_ice_candidate(
                std::string(l.at("candidate").as_string()),
                std::string(l.at("sdp_mid").as_string()),
                static_cast<std::int32_t>(l.at("sdp_mline_index").as_int64()));
          }
          agent_candidates_ = std::max(agent_candidates_, seen);
        },
        [&] {
          (void)pelm_test_pc_video_report(peer_.pc->raw(), &report);
          return report.frames >= frames;
        },
        limit);
    return report;
  }

 private:
  void signal(json::object payload) {
    json::object message{{"type", "signal"}, {"payload", std::move(payload)}};
    op_.send({{"type", "send_text"}, {"text", json::serialize(message)}});
  }

  static pelm_webrtc::Task<std::expected<pelm_webrtc::SessionDescription, std::string>>
  create_answer(pelm_webrtc::PeerConnection& pc) {
    auto slot = std::make_shared<pelm_webrtc::detail::OneShot<pelm_webrtc::SessionDescription>>();
    const pelm_sdp_callbacks table = pelm_webrtc::detail::offer_callbacks(slot);
    pelm_test_pc_create_answer(pc.raw(), &table);
    auto result = co_await slot->receive();
    if (!result) co_return std::unexpected(std::string("canceled"));
    co_return std::move(*result);
  }

  Operator& op_;
  std::optional<pelm_webrtc::Factory> factory_;
  pelm_webrtc::testing::Peer peer_;
  std::size_t agent_candidates_ = 0;
};

TEST_F(RemoteControlAttempt, Av1VideoTrackIsDecodedOnTheOperatorsSide) {
  Operator op("av1", "local", true);
  const auto port = port_of(op);
  ASSERT_NE(port, 0);
  auto run = start(config(port, {"video", "input"}));

  ASSERT_TRUE(op.wait([](const Lines& l) { return first(l, "offer").has_value(); })) << "no offer";
  const std::string offer(first(op.lines(), "offer")->at("sdp").as_string());
  EXPECT_NE(offer.find("AV1"), std::string::npos) << "the offer has no AV1 payload";
  EXPECT_EQ(offer.find("H264"), std::string::npos);
  NativeAv1Operator peer(op);
  ASSERT_TRUE(peer.answer(offer));
  const auto report = peer.decode(10, 60000ms);
  EXPECT_GE(report.frames, 10) << "AV1 pictures decoded on the operator's side";
  // The library may send a smaller picture than the screen while it ramps up.
  EXPECT_GT(report.width, 0);
  EXPECT_GT(report.height, 0);
  EXPECT_LE(report.width, 640);
  EXPECT_LE(report.height, 480);
  EXPECT_TRUE(capture_->has({"wrtc video track attached", R"(codec="av1")"}))
      << "no AV1 track on the agent's side";

  run->stop.raise();
  ASSERT_EQ(run->outcome.wait_for(60s), std::future_status::ready);
  auto outcome = run->outcome.get();
  EXPECT_TRUE(outcome.has_value()) << outcome.error();
}

TEST_F(RemoteControlAttempt, MalformedSignalEndsTheSessionWithItsReason) {
  Operator op("vdc", "local");
  const auto port = port_of(op);
  ASSERT_NE(port, 0);
  auto run = start(config(port, {"video"}));
  ASSERT_TRUE(op.wait([](const Lines& l) { return first(l, "signal").has_value(); })) << "no offer";
  op.send({{"type", "send_text"},
           {"text", R"({"type":"signal","payload":{"kind":"answer","sdp":"v=0"}})"}});
  ASSERT_EQ(run->outcome.wait_for(60s), std::future_status::ready);
  auto outcome = run->outcome.get();
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error().rfind("signal parse: ", 0), 0u) << outcome.error();
}

}  // namespace
