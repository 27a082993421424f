// The custom-video stream end to end: a private X server captured by the
// native capture thread, BGRA to I420, AV1, A1DC, the pacer and "pelm-video"
// to an operator-side peer in this process, which reassembles the frames and
// decodes them with dav1d; the control messages on "pelm-control"; the
// selected source; the peer's SCTP limit on message sizes.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "linux-host/desktop/permissions.hpp"
#include "linux-host/facilities/logind/power_assertions.hpp"
#include "linux-host/facilities/x11/displays.hpp"
#include "linux-host/session/chooser.hpp"
#include "linux-host/test_doubles/fixture_permissions.hpp"
#include "linux-host/test_doubles/fixture_power.hpp"
#include "linux-host/test_doubles/xvfb.hpp"
#include "pelm-agent/src/video_stream/video_stream.hpp"
#include "pelm-agent/tests/media/loopback.hpp"
#include "pelm-base/tests/support/skip_or_fail.hpp"
#include "pelm-core/src/arc/arc.hpp"
#include "pelm-core/tests/support/a1dc_receiver.hpp"
#include "pelm-media/tests/support/av1_decoder.hpp"
#include "pelm-media/tests/support/screen_frames.hpp"
// Xlib last: its macros clash with other headers.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {

using namespace std::chrono_literals;
using linux_host::display::testing::DisplayEnv;
using linux_host::display::testing::XvfbServer;
using pelm_agent::video_stream::VdcVideoStream;
namespace arc = pelm_core::arc;
namespace perms = linux_host::session_facts;

// What arrived at the operator's side.
struct Received {
  std::map<std::uint32_t, std::vector<std::vector<std::uint8_t>>> video;  // by frame counter
  std::vector<arc::ArcMessage> control;
  std::size_t largest_video_message = 0;

  void take(pelm_test::media::Peer& op) {
    for (auto& m : op.messages) {
      if (m.label == "pelm-video") {
        largest_video_message = std::max(largest_video_message, m.bytes.size());
        auto h = pelm_test::a1dc::parse_header(m.bytes, nullptr);
        ASSERT_TRUE(h.has_value());
        video[h->frame_counter].push_back(std::move(m.bytes));
      } else if (m.label == "pelm-control") {
        auto decoded = arc::ArcMessage::decode(m.bytes);
        ASSERT_TRUE(decoded.has_value()) << decoded.error().to_string();
        control.push_back(std::move(*decoded));
      }
    }
    op.messages.clear();
  }

  // Complete frames, in order.
  std::vector<std::vector<std::vector<std::uint8_t>>> complete() const {
    std::vector<std::vector<std::vector<std::uint8_t>>> out;
    for (const auto& [counter, messages] : video) {
      auto h = pelm_test::a1dc::parse_header(messages.front(), nullptr);
      if (h && messages.size() == h->count) out.push_back(messages);
    }
    return out;
  }

  template <class T>
  std::vector<T> of() const {
    std::vector<T> out;
    for (const auto& m : control) {
      if (const auto* v = std::get_if<T>(&m.payload)) out.push_back(*v);
    }
    return out;
  }
};

