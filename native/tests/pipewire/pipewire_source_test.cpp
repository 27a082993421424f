// The PipeWire source as KWin's screen casts reach it, with a producer that
// stands in for KWin's node: headless KWin 5.27 negotiates its streams but
// sends no buffer, and its screenshot interface does not answer, so a node
// of our own (stand_in_producer.cpp) on the same PipeWire daemon (headless
// KWin's, with its WirePlumber) sends the scene the desktop tests show (dark
// grey, the red patch at 700,300) and then a white square over it. The
// source takes the node from its opener as it takes KWin's, and its frames
// are the producer's pictures, with what changed marked; the node's end is
// the source's loss. And mutter's own monitor streams on headless mutter,
// whose first picture of a still screen the source must get.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "linux-host/facilities/wayland/mutter_session.hpp"
#include "linux-host/test_doubles/desktop_client.hpp"
#include "linux-host/test_doubles/headless_kwin.hpp"
#include "linux-host/test_doubles/headless_mutter.hpp"
#include "linux-host/test_doubles/scratch_account.hpp"
#include "native/src/capture/pelm_capture.h"
#include "native/src/capture/pipewire_source.hpp"

namespace {

namespace wlt = linux_host::wayland::testing;
using namespace std::chrono_literals;

namespace lht = linux_host::testing;

constexpr int kWidth = 1280;
constexpr int kHeight = 720;

// The colour (B, G, R) of a frame's pixel.
std::vector<int> colour(const webrtc::DesktopFrame& f, int x, int y) {
  const std::uint8_t* p = f.GetFrameDataAtPos(webrtc::DesktopVector(x, y));
  return {p[0], p[1], p[2]};
}

TEST(PipeWireSource, AStandInForKWinsNodeGivesItsPicturesAndWhatChanged) {
  auto account = linux_host::testing::ScratchAccount::create_ordinary("pelmpw");
  ASSERT_TRUE(account.has_value()) << "KWin runs as an account of the test's own (root, useradd)";
  wlt::HeadlessKwin::Options options;
  options.as = account->ids();
  options.outputs = 1;
  std::string why;
  auto kwin = wlt::HeadlessKwin::start(options, &why);
  ASSERT_TRUE(kwin.has_value()) << "headless KWin did not come up: " << why;
  // The stand-in, as the desktop's account, on its PipeWire daemon (from a
  // copy the account can reach: the build may sit in a folder it cannot).
  const auto program = kwin->home() / "stand-in-producer";
  std::filesystem::copy_file(PELM_STAND_IN_PRODUCER, program);
  std::filesystem::permissions(program, std::filesystem::perms(0755));
  const auto said = kwin->home() / "stand-in.log";
  lht::Client producer({program.string()}, kwin->client_environment(), "", said, account->ids());
  std::uint32_t node = 0;
  lht::wait_for(
      [&] {
        std::istringstream lines(lht::read_file(said));
        for (std::string line; std::getline(lines, line);) {
          if (line.starts_with("node "))
            node = static_cast<std::uint32_t>(std::stoul(line.substr(5)));
        }
        return node != 0;
      },
      10s);
  ASSERT_NE(node, 0u) << "the stand-in made no node: " << lht::read_file(said);
  // This process reads KWin's PipeWire daemon.
  ::setenv("XDG_RUNTIME_DIR", kwin->runtime_dir().c_str(), 1);

  std::vector<std::string> logs;
  std::atomic<bool> gone{false};
  pelm_native::capture::PipeWireSource source(
      [&](const std::string& line) { logs.push_back(line); },
      [&](std::uint32_t display) -> std::expected<pelm_native::capture::PipeWireNode, std::string> {
        if (display != 1) return std::unexpected(std::string("no monitor"));
        return pelm_native::capture::PipeWireNode{node, "Virtual-0", nullptr,
                                                  [&] { return gone.load(); },
                                                  [] { return std::string("the stand-in ended"); }};
      });
  ASSERT_TRUE(source.start(1, &why)) << why;

  // The first picture: all of it new, the scene as drawn.
  auto frame_within = [&](std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (source.changed()) return source.take(true);
      std::this_thread::sleep_for(10ms);
    }
    return std::unique_ptr<webrtc::DesktopFrame>();
  };
  auto first = frame_within(10s);
  ASSERT_TRUE(first) << "no frame from the stand-in's node: " << lht::read_file(said);
  EXPECT_EQ(first->size().width(), kWidth);
  EXPECT_EQ(first->size().height(), kHeight);
  EXPECT_EQ(colour(*first, 860, 420), (std::vector<int>{0x24, 0x1b, 0xe0}));
  EXPECT_EQ(colour(*first, 100, 600), (std::vector<int>{0x33, 0x33, 0x33}));
  EXPECT_TRUE(first->updated_region().Equals(
      webrtc::DesktopRegion(webrtc::DesktopRect::MakeWH(kWidth, kHeight))));

