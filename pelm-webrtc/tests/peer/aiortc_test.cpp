// Our native layer, through the wrapper, as the offerer against an
// independent WebRTC stack (python3-aiortc) as the answerer, on loopback,
// with signalling over the child's standard input and output.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json.hpp>
#include <cstring>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "pelm-core/src/a1dc/packetizer.hpp"
#include "pelm-core/src/arc/arc.hpp"
#include "pelm-webrtc/tests/support.hpp"

extern char** environ;

namespace pelm_webrtc {
namespace {

using testing::Peer;
using testing::pump_until;
using testing::run;
using namespace std::chrono_literals;
namespace json = boost::json;

// The answerer as a child process; one JSON object per line each way.
class AiortcPeer {
 public:
  AiortcPeer() {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    const std::string script = std::string(PELM_WEBRTC_TEST_DIR) + "/aiortc_peer.py";
    char* argv[] = {const_cast<char*>("/usr/bin/python3"), const_cast<char*>(script.c_str()),
                    nullptr};
    const int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    if (rc != 0) throw std::runtime_error("cannot start /usr/bin/python3");
    to_child_ = in[1];
    from_child_ = out[0];
    reader_ = std::thread([this] { read_loop(); });
  }

  ~AiortcPeer() {
    send({{"type", "bye"}});
    close(to_child_);
    // Give it time to close its connection, then make sure it is gone and
    // reaped.
    int status = 0;
    bool exited = false;
    for (int i = 0; i < 200 && !exited; ++i) {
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

  // Every message that has arrived so far (waiting up to `timeout` for one).
  std::vector<json::object> take(std::chrono::milliseconds timeout) {
    std::vector<json::object> out;
    auto first = lines_.pop_for(timeout);
    while (first) {
      out.push_back(std::move(*first));
      first = lines_.pop_for(0ms);
    }
    return out;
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
        if (v.is_object()) lines_.push(std::move(v.as_object()));
      }
    }
  }

  pid_t pid_ = -1;
  int to_child_ = -1;
  int from_child_ = -1;
  std::thread reader_;
  testing::Queue<json::object> lines_;
};

// What the answerer reported.
struct Remote {
  std::optional<std::string> answer;
  std::map<std::string, json::object> channels;
  std::vector<json::object> messages;
  int frames = 0;
  std::int64_t last_width = 0;
  std::int64_t last_height = 0;

  void take(AiortcPeer& peer, std::chrono::milliseconds timeout) {
    for (json::object& m : peer.take(timeout)) {
      const std::string type(m.at("type").as_string());
      if (type == "answer") {
        answer = std::string(m.at("sdp").as_string());
      } else if (type == "channel") {
        channels[std::string(m.at("label").as_string())] = m;
      } else if (type == "message") {
        messages.push_back(m);
      } else if (type == "frame") {
        ++frames;
        last_width = m.at("width").as_int64();
        last_height = m.at("height").as_int64();
      }
    }
  }
};

class Aiortc : public ::testing::Test {
 protected:
  void SetUp() override { pelm_test_set_loopback_only(1); }
  void TearDown() override {
    agent_.channels.clear();
    agent_.pc.reset();
    factory_.reset();
    pelm_test_set_loopback_only(0);
  }

  void start(std::int32_t codec_mode) {
    auto factory = Factory::create(codec_mode);
    ASSERT_TRUE(factory);
    factory_.emplace(std::move(*factory));
    auto pc = PeerConnection::create(factory_->raw(), {}, agent_.observer());
    ASSERT_TRUE(pc) << pc.error().to_string();
    agent_.pc.emplace(std::move(*pc));
  }

  // Offer, answer and candidates as the session does it: the offer first,
  // then every local candidate as it comes.
  void negotiate() {
    auto offer = run(agent_.pc->create_offer());
    ASSERT_TRUE(offer) << offer.error();
    {
      auto local = run(agent_.pc->set_local_description(offer->type, offer->sdp));
      ASSERT_TRUE(local) << local.error();
    }
    peer_.send({{"type", "offer"}, {"sdp", offer->sdp}});
    ASSERT_TRUE(pump([&] { return remote_.answer.has_value(); })) << "no answer";
    std::promise<std::expected<void, std::string>> applied;
    agent_.pc->set_remote_description(
        SdpType::Answer, *remote_.answer,
        [&](std::expected<void, std::string> r) { applied.set_value(std::move(r)); });
    auto result = applied.get_future().get();
    ASSERT_TRUE(result) << result.error();
  }

  bool pump(const std::function<bool()>& done, std::chrono::milliseconds limit = 60000ms) {
    return pump_until(
        {&agent_},
        [&] {
          for (const auto& c : agent_.candidates) {
            peer_.send({{"type", "candidate"},
                        {"candidate", c.candidate},
                        {"sdp_mid", c.sdp_mid},
                        {"sdp_mline_index", c.sdp_mline_index}});
          }
          agent_.candidates.clear();
          remote_.take(peer_, 0ms);
        },
        done, limit);
  }

