// Two peers of our own in one process, over loopback: the agent's side made
// through the wrapper as the offerer, an answerer made with the test hook.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "pelm-webrtc/src/detail/trampolines.hpp"
#include "pelm-webrtc/tests/support.hpp"

namespace pelm_webrtc {
namespace {

using testing::Peer;
using testing::pump_until;
using testing::run;
using namespace std::chrono_literals;

struct ChannelSpec {
  const char* label;
  DataChannelInit init;
};

// The agent's channels and their settings.
const ChannelSpec kChannels[] = {
    {"pelm-control", {.ordered = true}},
    {"pelm-video", {.ordered = false, .max_retransmits = 2}},
    {"pelm-audio", {.ordered = false, .max_retransmits = 0}},
    {"pelm-clipboard", {.ordered = true}},
    {"pelm-fileclip", {.ordered = true}},
};

Task<std::expected<SessionDescription, std::string>> create_answer(PeerConnection& pc) {
  auto slot = std::make_shared<detail::OneShot<SessionDescription>>();
  const pelm_sdp_callbacks table = detail::offer_callbacks(slot);
  pelm_test_pc_create_answer(pc.raw(), &table);
  auto result = co_await slot->receive();
  if (!result) co_return std::unexpected(std::string("canceled"));
  co_return std::move(*result);
}

std::expected<void, std::string> apply_remote(PeerConnection& pc, SdpType type,
                                              const std::string& sdp) {
  std::promise<std::expected<void, std::string>> done;
  pc.set_remote_description(type, sdp,
                            [&](std::expected<void, std::string> r) { done.set_value(r); });
  return done.get_future().get();
}

std::vector<std::uint8_t> pattern(std::size_t size, std::uint8_t seed) {
  std::vector<std::uint8_t> bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(seed + i * 31);
  return bytes;
}

class Loopback : public ::testing::Test {
 protected:
  void SetUp() override { set_up(3, 0); }

  // The agent's side with codec mode `agent_mode`, the answerer with `peer_mode`.
  void set_up(std::int32_t agent_mode, std::int32_t peer_mode) {
    pelm_test_set_loopback_only(1);
    auto fa = Factory::create(agent_mode);
    auto fb = Factory::create(peer_mode);
    ASSERT_TRUE(fa && fb);
    factory_a_.emplace(std::move(*fa));
    factory_b_.emplace(std::move(*fb));
    auto pa = PeerConnection::create(factory_a_->raw(), {}, a_.observer());
    auto pb = PeerConnection::create(factory_b_->raw(), {}, b_.observer());
    ASSERT_TRUE(pa && pb);
    a_.pc.emplace(std::move(*pa));
    b_.pc.emplace(std::move(*pb));
  }

  void TearDown() override {
    // Channels, then connections, then factories, as the sessions do.
    a_.channels.clear();
    b_.channels.clear();
    a_.pc.reset();
    b_.pc.reset();
    factory_a_.reset();
    factory_b_.reset();
    pelm_test_set_loopback_only(0);
  }

  void open_agent_channels() {
    for (const ChannelSpec& spec : kChannels) {
      auto channel = a_.pc->create_data_channel(spec.label, spec.init);
      ASSERT_TRUE(channel) << channel.error().to_string();
      a_.watch(spec.label, std::move(*channel));
    }
  }

  void negotiate() {
    auto offer = run(a_.pc->create_offer());
    ASSERT_TRUE(offer) << offer.error();
    EXPECT_EQ(offer->type, SdpType::Offer);
    {
      auto local = run(a_.pc->set_local_description(offer->type, offer->sdp));
      ASSERT_TRUE(local) << local.error();
    }
    ASSERT_TRUE(apply_remote(*b_.pc, SdpType::Offer, offer->sdp));
    auto answer = run(create_answer(*b_.pc));
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(answer->type, SdpType::Answer);
    {
      auto local = run(b_.pc->set_local_description(answer->type, answer->sdp));
      ASSERT_TRUE(local) << local.error();
    }
    ASSERT_TRUE(apply_remote(*a_.pc, SdpType::Answer, answer->sdp));
  }

  void forward_candidates() {
    for (Peer* from : {&a_, &b_}) {
      Peer* to = from == &a_ ? &b_ : &a_;
      for (const auto& c : from->candidates) {
        auto added = to->pc->add_ice_candidate(c.candidate, c.sdp_mid, c.sdp_mline_index);
        EXPECT_TRUE(added) << added.error().to_string();
        EXPECT_TRUE(c.candidate.find(" 127.0.0.1 ") != std::string::npos ||
                    c.candidate.find(" ::1 ") != std::string::npos)
            << "loopback only: " << c.candidate;
      }
      from->candidates.clear();
    }
  }

  bool pump(const std::function<bool()>& done, std::chrono::milliseconds limit = 30000ms) {
    return pump_until(
        {&a_, &b_}, [this] { forward_candidates(); }, done, limit);
  }