  // The square comes: the frame shows it, and its change holds it, small.
  std::unique_ptr<webrtc::DesktopFrame> moved;
  for (int i = 0; i < 50 && !moved; ++i) {
    auto f = frame_within(1s);
    if (f && colour(*f, 120, 120) == std::vector<int>{0xff, 0xff, 0xff}) moved = std::move(f);
  }
  ASSERT_TRUE(moved) << "the square never showed";
  int area = 0;
  bool holds = false;
  for (webrtc::DesktopRegion::Iterator it(moved->updated_region()); !it.IsAtEnd(); it.Advance()) {
    const auto& r = it.rect();
    area += r.width() * r.height();
    holds = holds || r.ContainsRect(webrtc::DesktopRect::MakeXYWH(100, 100, 40, 40));
  }
  EXPECT_TRUE(holds);
  EXPECT_LT(area, kWidth * kHeight / 10);
  EXPECT_EQ(colour(*moved, 860, 420), (std::vector<int>{0x24, 0x1b, 0xe0}));

  // The node's holder going is the source's loss.
  EXPECT_FALSE(source.lost());
  gone = true;
  EXPECT_TRUE(source.lost());
  EXPECT_EQ(source.lost_reason(), "the stand-in ended");
}

}  // namespace

namespace {

// Headless mutter with two monitors, the second of 2560x1440 pixels at
// scale 2 and the primary one, whose agent this process is (the layers and
// PipeWire find the desktop in its environment).
std::optional<wlt::HeadlessMutter> two_monitor_mutter(std::string* why) {
  wlt::HeadlessMutter::Options options;
  options.monitors = {{1280, 720, 1.0, false}, {2560, 1440, 2.0, true}};
  auto mutter = wlt::HeadlessMutter::start(options, why);
  if (!mutter) return mutter;
  for (const auto& [k, v] : mutter->client_environment()) ::setenv(k.c_str(), v.c_str(), 1);
  ::unsetenv("DISPLAY");
  return mutter;
}

// Mutter 43's monitor streams, with the cursor as metadata as the product
// records them, on a still screen of two monitors: each stream, whether
// the first of the session's to stream, started while another streams, or
// started again after its consumer left, gives its first picture (mutter
// sends a stream that begins streaming a cursor-only buffer and often
// drops the picture after it; the source connects such a stream anew).
TEST(PipeWireSource, EachMonitorStreamOfMutterGivesAFirstPictureOfAStillScreen) {
  std::string why;
  auto mutter = two_monitor_mutter(&why);
  ASSERT_TRUE(mutter.has_value()) << "headless mutter did not come up: " << why;
  std::mutex logs_mutex;
  std::vector<std::string> logs;
  auto log = [&](const std::string& line) {
    std::lock_guard lock(logs_mutex);
    logs.push_back(line);
  };
  auto session = linux_host::wayland::MutterSession::acquire_on(mutter->bus_address(), log);
  ASSERT_TRUE(session.has_value()) << session.error();
  std::shared_ptr<linux_host::wayland::MutterSession> held = *session;
  auto opener =
      [&](std::uint32_t display) -> std::expected<pelm_native::capture::PipeWireNode, std::string> {
    const auto streams = held->streams();
    if (display < 1 || display > streams.size()) return std::unexpected(std::string("no monitor"));
    const auto& m = streams[display - 1];
    return pelm_native::capture::PipeWireNode{m.node_id,
                                              m.connector,
                                              held,
                                              [held] { return held->lost(); },
                                              [held] { return held->lost_reason(); },
                                              true};
  };
  auto picture_within = [&](pelm_native::capture::PipeWireSource& source,
                            std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (source.changed()) return source.take(true);
      std::this_thread::sleep_for(10ms);
    }
    return std::unique_ptr<webrtc::DesktopFrame>();
  };
  // Within the source's last new connection (about 14 s after the start).
  constexpr auto kLimit = 20s;
  for (int round = 0; round < 3; ++round) {
    pelm_native::capture::PipeWireSource main(log, opener);
    ASSERT_TRUE(main.start(2, &why)) << why;
    auto first = picture_within(main, kLimit);
    ASSERT_TRUE(first) << "round " << round << ": no picture of the main monitor";
    EXPECT_EQ(first->size().width(), 2560);
    EXPECT_EQ(first->size().height(), 1440);
    pelm_native::capture::PipeWireSource other(log, opener);
    ASSERT_TRUE(other.start(1, &why)) << why;
    auto second = picture_within(other, kLimit);
    ASSERT_TRUE(second) << "round " << round
                        << ": no picture of the other monitor while the main one streams";
    EXPECT_EQ(second->size().width(), 1280);
    EXPECT_EQ(second->size().height(), 720);
    EXPECT_FALSE(main.lost()) << main.lost_reason();
    EXPECT_FALSE(other.lost()) << other.lost_reason();
  }
  std::lock_guard lock(logs_mutex);
  int reconnects = 0;
  for (const auto& l : logs) reconnects += l.find("connected anew") != std::string::npos;
  std::cout << reconnects << " new connection(s) for 6 first pictures\n";
}