class VideoStreamOnXvfb : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    server_ = XvfbServer::start(640, 480, &why);
    if (!server_) PELM_SKIP_OR_FAIL_UNDER_CI() << "no X server for the test: " << why;
    env_.emplace(server_->display_name());
    displays_ = std::make_shared<linux_host::display::X11Displays>(server_->display_name());
    linux_host::session::replace_for_tests([&](auto& f) {
      f.displays = displays_;
      f.power = std::make_shared<linux_host::power::FixturePower>();
    });
    permissions_ = std::make_shared<perms::FixturePermissions>(perms::FixturePermissions::Values{});
    linux_host::session::replace_for_tests([&](auto& f) { f.permissions = permissions_; });
  }
  void TearDown() override {
    linux_host::session::replace_for_tests([&](auto& f) {
      f.displays = nullptr;
      f.power = nullptr;
      f.permissions = nullptr;
    });
    displays_.reset();
    env_.reset();
    server_.reset();
  }

  std::unique_ptr<VdcVideoStream> start(pelm_test::media::LoopbackPeers& peers,
                                        pelm_base::async::UnboundedSender<std::string> failures) {
    return VdcVideoStream::start(peers.agent.channels["pelm-video"],
                                 peers.agent.channels["pelm-control"], {}, "attempt-0123456789",
                                 std::move(failures), peers.agent.pc->sctp_max_message_size());
  }

  // Covers the root window with noise, which makes large key frames.
  void paint_noise() {
    Display* dpy = XOpenDisplay(server_->display_name().c_str());
    ASSERT_NE(dpy, nullptr);
    const int screen = DefaultScreen(dpy);
    const int w = 640, h = 480;
    char* data = static_cast<char*>(std::malloc(static_cast<std::size_t>(w) * h * 4));
    std::mt19937 rng(42);
    for (int i = 0; i < w * h * 4; ++i) data[i] = static_cast<char>(rng());
    XImage* img = XCreateImage(dpy, DefaultVisual(dpy, screen), DefaultDepth(dpy, screen), ZPixmap,
                               0, data, w, h, 32, 0);
    XPutImage(dpy, DefaultRootWindow(dpy), DefaultGC(dpy, screen), img, 0, 0, 0, 0, w, h);
    XSync(dpy, False);
    XDestroyImage(img);
    XCloseDisplay(dpy);
  }

  // Fills rectangles of the root window, each in its colour (0xRRGGBB).
  struct Fill {
    int x, y, w, h;
    unsigned long rgb;
  };
  void fill(const std::vector<Fill>& fills) {
    Display* dpy = XOpenDisplay(server_->display_name().c_str());
    ASSERT_NE(dpy, nullptr);
    GC gc = XCreateGC(dpy, DefaultRootWindow(dpy), 0, nullptr);
    for (const Fill& f : fills) {
      XSetForeground(dpy, gc, f.rgb);
      XFillRectangle(dpy, DefaultRootWindow(dpy), gc, f.x, f.y, static_cast<unsigned>(f.w),
                     static_cast<unsigned>(f.h));
    }
    XSync(dpy, False);
    XFreeGC(dpy, gc);
    XCloseDisplay(dpy);
  }

  // The screen as the X server has it, in I420.
  pelm_test::media::I420Frame screen_i420() {
    pelm_test::media::I420Frame f;
    Display* dpy = XOpenDisplay(server_->display_name().c_str());
    EXPECT_NE(dpy, nullptr);
    if (dpy == nullptr) return f;
    XImage* img = XGetImage(dpy, DefaultRootWindow(dpy), 0, 0, 640, 480, AllPlanes, ZPixmap);
    EXPECT_NE(img, nullptr);
    if (img != nullptr) {
      f.width = 640;
      f.height = 480;
      f.y.resize(640 * 480);
      f.u.resize(320 * 240);
      f.v.resize(320 * 240);
      EXPECT_EQ(
          pelm_bgra_to_i420(reinterpret_cast<const std::uint8_t*>(img->data), img->bytes_per_line,
                            f.y.data(), 640, f.u.data(), 320, f.v.data(), 320, 640, 480),
          0);
      XDestroyImage(img);
    }
    XCloseDisplay(dpy);
    return f;
  }

  std::optional<XvfbServer> server_;
  std::optional<DisplayEnv> env_;
  std::shared_ptr<linux_host::display::X11Displays> displays_;
  std::shared_ptr<perms::FixturePermissions> permissions_;
};

