// The clipboard channels over fake channel ports: message limits from the
// SCTP size, refused messages, failures, events after stop, and the release
// of both channels.
#include <gtest/gtest.h>

#include <limits>

#include "pelm-agent/src/clipboard/channels/channels.hpp"
#include "pelm-agent/src/clipboard/sidecar/sidecar.hpp"
#include "pelm-agent/tests/clipboard/fileclip_support.hpp"

namespace pelm_agent::clipboard {
namespace {

using namespace testing;
using channels::Channel;
using channels::ChannelFailed;
using channels::ClipboardChannels;
using channels::ClipboardEvent;

class FakePort : public channels::ChannelPort {
 public:
  std::int32_t state() const override { return state_; }
  bool send(std::span<const std::uint8_t> bytes, bool binary) override {
    sent.emplace_back(bytes.begin(), bytes.end());
    binaries.push_back(binary);
    return true;
  }
  std::uint64_t buffered_amount() const override { return 0; }
  void close() override {
    ++closes;
    state_ = 2;
  }
  void clear_observer() override { ++clears; }
  void release() override { ++releases; }

  std::int32_t state_ = 0;
  std::vector<Bytes> sent;
  std::vector<bool> binaries;
  int closes = 0;
  int clears = 0;
  int releases = 0;
};

class ChannelsTest : public ::testing::Test {
 protected:
  void make(bool with_file) {
    clip = std::make_shared<FakePort>();
    if (with_file) file = std::make_shared<FakePort>();
    platforms = std::make_shared<
        std::vector<std::shared_ptr<pelm_core::clipboard::testing::FakePlatformState>>>();
    auto list = platforms;
    channels = std::make_unique<ClipboardChannels>(
        clip, file, [this](ClipboardEvent e) { events.push_back(std::move(e)); },
        [list]() -> std::unique_ptr<pelm_core::clipboard::platform::ClipboardPlatform> {
          auto state = std::make_shared<pelm_core::clipboard::testing::FakePlatformState>();
          list->push_back(state);
          return std::make_unique<pelm_core::clipboard::testing::FakePlatform>(state);
        },
        "attempt", tmp.path());
    channels->create_sessions(kConnection, kAttempt, kAgent, file_policy());
  }
  void open(Channel c, double sctp) {
    (c == Channel::Clipboard ? clip : file)->state_ = 1;
    channels->handle_dc_state(c, 1, sctp);
  }

