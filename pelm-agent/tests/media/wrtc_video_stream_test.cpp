// The WebRTC-track stream's capture thread: frames pushed into a native video
// source at a bounded rate, the published rectangle, and its three failure
// reasons.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <memory>
#include <optional>
#include <thread>

#include "linux-host/desktop/permissions.hpp"
#include "linux-host/facilities/logind/power_assertions.hpp"
#include "linux-host/facilities/x11/displays.hpp"
#include "linux-host/session/chooser.hpp"
#include "linux-host/test_doubles/fixture_permissions.hpp"
#include "linux-host/test_doubles/fixture_power.hpp"
#include "linux-host/test_doubles/xvfb.hpp"
#include "native/src/webrtc/pelm_webrtc.h"
#include "pelm-agent/src/wrtc_video_stream/wrtc_video_stream.hpp"
#include "pelm-base/tests/support/skip_or_fail.hpp"

namespace {

using namespace std::chrono_literals;
using linux_host::display::testing::DisplayEnv;
using linux_host::display::testing::XvfbServer;
using pelm_agent::wrtc_video_stream::WrtcVideoStream;
namespace perms = linux_host::session_facts;

std::optional<std::string> wait_failure(pelm_base::async::Receiver<std::string>& rx,
                                        std::chrono::milliseconds limit = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    auto r = rx.try_recv();
    if (r) return *r;
    std::this_thread::sleep_for(10ms);
  }
  return std::nullopt;
}

class WrtcStream : public ::testing::Test {
 protected:
  void SetUp() override {
    // As in the product's process: a write to the X server that went away
    // is an error to handle, not a signal that ends the process.
    ::signal(SIGPIPE, SIG_IGN);
    power_ = std::make_shared<linux_host::power::FixturePower>();
    linux_host::session::replace_for_tests([&](auto& f) { f.power = power_; });
    permissions_ = std::make_shared<perms::FixturePermissions>(perms::FixturePermissions::Values{});
    linux_host::session::replace_for_tests([&](auto& f) { f.permissions = permissions_; });
  }
  void TearDown() override {
    linux_host::session::replace_for_tests([&](auto& f) {
      f.displays = nullptr;
      f.power = nullptr;
      f.permissions = nullptr;
    });
  }
  std::shared_ptr<linux_host::power::FixturePower> power_;
  std::shared_ptr<perms::FixturePermissions> permissions_;
};

TEST_F(WrtcStream, FramesArePushedAtAtMostTheCaptureRate) {
  std::string why;
  auto server = XvfbServer::start(640, 480, &why);
  if (!server) PELM_SKIP_OR_FAIL_UNDER_CI() << "no X server for the test: " << why;
  DisplayEnv env(server->display_name());
  auto displays = std::make_shared<linux_host::display::X11Displays>(server->display_name());
  linux_host::session::replace_for_tests([&](auto& f) { f.displays = displays; });
  auto [tx, rx] = pelm_base::async::unbounded_channel<std::string>();
  auto stream = WrtcVideoStream::start(pelm_video_source_create(), "attempt-wrtc-0001", tx);
  const auto& shared = stream->shared();
  for (int i = 0; i < 1000 && shared->frames_pushed.load() < 3; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_GE(shared->frames_pushed.load(), 3u);
  EXPECT_EQ(shared->display_id.load(), static_cast<std::int64_t>(displays->main_display()));
  EXPECT_EQ(shared->display_rect.load(), (pelm_platform::input::mac::DisplayRect{0, 0, 640, 480}));
  EXPECT_EQ(power_->held(), 1u) << "the display stays awake while capturing";
  // Paced: never more than 120 requests a second, however fast capture is.
  const auto t0 = std::chrono::steady_clock::now();
  const std::uint64_t n0 = shared->frames_pushed.load();
  std::this_thread::sleep_for(1s);
  const std::uint64_t n1 = shared->frames_pushed.load();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_LE(static_cast<double>(n1 - n0), seconds * 120.0 + 3.0);
  stream.reset();
  EXPECT_EQ(power_->held(), 0u) << "released before the thread ends";
  EXPECT_FALSE(rx.try_recv().has_value());
}

TEST_F(WrtcStream, WithoutScreenRecordingNoCapturerIsMade) {
  permissions_->set({.screen_recording = false});
  auto [tx, rx] = pelm_base::async::unbounded_channel<std::string>();
  auto stream = WrtcVideoStream::start(pelm_video_source_create(), "attempt-wrtc-0002", tx);
  EXPECT_EQ(wait_failure(rx), "screen_capture_permission_denied");
  EXPECT_TRUE(power_->calls().empty()) << "no display guard either";
}

TEST_F(WrtcStream, WithoutAnXServerTheCapturerIsUnavailable) {
  DisplayEnv env(":65000");
  auto [tx, rx] = pelm_base::async::unbounded_channel<std::string>();
  auto stream = WrtcVideoStream::start(pelm_video_source_create(), "attempt-wrtc-0003", tx);
  EXPECT_EQ(wait_failure(rx), "screen_capturer_unavailable");
  stream.reset();
  EXPECT_EQ(power_->held(), 0u);
}

TEST_F(WrtcStream, ALostServerIsAPermanentError) {
  std::string why;
  auto server = XvfbServer::start(320, 240, &why);
  if (!server) PELM_SKIP_OR_FAIL_UNDER_CI() << "no X server for the test: " << why;
  DisplayEnv env(server->display_name());
  linux_host::session::replace_for_tests([&](auto& f) {
    f.displays = std::make_shared<linux_host::display::X11Displays>(server->display_name());
  });
  auto [tx, rx] = pelm_base::async::unbounded_channel<std::string>();
  auto stream = WrtcVideoStream::start(pelm_video_source_create(), "attempt-wrtc-0004", tx);
  for (int i = 0; i < 1000 && stream->shared()->frames_pushed.load() < 1; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  server.reset();
  EXPECT_EQ(wait_failure(rx), "screen_capture_permanent_error");
}

}  // namespace