TEST_F(VideoStreamOnXvfb, TheScreenArrivesAsDecodableAv1WithItsControlMessages) {
  ASSERT_TRUE(server_->run({"xsetroot", "-solid", "#ff0000"}));
  pelm_test::media::LoopbackPeers peers;
  ASSERT_TRUE(peers.connect({pelm_test::media::kControl, pelm_test::media::kVideo}));
  auto [failures_tx, failures_rx] = pelm_base::async::unbounded_channel<std::string>();
  auto stream = start(peers, failures_tx);
  ASSERT_TRUE(stream->capture());

  Received got;
  ASSERT_TRUE(peers.pump(
      [&] {
        got.take(peers.op);
        return got.complete().size() >= 5 && !got.of<arc::ScreenSources>().empty() &&
               !got.of<arc::DebugStats>().empty();
      },
      60s))
      << "frames: " << got.complete().size();

  // The first frame is a key frame, announced by VideoInfo first.
  const auto infos = got.of<arc::VideoInfo>();
  ASSERT_EQ(infos.size(), 1u) << "announced once while the size stays";
  EXPECT_EQ(infos[0], (arc::VideoInfo{640, 480}));
  EXPECT_TRUE(std::holds_alternative<arc::VideoInfo>(got.control.front().payload) ||
              std::holds_alternative<arc::CursorImage>(got.control.front().payload) ||
              std::holds_alternative<arc::ScreenSources>(got.control.front().payload));

  pelm_test::media::Av1Decoder decoder;
  pelm_test::a1dc::FrameAssembler assembler;
  int decoded = 0;
  bool first = true;
  for (const auto& messages : got.complete()) {
    std::string why;
    auto unit = assembler.assemble(messages, &why);
    ASSERT_TRUE(unit) << why;
    if (first) {
      EXPECT_TRUE(assembler.header.flags & 1) << "the first frame is a key frame";
      EXPECT_EQ(assembler.header.width, 640u);
      first = false;
    }
    auto pictures = decoder.decode(*unit);
    ASSERT_TRUE(pictures) << pictures.error();
    for (const auto& p : *pictures) {
      EXPECT_EQ(p.width, 640u);
      EXPECT_EQ(p.height, 480u);
      EXPECT_NEAR(p.y[320 * 2 + 640 * 240], 82, 4) << "red, as BT.601 luma";
      EXPECT_NEAR(p.v[160 + 320 * 120], 240, 6);
      ++decoded;
    }
  }
  EXPECT_GE(decoded, 5);

  const auto sources = got.of<arc::ScreenSources>();
  ASSERT_EQ(sources.front().sources.size(), 1u);
  EXPECT_EQ(sources.front().sources[0].width, 640);
  EXPECT_EQ(sources.front().sources[0].title, "screen");
  const auto stats = got.of<arc::DebugStats>();
  EXPECT_GE(stats.front().target_bps, 2'000'000u) << "from the start target, growing";
  EXPECT_LE(stats.front().target_bps, 12'000'000u);
  EXPECT_EQ(stats.front().frame_width, 640u);
  EXPECT_EQ(stats.front().text, "screen") << "the selected source's name";
  EXPECT_FALSE(got.of<arc::CursorImage>().empty()) << "the cursor shape is sent";
  const auto rect = stream->shared()->display_rect.load();
  EXPECT_EQ(rect, (pelm_agent::video_stream::DisplayRect{0, 0, 640, 480}));
  EXPECT_FALSE(failures_rx.try_recv().has_value());
  stream.reset();
}

TEST_F(VideoStreamOnXvfb, ASelectedSourcePlacesInputAndIsAnnouncedAgain) {
  ASSERT_TRUE(server_->run({"xrandr", "--setmonitor", "left", "320/80x480/120+0+0", "none"}));
  ASSERT_TRUE(server_->run({"xrandr", "--setmonitor", "right", "320/80x480/120+320+0", "none"}));
  pelm_test::media::LoopbackPeers peers;
  ASSERT_TRUE(peers.connect({pelm_test::media::kControl, pelm_test::media::kVideo}));
  auto [failures_tx, failures_rx] = pelm_base::async::unbounded_channel<std::string>();
  auto stream = start(peers, failures_tx);
  Received got;
  ASSERT_TRUE(peers.pump([&] {
    got.take(peers.op);
    return !got.of<arc::ScreenSources>().empty() && !got.of<arc::VideoInfo>().empty();
  }));
  std::int64_t right = 0;
  const auto lists = got.of<arc::ScreenSources>();
  for (const auto& s : lists.front().sources) {
    if (s.title == "right") right = static_cast<std::int64_t>(s.id);
  }
  ASSERT_NE(right, 0);
  EXPECT_EQ(got.of<arc::VideoInfo>().front(), (arc::VideoInfo{320, 480})) << "the left monitor";

  // What the session does on a selection.
  stream->request_key_frame();
  stream->announce_size_again();
  stream->pacer()->clear();
  stream->capture()->select_source_id(right);
  ASSERT_TRUE(peers.pump([&] {
    got.take(peers.op);
    return got.of<arc::VideoInfo>().size() >= 2 && stream->shared()->display_rect.load().x == 320;
  }));
  EXPECT_EQ(stream->shared()->display_rect.load(),
            (pelm_agent::video_stream::DisplayRect{320, 0, 320, 480}));
  EXPECT_EQ(stream->shared()->selected_display.load(), static_cast<std::uint64_t>(right));
  {
    pelm_base::MutexLock lock(stream->shared()->selected_name_mutex);
    EXPECT_EQ(stream->shared()->selected_name, "right");
  }
  EXPECT_EQ(got.of<arc::VideoInfo>()[1], (arc::VideoInfo{320, 480}))
      << "sent again although the size did not change";
}