  void connect_all_channels() {
    open_agent_channels();
    negotiate();
    ASSERT_TRUE(pump([&] {
      if (b_.channels.size() < std::size(kChannels)) return false;
      for (const ChannelSpec& spec : kChannels) {
        if (a_.channel_states[spec.label] != 1) return false;
      }
      return true;
    })) << "channels did not open";
  }

  std::optional<Factory> factory_a_;
  std::optional<Factory> factory_b_;
  Peer a_;
  Peer b_;
};

TEST_F(Loopback, SctpSizeIsUnknownBeforeTheTransportExists) {
  EXPECT_EQ(a_.pc->sctp_max_message_size(), -1.0);
  open_agent_channels();
  EXPECT_EQ(a_.pc->sctp_max_message_size(), -1.0);
}

TEST_F(Loopback, ChannelsOpenAndCarryMessagesBothWays) {
  connect_all_channels();
  EXPECT_GE(a_.connection_state, 1);
  for (const ChannelSpec& spec : kChannels) {
    ASSERT_TRUE(b_.channels.count(spec.label)) << spec.label;
    EXPECT_EQ(a_.channels[spec.label].label(), spec.label);
    // Reported before the open state, from the transport of the answer.
    EXPECT_EQ(a_.max_sizes[spec.label], 262144u) << spec.label;
  }
  EXPECT_EQ(a_.pc->sctp_max_message_size(), 262144.0);

  const std::vector<std::uint8_t> key_frame_request = {3, 0, 0, 0, 8, 0, 0, 0};
  ASSERT_TRUE(a_.channels["pelm-control"].send(key_frame_request, true));
  const auto a1dc = pattern(48 + 1000, 7);
  ASSERT_TRUE(a_.channels["pelm-video"].send(a1dc, true));
  const std::string text = "clipboard text";
  ASSERT_TRUE(a_.channels["pelm-clipboard"].send(
      {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}, false));
  ASSERT_TRUE(a_.channels["pelm-audio"].send({}, true)) << "an empty binary message is sent";
  ASSERT_TRUE(pump([&] { return b_.messages.size() >= 4; }));

  std::map<std::string, testing::Message> got;
  for (const auto& m : b_.messages) got[m.label] = m;
  EXPECT_EQ(got["pelm-control"].bytes, key_frame_request);
  EXPECT_TRUE(got["pelm-control"].binary);
  EXPECT_EQ(got["pelm-video"].bytes, a1dc);
  EXPECT_EQ(std::string(got["pelm-clipboard"].bytes.begin(), got["pelm-clipboard"].bytes.end()),
            text);
  EXPECT_FALSE(got["pelm-clipboard"].binary);
  EXPECT_TRUE(got["pelm-audio"].bytes.empty());
  EXPECT_TRUE(got["pelm-audio"].binary);

  const std::vector<std::uint8_t> pointer(48, 0x11);
  ASSERT_TRUE(b_.channels["pelm-control"].send(pointer, true));
  ASSERT_TRUE(pump([&] { return !a_.messages.empty(); }));
  EXPECT_EQ(a_.messages.front().label, "pelm-control");
  EXPECT_EQ(a_.messages.front().bytes, pointer);
}

// The library would accept a message above the peer's limit, report success
// and then close the channel. The interface refuses it and the channel lives.
TEST_F(Loopback, MessageAboveTheTransportLimitIsRefusedAndTheChannelStaysOpen) {
  connect_all_channels();
  DataChannel& video = a_.channels["pelm-video"];
  const auto too_big = pattern(262145, 1);
  auto refused = video.send(too_big, true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            Error::internal("message of 262145 bytes exceeds the maximum message size of "
                            "262144 bytes"));
  const auto largest = pattern(262144, 2);
  ASSERT_TRUE(video.send(largest, true));
  ASSERT_TRUE(pump([&] { return !b_.messages.empty(); }));
  EXPECT_EQ(b_.messages.front().bytes, largest);
  EXPECT_EQ(video.state(), 1);
}

TEST_F(Loopback, ReplacingAnObserverReleasesTheFirstBeforeTheSecondHearsAnything) {
  connect_all_channels();
  auto first_dropped = std::make_shared<std::atomic<int>>(0);
  auto second_dropped = std::make_shared<std::atomic<int>>(0);
  DataChannel& control = a_.channels["pelm-control"];
  control.set_observer(
      std::make_unique<testing::QueueDcObserver>("first", a_.events, first_dropped));
  control.set_observer(
      std::make_unique<testing::QueueDcObserver>("second", a_.events, second_dropped));
  EXPECT_EQ(first_dropped->load(), 1);
  EXPECT_EQ(second_dropped->load(), 0);
  ASSERT_TRUE(b_.channels["pelm-control"].send(std::vector<std::uint8_t>{1, 2, 3}, true));
  ASSERT_TRUE(pump([&] { return !a_.messages.empty(); }));
  EXPECT_EQ(a_.messages.front().label, "second");
  control.clear_observer();
  EXPECT_EQ(second_dropped->load(), 1);
  a_.channels.erase("pelm-control");
  EXPECT_EQ(second_dropped->load(), 1) << "a cleared table is not released again";
}

TEST_F(Loopback, ClosingAChannelReachesThePeerAndCopiesShareTheChannel) {
  connect_all_channels();
  DataChannel copy = a_.channels["pelm-audio"];
  a_.channels.erase("pelm-audio");  // the copy keeps the channel
  EXPECT_EQ(copy.state(), 1);
  copy.close();
  ASSERT_TRUE(pump([&] { return b_.channel_states["pelm-audio"] == 3; }));
  EXPECT_EQ(b_.channels["pelm-audio"].state(), 3);
  EXPECT_EQ(b_.channels["pelm-control"].state(), 1) << "other channels are untouched";
}

TEST_F(Loopback, ReleasingTheConnectionClosesItForThePeer) {
  connect_all_channels();
  ASSERT_TRUE(pump([&] { return a_.connection_state == 2 && b_.connection_state == 2; }));
  a_.channels.clear();
  a_.pc.reset();
  EXPECT_EQ(a_.pc_observer_dropped->load(), 1);
  ASSERT_TRUE(pump([&] { return b_.channel_states["pelm-control"] == 3; }));
}

// The native interface directly: every table of a released connection is
// given back exactly once, even with an offer still in flight.
// A WebRTC-track session with AV1: both sides with the AV1 codec factories.
class Av1TrackLoopback : public Loopback {
 protected:
  void SetUp() override { set_up(2, 2); }
};

TEST_F(Av1TrackLoopback, ScreenArrivesAsDecodedAv1Pictures) {
  pelm_video_source* source = pelm_video_source_create();
  ASSERT_NE(source, nullptr);
  auto added = a_.pc->add_video_track(source, "pelm-wgc-screen", "pelm-screen", std::nullopt);
  ASSERT_TRUE(added) << added.error().to_string();
  negotiate();
  ASSERT_EQ(pelm_test_pc_watch_video(b_.pc->raw()), 0);

  // A bright top-left window on a dark desktop.
  constexpr int kWidth = 640;
  constexpr int kHeight = 360;
  std::vector<std::uint8_t> y(kWidth * kHeight, 30);
  for (int row = 0; row < kHeight / 2; ++row) {
    std::fill_n(y.begin() + row * kWidth, kWidth / 2, std::uint8_t{220});
  }
  const std::vector<std::uint8_t> chroma((kWidth / 2) * (kHeight / 2), 128);
  std::int64_t timestamp_us = 1'000'000;
  auto last_push = std::chrono::steady_clock::now() - 1s;
  pelm_test_video_report report{};
  const bool arrived = pump([&] {
    const auto now = std::chrono::steady_clock::now();
    if (now - last_push >= 33ms) {
      last_push = now;
      timestamp_us += 33'333;
      EXPECT_EQ(
          pelm_video_source_push_i420(source, y.data(), kWidth, chroma.data(), kWidth / 2,
                                      chroma.data(), kWidth / 2, kWidth, kHeight, timestamp_us),
          0);
    }
    EXPECT_EQ(pelm_test_pc_video_report(b_.pc->raw(), &report), 0);
    return report.frames >= 15;
  });
  EXPECT_TRUE(arrived) << "decoded frames: " << report.frames
                       << ", connection state: " << a_.connection_state;
  EXPECT_EQ(report.width, kWidth);
  EXPECT_EQ(report.height, kHeight);
  EXPECT_NEAR(report.luma_top_left, 220, 12);
  EXPECT_NEAR(report.luma_bottom_right, 30, 12);
  pelm_video_source_release(source);
}

TEST(LoopbackNative, PendingOfferIsReleasedExactlyOnceWithTheConnection) {
  pelm_factory* factory = pelm_factory_create(1);
  ASSERT_NE(factory, nullptr);
  for (int round = 0; round < 5; ++round) {
    std::atomic<int> pc_released{0};
    std::atomic<int> sdp_released{0};
    pelm_pc_callbacks pc_table{};
    pc_table.on_release = [](void* ud) { ++*static_cast<std::atomic<int>*>(ud); };
    pc_table.user_data = &pc_released;
    pelm_pc* pc = pelm_factory_create_pc(factory, nullptr, &pc_table, nullptr);
    ASSERT_NE(pc, nullptr);
    pelm_sdp_callbacks sdp{};
    sdp.on_release = [](void* ud) { ++*static_cast<std::atomic<int>*>(ud); };
    sdp.user_data = &sdp_released;
    pelm_pc_create_offer(pc, nullptr, &sdp);
    pelm_pc_release(pc);
    EXPECT_EQ(pc_released.load(), 1);
    for (int i = 0; i < 500 && sdp_released.load() == 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(sdp_released.load(), 1);
  }
  pelm_factory_release(factory);
}

}  // namespace
}  // namespace pelm_webrtc