  std::optional<Factory> factory_;
  Peer agent_;
  AiortcPeer peer_;
  Remote remote_;
};

struct ChannelSpec {
  const char* label;
  DataChannelInit init;
  bool ordered;
  std::optional<std::int64_t> max_retransmits;
};

const ChannelSpec kChannels[] = {
    {"pelm-control", {.ordered = true}, true, std::nullopt},
    {"pelm-video", {.ordered = false, .max_retransmits = 2}, false, 2},
    {"pelm-audio", {.ordered = false, .max_retransmits = 0}, false, 0},
    {"pelm-clipboard", {.ordered = true}, true, std::nullopt},
    {"pelm-fileclip", {.ordered = true}, true, std::nullopt},
};

// One encoded AV1 frame: a temporal delimiter and one frame OBU of `size`
// payload bytes, in the low-overhead format with size fields.
pelm_core::encode::EncodedFrame av1_frame(std::size_t size) {
  pelm_core::encode::EncodedFrame frame;
  frame.data = {0x12, 0x00, 0x32};
  for (std::size_t v = size;; v >>= 7) {
    frame.data.push_back(static_cast<std::uint8_t>((v & 0x7F) | (v >= 0x80 ? 0x80 : 0)));
    if (v < 0x80) break;
  }
  for (std::size_t i = 0; i < size; ++i) frame.data.push_back(static_cast<std::uint8_t>(i * 13));
  frame.frame_counter = 1;
  frame.width = 1920;
  frame.height = 1080;
  frame.key = true;
  frame.capture_us = static_cast<std::uint64_t>(pelm_time_micros());
  return frame;
}

TEST_F(Aiortc, DataChannelsCarryMessagesBothWaysWithinThePeersLimit) {
  start(3);
  for (const ChannelSpec& spec : kChannels) {
    auto channel = agent_.pc->create_data_channel(spec.label, spec.init);
    ASSERT_TRUE(channel) << channel.error().to_string();
    agent_.watch(spec.label, std::move(*channel));
  }
  negotiate();
  ASSERT_TRUE(pump([&] {
    if (remote_.channels.size() < std::size(kChannels)) return false;
    for (const ChannelSpec& spec : kChannels) {
      if (agent_.channel_states[spec.label] != 1) return false;
    }
    return true;
  })) << "channels did not open";

  // The peer sees each channel with the settings the agent gave it.
  for (const ChannelSpec& spec : kChannels) {
    const json::object& seen = remote_.channels.at(spec.label);
    EXPECT_EQ(seen.at("ordered").as_bool(), spec.ordered) << spec.label;
    if (spec.max_retransmits) {
      EXPECT_EQ(seen.at("max_retransmits").as_int64(), *spec.max_retransmits) << spec.label;
    } else {
      EXPECT_TRUE(seen.at("max_retransmits").is_null()) << spec.label;
    }
    EXPECT_TRUE(seen.at("max_packet_life_time").is_null()) << spec.label;
    EXPECT_EQ(seen.at("protocol").as_string(), "") << spec.label;
    EXPECT_FALSE(seen.at("negotiated").as_bool()) << spec.label;
  }

  // aiortc's description says a=max-message-size:65536.
  EXPECT_EQ(agent_.pc->sctp_max_message_size(), 65536.0);
  EXPECT_EQ(agent_.max_sizes["pelm-video"], 65536u);

  // The peer's own first messages arrived: a key-frame request on control.
  ASSERT_TRUE(pump([&] { return agent_.messages.size() >= std::size(kChannels); }));
  std::map<std::string, testing::Message> first;
  for (const auto& m : agent_.messages) first.emplace(m.label, m);
  EXPECT_EQ(first["pelm-control"].bytes, (std::vector<std::uint8_t>{3, 0, 0, 0, 8, 0, 0, 0}));
  EXPECT_TRUE(first["pelm-control"].binary);
  EXPECT_EQ(std::string(first["pelm-clipboard"].bytes.begin(), first["pelm-clipboard"].bytes.end()),
            "hello from aiortc on pelm-clipboard");
  EXPECT_FALSE(first["pelm-clipboard"].binary);
  agent_.messages.clear();

  // The key-frame request is a real ARC message.
  auto request = pelm_core::arc::ArcMessage::decode(first["pelm-control"].bytes);
  ASSERT_TRUE(request) << request.error().to_string();
  EXPECT_EQ(request->name(), "VideoKeyFrameRequest");

  // ARC and A1DC messages to the peer; it echoes each one back.
  const std::vector<std::uint8_t> video_info =
      pelm_core::arc::ArcMessage{pelm_core::arc::VideoInfo{1920, 1080}}.encode();
  ASSERT_TRUE(agent_.channels["pelm-control"].send(video_info, true));

  // A packetizer capped at the peer's limit, as the video stream caps it.
  const double limit = agent_.pc->sctp_max_message_size();
  pelm_core::a1dc::packetizer::Packetizer capped(
      static_cast<std::size_t>(std::min(131072.0, limit)));
  auto packets = capped.packetize(av1_frame(150000));
  ASSERT_TRUE(packets) << packets.error().to_string();
  ASSERT_GE(packets->size(), 3u);
  std::vector<std::size_t> sent;
  for (const auto& packet : *packets) {
    EXPECT_LE(packet.message.size(), 65536u);
    ASSERT_TRUE(agent_.channels["pelm-video"].send(packet.message, true));
    sent.push_back(packet.message.size());
  }

  // With the packetizer's default 131072 the first packet is above the
  // peer's limit: refused, and the channel lives on (the library would have
  // reported success and closed it).
  pelm_core::a1dc::packetizer::Packetizer uncapped;
  auto big = uncapped.packetize(av1_frame(150000));
  ASSERT_TRUE(big);
  ASSERT_GT(big->front().message.size(), 65536u);
  auto refused = agent_.channels["pelm-video"].send(big->front().message, true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), Error::Kind::Internal);
  EXPECT_EQ(refused.error().text(), "message of " + std::to_string(big->front().message.size()) +
                                        " bytes exceeds the maximum message size of 65536 bytes");