// The peer accepts smaller messages than the fixed 131072 bytes: the stream
// cuts its frames to the peer's limit, and large key frames still arrive.
TEST_F(VideoStreamOnXvfb, MessagesFitThePeersSctpLimit) {
  paint_noise();
  pelm_test::media::LoopbackPeers peers;
  ASSERT_TRUE(peers.connect({pelm_test::media::kControl, pelm_test::media::kVideo}, 16384));
  ASSERT_EQ(peers.agent.pc->sctp_max_message_size(), 16384.0);
  auto [failures_tx, failures_rx] = pelm_base::async::unbounded_channel<std::string>();
  auto stream = start(peers, failures_tx);
  EXPECT_EQ(stream->message_limit(), 16384u);
  Received got;
  ASSERT_TRUE(peers.pump(
      [&] {
        got.take(peers.op);
        return got.complete().size() >= 2;
      },
      60s));
  EXPECT_LE(got.largest_video_message, 16384u);
  const auto frames = got.complete();
  EXPECT_GT(frames.front().size(), 1u) << "the noisy key frame needs several messages";
  pelm_test::media::Av1Decoder decoder;
  pelm_test::a1dc::FrameAssembler assembler;
  for (const auto& messages : frames) {
    auto unit = assembler.assemble(messages, nullptr);
    ASSERT_TRUE(unit);
    ASSERT_TRUE(decoder.decode(*unit));
  }
  EXPECT_EQ(peers.agent.channels["pelm-video"].state(), 1) << "the channel stays open";
  EXPECT_EQ(pelm_agent::video_stream::a1dc_message_limit(-1), 131072u);
  EXPECT_EQ(pelm_agent::video_stream::a1dc_message_limit(262144), 131072u);
  EXPECT_EQ(pelm_agent::video_stream::a1dc_message_limit(65536), 65536u);
}

TEST_F(VideoStreamOnXvfb, WithoutScreenRecordingTheStreamRunsWithoutCapture) {
  permissions_->set({.screen_recording = false});
  pelm_test::media::LoopbackPeers peers;
  ASSERT_TRUE(peers.connect({pelm_test::media::kControl, pelm_test::media::kVideo}));
  auto [failures_tx, failures_rx] = pelm_base::async::unbounded_channel<std::string>();
  auto stream = start(peers, failures_tx);
  EXPECT_FALSE(stream->capture());
  auto failure = failures_rx.try_recv();
  ASSERT_TRUE(failure.has_value());
  EXPECT_EQ(*failure, "screen_capture_permission_denied");
  stream->control_channel_opened();  // nothing to refresh
  stream.reset();
}

TEST_F(VideoStreamOnXvfb, FramesAreNotSentWhileTheVideoChannelIsMarkedClosed) {
  pelm_test::media::LoopbackPeers peers;
  ASSERT_TRUE(peers.connect({pelm_test::media::kControl, pelm_test::media::kVideo}));
  auto [failures_tx, failures_rx] = pelm_base::async::unbounded_channel<std::string>();
  auto stream = start(peers, failures_tx);
  stream->set_video_open(false);
  Received got;
  peers.pump(
      [&] {
        got.take(peers.op);
        return false;
      },
      1500ms);
  std::size_t before = 0;
  for (const auto& [counter, messages] : got.video) before += messages.size();
  EXPECT_LE(before, 40u) << "at most a frame already with the encoder";
  stream->set_video_open(true);
  ASSERT_TRUE(peers.pump([&] {
    got.take(peers.op);
    return got.complete().size() >= 2;
  }));
}