  TempDir tmp;
  std::shared_ptr<FakePort> clip;
  std::shared_ptr<FakePort> file;
  std::shared_ptr<std::vector<std::shared_ptr<pelm_core::clipboard::testing::FakePlatformState>>>
      platforms;
  std::vector<ClipboardEvent> events;
  std::unique_ptr<ClipboardChannels> channels;
};

TEST_F(ChannelsTest, SessionsStartAtOnceAndOpenWithTheirChannels) {
  make(true);
  ASSERT_EQ(platforms->size(), 2u);  // one platform per session
  EXPECT_TRUE((*platforms)[0]->running);
  EXPECT_TRUE((*platforms)[1]->running);
  open(Channel::Clipboard, 262144);
  EXPECT_EQ(channels->message_limit(), 65536u);
  ASSERT_EQ(clip->sent.size(), 1u);
  EXPECT_TRUE(clip->binaries[0]);
  EXPECT_EQ(pelm_core::clipboard::protocol::decode_frame(clip->sent[0])->header.frame_type, 1);
  EXPECT_TRUE(file->sent.empty());
  open(Channel::File, 0);
  EXPECT_EQ(channels->message_limit(), 65536u);
  ASSERT_EQ(file->sent.size(), 1u);
  EXPECT_TRUE(fcp::decode_frame(file->sent[0]));
}

TEST_F(ChannelsTest, UnknownSctpSizeKeepsTheSmallLimit) {
  make(false);
  open(Channel::Clipboard, -1);
  EXPECT_EQ(channels->message_limit(), 16384u);
  channels->handle_dc_state(Channel::Clipboard, 1, 1000);
  EXPECT_EQ(channels->message_limit(), 1000u);
  channels->handle_dc_state(Channel::Clipboard, 1, std::numeric_limits<double>::infinity());
  EXPECT_EQ(channels->message_limit(), 65536u);
}

TEST_F(ChannelsTest, OversizedAndTextMessagesCloseOnlyTheirChannel) {
  make(true);
  open(Channel::Clipboard, 262144);
  open(Channel::File, 262144);
  channels->handle_dc_message(Channel::Clipboard, Bytes(65537, 0), true);
  EXPECT_EQ(clip->closes, 1);
  EXPECT_TRUE(channels->clipboard_session()->stopped());
  EXPECT_FALSE(channels->fileclip_session()->stopped());
  EXPECT_EQ(file->closes, 0);
  channels->handle_dc_message(Channel::File, Bytes{1, 2}, false);
  EXPECT_EQ(file->closes, 1);
  EXPECT_TRUE(channels->fileclip_session()->stopped());
  // An empty binary message is refused the same way.
  make(false);
  open(Channel::Clipboard, 262144);
  channels->handle_dc_message(Channel::Clipboard, {}, true);
  EXPECT_EQ(clip->closes, 1);
}

TEST_F(ChannelsTest, ChannelFailedClosesAndReportsWhetherTheAttemptEnds) {
  make(true);
  open(Channel::Clipboard, 262144);
  EXPECT_FALSE(channels->handle_event(ChannelFailed{Channel::Clipboard, false}));
  EXPECT_EQ(clip->closes, 1);
  EXPECT_TRUE(channels->clipboard_session()->stopped());
  EXPECT_TRUE(channels->handle_event(ChannelFailed{Channel::File, true}));
  EXPECT_EQ(file->closes, 1);
  // A session's own fatal error reaches the queue as ChannelFailed.
  make(false);
  open(Channel::Clipboard, 262144);
  channels->handle_dc_message(Channel::Clipboard, Bytes(200, 0), true);  // not a CLP1 frame
  ASSERT_FALSE(events.empty());
  const auto* failed = std::get_if<ChannelFailed>(&events.back());
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ(failed->channel, Channel::Clipboard);
  EXPECT_FALSE(failed->fail_attempt);
}

TEST_F(ChannelsTest, FileEventsWithoutAFileChannelAreIgnored) {
  make(false);
  EXPECT_EQ(channels->fileclip_session(), nullptr);
  channels->handle_dc_state(Channel::File, 1, 5);
  EXPECT_EQ(channels->message_limit(), 16384u);  // ignored before reading the size
  channels->handle_dc_message(Channel::File, Bytes(10, 0), true);
  EXPECT_FALSE(channels->handle_event(channels::FileclipDeferred{fileclip_session::Pump{}}));
}

TEST_F(ChannelsTest, StopReleasesBothChannels) {
  make(true);
  open(Channel::Clipboard, 262144);
  channels->stop();
  EXPECT_EQ(clip->clears, 1);
  EXPECT_EQ(clip->releases, 1);
  EXPECT_EQ(file->clears, 1);
  EXPECT_EQ(file->releases, 1);
  EXPECT_EQ(channels->clipboard_session(), nullptr);
  // Events after stop are dropped.
  EXPECT_FALSE(
      channels->handle_event(channels::ClipboardDeferred{pelm_core::clipboard::session::Pump{}}));
  channels->stop();
  EXPECT_EQ(clip->releases, 1);
  make(false);
  channels->stop();
  EXPECT_EQ(clip->releases, 1);
}

TEST(SidecarTest, RoutesAndStopsOnce) {
  auto state = std::make_shared<pelm_core::clipboard::testing::FakePlatformState>();
  pelm_core::clipboard::session::SessionCallbacks cb;
  cb.send = [](Bytes) { return true; };
  cb.failure = [](bool) {};
  auto session = pelm_core::clipboard::session::ClipboardSession::create(
      kConnection, kAttempt, kAgent, file_policy(), std::move(cb),
      std::make_unique<pelm_core::clipboard::testing::FakePlatform>(state), 16384);
  sidecar::Sidecar car(std::move(session), nullptr, kConnection, kAttempt);
  EXPECT_TRUE(car.serves(kConnection, kAttempt));
  EXPECT_FALSE(car.serves(kConnection, kAgent));
  car.handle_deferred(
      channels::FileclipDeferred{fileclip_session::Pump{}});  // no file session: dropped
  car.stop();
  car.stop();
  EXPECT_EQ(state->stops, 1);
  EXPECT_EQ(car.clipboard_state(), 3);
}

}  // namespace
}  // namespace pelm_agent::clipboard