// The WebRTC track's capturer on the same desktop, as the agent makes it:
// it opens mutter's session first and starts the main monitor's stream
// alone (the second, primary one), as the custom video does, and its
// frames are that monitor's.
TEST(PipeWireSource, TheTrackCapturerStartsOnlyTheMainMonitorOfMutter) {
  std::string why;
  auto mutter = two_monitor_mutter(&why);
  ASSERT_TRUE(mutter.has_value()) << "headless mutter did not come up: " << why;
  struct Seen {
    std::mutex mu;
    std::vector<std::string> logs;
    int frames = 0;
    int width = 0;
  } seen;
  pelm_capture_callbacks table{};
  table.user_data = &seen;
  table.on_log = [](void* ud, const char* line) {
    auto* s = static_cast<Seen*>(ud);
    std::lock_guard lock(s->mu);
    s->logs.emplace_back(line);
  };
  table.on_frame = [](void* ud, pelm_capture_frame* f) {
    auto* s = static_cast<Seen*>(ud);
    {
      std::lock_guard lock(s->mu);
      ++s->frames;
      s->width = pelm_capture_frame_width(f);
    }
    pelm_capture_frame_release(f);
  };
  char* error = nullptr;
  pelm_desktop_capturer* capturer = pelm_desktop_capturer_create(&table, &error);
  ASSERT_NE(capturer, nullptr) << (error != nullptr ? error : "");
  EXPECT_EQ(pelm_desktop_capturer_display_id(capturer), 2);
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < until) {
    pelm_desktop_capturer_capture_frame(capturer);
    {
      std::lock_guard lock(seen.mu);
      if (seen.frames > 0) break;
    }
    std::this_thread::sleep_for(30ms);
  }
  pelm_desktop_capturer_release(capturer);
  std::lock_guard lock(seen.mu);
  std::vector<std::string> started;
  for (const auto& l : seen.logs) {
    if (l.find("pipewire stream of ") != std::string::npos &&
        l.find(" started") != std::string::npos)
      started.push_back(l);
  }
  ASSERT_EQ(started.size(), 1u) << "streams started: " << started.size();
  EXPECT_NE(started.front().find("Meta-1"), std::string::npos) << started.front();
  EXPECT_GE(seen.frames, 1);
  EXPECT_EQ(seen.width, 2560);
}

}  // namespace