// Frames come when the screen changes: a key frame asked for while nothing
// moves still arrives at once, and decodes alone.
TEST_F(VideoStreamOnXvfb, AKeyFrameAskedForOnAnUnchangedScreenArrives) {
  ASSERT_TRUE(server_->run({"xsetroot", "-solid", "#00ff00"}));
  pelm_test::media::LoopbackPeers peers;
  ASSERT_TRUE(peers.connect({pelm_test::media::kControl, pelm_test::media::kVideo}));
  auto [failures_tx, failures_rx] = pelm_base::async::unbounded_channel<std::string>();
  auto stream = start(peers, failures_tx);
  Received got;
  auto key_frames = [&] {
    std::vector<std::vector<std::vector<std::uint8_t>>> keys;
    for (const auto& messages : got.complete()) {
      auto h = pelm_test::a1dc::parse_header(messages.front(), nullptr);
      if (h && (h->flags & 1) != 0) keys.push_back(messages);
    }
    return keys;
  };
  ASSERT_TRUE(peers.pump(
      [&] {
        got.take(peers.op);
        return got.complete().size() >= 2;
      },
      30s));
  ASSERT_EQ(key_frames().size(), 1u) << "only the first frame is a key frame";
  // The refresh of an unchanged screen is 3 s away: the key frame comes
  // well before it.
  stream->request_key_frame();
  ASSERT_TRUE(peers.pump(
      [&] {
        got.take(peers.op);
        return key_frames().size() >= 2;
      },
      2s))
      << "frames: " << got.complete().size();
  pelm_test::media::Av1Decoder fresh;
  pelm_test::a1dc::FrameAssembler assembler;
  std::string why;
  auto unit = assembler.assemble(key_frames().back(), &why);
  ASSERT_TRUE(unit) << why;
  auto pictures = fresh.decode(*unit);
  ASSERT_TRUE(pictures) << pictures.error();
  ASSERT_FALSE(pictures->empty());
  EXPECT_NEAR(pictures->front().y[320 + 640 * 240], 145, 4) << "green, as BT.601 luma";
  EXPECT_FALSE(failures_rx.try_recv().has_value());
  stream.reset();
}

// The encoder thread keeps the last picture and converts only what changed:
// the changes of frames it never got must come with the next one it gets.
TEST(FrameChannel, ChangesOfFramesNotTakenGoWithTheNextFrameTaken) {
  using pelm_agent::video_stream::FrameChannel;
  using pelm_media::encode::BlockMap;
  auto channel = std::make_shared<FrameChannel>();
  std::optional<FrameChannel::Sender> sender(channel);
  auto marked = [](std::initializer_list<std::pair<int, int>> points) {
    BlockMap m(64, 64);
    for (auto [x, y] : points) m.mark(x, y, 1, 1);
    return m;
  };
  // Nobody waits: the frame is not taken.
  EXPECT_EQ(sender->try_send({nullptr, 1, marked({{0, 0}})}), FrameChannel::SendResult::Busy);
  sender->missed(marked({{40, 40}}));  // a frame that was not even offered

  auto receive = [&] {
    std::optional<FrameChannel::Item> got;
    std::thread receiver([&] { got = channel->recv(); });
    for (std::uint64_t us = 2;; ++us) {
      const auto r = sender->try_send({nullptr, us, marked({{20, 0}})});
      if (r == FrameChannel::SendResult::Sent) break;
      std::this_thread::sleep_for(1ms);
    }
    receiver.join();
    return got;
  };
  auto first = receive();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->changed.count(), 3u);
  EXPECT_TRUE(first->changed.marked(0, 0));
  EXPECT_TRUE(first->changed.marked(1, 0));
  EXPECT_TRUE(first->changed.marked(2, 2));
  // What went with a frame is not sent again.
  auto second = receive();
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->changed.count(), 1u);
  EXPECT_TRUE(second->changed.marked(1, 0));
  sender.reset();
  EXPECT_FALSE(channel->recv().has_value()) << "no frame once every sender is gone";
}