  const std::size_t expected = 1 + sent.size();
  ASSERT_TRUE(pump(
      [&] { return agent_.messages.size() >= expected && remote_.messages.size() >= expected; }));
  EXPECT_EQ(agent_.channel_states["pelm-video"], 1);
  EXPECT_EQ(agent_.channels["pelm-video"].state(), 1);
  std::vector<std::size_t> echoed;
  for (const auto& m : agent_.messages) {
    if (m.label == "pelm-control") {
      EXPECT_EQ(m.bytes, video_info);
      auto decoded = pelm_core::arc::ArcMessage::decode(m.bytes);
      ASSERT_TRUE(decoded);
      EXPECT_EQ(decoded->name(), "VideoInfo");
    } else {
      EXPECT_EQ(m.label, "pelm-video");
      ASSERT_GE(m.bytes.size(), 4u);
      EXPECT_EQ(std::string(m.bytes.begin(), m.bytes.begin() + 4), "A1DC");
      echoed.push_back(m.bytes.size());
    }
  }
  std::sort(echoed.begin(), echoed.end());
  std::sort(sent.begin(), sent.end());
  EXPECT_EQ(echoed, sent);
  for (const auto& m : remote_.messages) {
    EXPECT_TRUE(m.at("binary").as_bool());
    EXPECT_LE(m.at("size").as_int64(), 65536) << "the refused message never left";
  }
}

// A send-only H.264 track from pushed I420 frames, decoded by the peer.
class AiortcVideo : public Aiortc {
 protected:
  void stream(int width, int height, std::optional<std::pair<std::int32_t, std::int32_t>> limit) {
    start(1);
    auto control = agent_.pc->create_data_channel("pelm-control", {.ordered = true});
    ASSERT_TRUE(control);
    agent_.watch("pelm-control", std::move(*control));
    pelm_video_source* source = pelm_video_source_create();
    ASSERT_NE(source, nullptr);
    auto added = agent_.pc->add_video_track(source, "pelm-wgc-screen", "pelm-screen", limit);
    ASSERT_TRUE(added) << added.error().to_string();
    negotiate();

    std::vector<std::uint8_t> y(static_cast<std::size_t>(width) * height);
    std::vector<std::uint8_t> u(static_cast<std::size_t>(width / 2) * (height / 2), 90);
    std::vector<std::uint8_t> v(u.size(), 200);
    int pushed = 0;
    const bool got = pump(
        [&] {
          // One frame per pass, moving content so that the encoder has work.
          for (int row = 0; row < height; ++row) {
            std::memset(y.data() + static_cast<std::size_t>(row) * width, (row + pushed * 8) & 0xFF,
                        static_cast<std::size_t>(width));
          }
          EXPECT_EQ(
              pelm_video_source_push_i420(source, y.data(), width, u.data(), width / 2, v.data(),
                                          width / 2, width, height, pelm_time_micros()),
              0);
          ++pushed;
          return remote_.frames >= 5;
        },
        90000ms);
    agent_.channels.clear();
    agent_.pc.reset();
    pelm_video_source_release(source);
    ASSERT_TRUE(got) << "the peer decoded " << remote_.frames << " of " << pushed << " frames";
  }
};

TEST_F(AiortcVideo, LargeFramesAreScaledToTheLimit) {
  stream(2560, 1440, std::pair<std::int32_t, std::int32_t>{1920, 1080});
  // 16:9 scaled down to fit 1920 x 1080 exactly.
  EXPECT_EQ(remote_.last_width, 1920);
  EXPECT_EQ(remote_.last_height, 1080);
}

TEST_F(AiortcVideo, AScreenOfAnotherShapeIsScaledWholeNotCropped) {
  // A 4:3 screen under a 16:9 limit: the height decides, nothing is cut off.
  stream(1600, 1200, std::pair<std::int32_t, std::int32_t>{1280, 720});
  EXPECT_EQ(remote_.last_width, 960);
  EXPECT_EQ(remote_.last_height, 720);
}

TEST_F(AiortcVideo, WithoutALimitTheFrameSizeIsKept) {
  stream(1280, 720, std::nullopt);
  EXPECT_EQ(remote_.last_width, 1280);
  EXPECT_EQ(remote_.last_height, 720);
}

}  // namespace
}  // namespace pelm_webrtc