// Only the changed part of each frame is converted and coded: after changes
// in places, one at a time and several between two frames, the operator's
// decoded picture is the screen, the unchanged parts and every change.
TEST_F(VideoStreamOnXvfb, ChangesInPlacesArriveAndTheDecodedPictureIsTheScreen) {
  ASSERT_TRUE(server_->run({"xsetroot", "-solid", "#3060a0"}));
  fill({{0, 0, 320, 240, 0xe0e0e0}, {320, 240, 320, 240, 0x202020}, {100, 300, 120, 90, 0xc04020}});
  pelm_test::media::LoopbackPeers peers;
  ASSERT_TRUE(peers.connect({pelm_test::media::kControl, pelm_test::media::kVideo}));
  auto [failures_tx, failures_rx] = pelm_base::async::unbounded_channel<std::string>();
  auto stream = start(peers, failures_tx);
  Received got;
  ASSERT_TRUE(peers.pump(
      [&] {
        got.take(peers.op);
        return !got.complete().empty();
      },
      30s));

  const std::vector<unsigned long> colours = {0xff0000, 0x00ff00, 0x0000ff, 0xffff00,
                                              0x00ffff, 0xff00ff, 0x808080, 0xffffff};
  std::vector<Fill> drawn;
  for (int i = 0; i < 8; ++i) {
    std::vector<Fill> now = {{17 + 75 * i, 33 + 61 * (i % 4), 37, 23, colours[i]}};
    // Every other step two changes far apart, in one go.
    if (i % 2 == 1) now.push_back({600 - 70 * i, 450 - 50 * (i % 3), 21, 19, colours[7 - i]});
    fill(now);
    drawn.insert(drawn.end(), now.begin(), now.end());
    const std::size_t before = got.complete().size();
    ASSERT_TRUE(peers.pump(
        [&] {
          got.take(peers.op);
          return got.complete().size() > before;
        },
        10s))
        << "no frame after change " << i;
  }
  // The refresh of the unchanged screen (3 s on) refines what the last
  // frames coded coarsely; any frame still on its way arrives.
  peers.pump(
      [&] {
        got.take(peers.op);
        return false;
      },
      3600ms);

  pelm_test::media::Av1Decoder decoder;
  pelm_test::a1dc::FrameAssembler assembler;
  std::optional<pelm_test::media::I420Frame> last;
  for (const auto& messages : got.complete()) {
    std::string why;
    auto unit = assembler.assemble(messages, &why);
    ASSERT_TRUE(unit) << why;
    auto pictures = decoder.decode(*unit);
    ASSERT_TRUE(pictures) << pictures.error();
    if (!pictures->empty()) last = pictures->back();
  }
  ASSERT_TRUE(last.has_value());
  const pelm_test::media::I420Frame screen = screen_i420();
  ASSERT_EQ(last->width, screen.width);
  using pelm_test::media::plane_psnr;
  EXPECT_GE(plane_psnr(last->y.data(), 640, screen.y.data(), 640, 640, 480), 32.0);
  EXPECT_GE(plane_psnr(last->u.data(), 320, screen.u.data(), 320, 320, 240), 32.0);
  EXPECT_GE(plane_psnr(last->v.data(), 320, screen.v.data(), 320, 320, 240), 32.0);
  for (const Fill& f : drawn) {
    // The middle of each rectangle, away from its coded edges: close to the
    // screen (a change left out would be off by its contrast with what was
    // there, 60 and more here).
    const std::size_t at = std::size_t(f.y + f.h / 2) * 640 + std::size_t(f.x + f.w / 2);
    EXPECT_NEAR(last->y[at], screen.y[at], 10) << "rectangle at " << f.x << "," << f.y;
    const std::size_t c = std::size_t(f.y + f.h / 2) / 2 * 320 + std::size_t(f.x + f.w / 2) / 2;
    EXPECT_NEAR(last->u[c], screen.u[c], 14) << "rectangle at " << f.x << "," << f.y;
    EXPECT_NEAR(last->v[c], screen.v[c], 14) << "rectangle at " << f.x << "," << f.y;
  }
  EXPECT_FALSE(failures_rx.try_recv().has_value());
  stream.reset();
}

}  // namespace
