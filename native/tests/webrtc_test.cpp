// The flat WebRTC interface on its own: conventions, missing objects, result
// codes, threads, and the offers it makes.
#include <dirent.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "native/src/webrtc/pelm_webrtc.h"
#include "native/src/webrtc/states.hpp"

namespace {

using namespace std::chrono_literals;

// What one SDP request reported, and on which thread.
struct SdpResult {
  std::mutex mu;
  std::condition_variable cv;
  int successes = 0;
  int failures = 0;
  int releases = 0;
  int32_t type = -1;
  std::string text;
  std::thread::id release_thread;

  pelm_sdp_callbacks offer_table() {
    pelm_sdp_callbacks t{};
    t.on_success.offer = [](void* ud, int32_t type, const char* sdp) {
      auto* r = static_cast<SdpResult*>(ud);
      std::lock_guard lock(r->mu);
      ++r->successes;
      r->type = type;
      r->text = sdp;
    };
    fill(t);
    return t;
  }
  pelm_sdp_callbacks set_table() {
    pelm_sdp_callbacks t{};
    t.on_success.done = [](void* ud) {
      auto* r = static_cast<SdpResult*>(ud);
      std::lock_guard lock(r->mu);
      ++r->successes;
    };
    fill(t);
    return t;
  }
  bool wait_released() {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 20s, [&] { return releases > 0; });
  }

 private:
  void fill(pelm_sdp_callbacks& t) {
    t.on_failure = [](void* ud, const char* message) {
      auto* r = static_cast<SdpResult*>(ud);
      std::lock_guard lock(r->mu);
      ++r->failures;
      r->text = message;
    };
    t.on_release = [](void* ud) {
      auto* r = static_cast<SdpResult*>(ud);
      {
        std::lock_guard lock(r->mu);
        ++r->releases;
        r->release_thread = std::this_thread::get_id();
      }
      r->cv.notify_all();
    };
    t.user_data = this;
  }
};

struct PcEvents {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<int32_t> signaling;
  int releases = 0;

  pelm_pc_callbacks table() {
    pelm_pc_callbacks t{};
    t.on_signaling_change = [](void* ud, int32_t state) {
      auto* e = static_cast<PcEvents*>(ud);
      {
        std::lock_guard lock(e->mu);
        e->signaling.push_back(state);
      }
      e->cv.notify_all();
    };
    t.on_release = [](void* ud) { ++static_cast<PcEvents*>(ud)->releases; };
    t.user_data = this;
    return t;
  }
  bool wait_signaling(int32_t state) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 20s, [&] {
      return std::find(signaling.begin(), signaling.end(), state) != signaling.end();
    });
  }
};

std::string take(char* text) {
  std::string out = text != nullptr ? text : "<null>";
  pelm_string_free(text);
  return out;
}

std::set<std::string> thread_names() {
  std::set<std::string> names;
  DIR* dir = opendir("/proc/self/task");
  if (dir == nullptr) return names;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
    std::string name;
    std::getline(comm, name);
    names.insert(name);
  }
  closedir(dir);
  return names;
}

// A thread names itself once it runs, so a name may show a moment after the
// thread was started: wait for it (or for its absence) instead of sampling.
bool thread_name_becomes(const std::string& name, bool present) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (true) {
    if (thread_names().count(name) == (present ? 1u : 0u)) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

std::string make_offer(pelm_pc* pc) {
  SdpResult offer;
  const pelm_sdp_callbacks table = offer.offer_table();
  pelm_pc_create_offer(pc, nullptr, &table);
  EXPECT_TRUE(offer.wait_released());
  EXPECT_EQ(offer.successes, 1) << offer.text;
  EXPECT_EQ(offer.type, 0);
  return offer.text;
}

TEST(States, LibraryNumbersAreClampedAsReported) {
  using namespace pelm_native;
  EXPECT_EQ(clamp_to_closed(7), 5) << "a signaling state of 7 is reported as closed";
  EXPECT_EQ(clamp_to_closed(3), 3);
  EXPECT_EQ(gathering_state_number(3), 0);
  EXPECT_EQ(gathering_state_number(2), 2);
  EXPECT_EQ(gathering_state_number(1), 1);
  EXPECT_EQ(channel_state_number(4), 3);
  EXPECT_EQ(normalize_sdp_type(9), 0);
  EXPECT_EQ(normalize_sdp_type(3), 3);
  EXPECT_EQ(normalize_sdp_type(-2), 0);
}

TEST(Clocks, AreMonotonicAndAgreeInUnits) {
  const uint64_t ms1 = pelm_time_millis();
  const int64_t us1 = pelm_time_micros();
  const int64_t steady1 = pelm_steady_micros();
  std::this_thread::sleep_for(5ms);
  EXPECT_GE(pelm_time_millis(), ms1);
  EXPECT_GE(pelm_time_micros(), us1 + 5000);
  EXPECT_GE(pelm_steady_micros(), steady1 + 5000);
  EXPECT_NEAR(static_cast<double>(pelm_time_micros() / 1000),
              static_cast<double>(pelm_time_millis()), 50.0);
  pelm_string_free(nullptr);
}

TEST(Factory, EveryCodecModeMakesAFactoryWithItsNamedThreads) {
  for (int32_t mode : {0, 1, 2, 3, 5}) {
    pelm_factory* factory = pelm_factory_create(mode);
    ASSERT_NE(factory, nullptr) << mode;
    EXPECT_TRUE(thread_name_becomes("pelm-network", true)) << mode;
    EXPECT_TRUE(thread_name_becomes("pelm-worker", true)) << mode;
    EXPECT_TRUE(thread_name_becomes("pelm-signaling", true)) << mode;
    EXPECT_EQ(pelm_factory_addref(factory), factory);
    pelm_factory_release(factory);
    EXPECT_TRUE(thread_names().count("pelm-signaling")) << "one reference left";
    pelm_factory_release(factory);
    EXPECT_TRUE(thread_name_becomes("pelm-signaling", false)) << "nothing is left running";
    EXPECT_TRUE(thread_name_becomes("pelm-network", false));
  }
  pelm_factory_release(nullptr);
  EXPECT_EQ(pelm_factory_addref(nullptr), nullptr);
}

TEST(Factory, CodecModeDecidesTheOfferedVideoCodecs) {
  struct Row {
    int32_t mode;
    const char* codec;
  };
  for (const Row row :
       {Row{1, "H264/90000"}, Row{5, "H264/90000"}, Row{2, "AV1/90000"}, Row{3, "AV1/90000"}}) {
    pelm_factory* factory = pelm_factory_create(row.mode);
    ASSERT_NE(factory, nullptr);
    pelm_pc_callbacks callbacks{};
    pelm_pc* pc = pelm_factory_create_pc(factory, nullptr, &callbacks, nullptr);
    ASSERT_NE(pc, nullptr);
    pelm_video_source* source = pelm_video_source_create();
    char* error = nullptr;
    ASSERT_EQ(
        pelm_pc_add_video_track(pc, source, "pelm-wgc-screen", "pelm-screen", 1920, 1080, &error),
        0)
        << take(error);
    const std::string offer = make_offer(pc);
    EXPECT_NE(offer.find("m=video"), std::string::npos);
    EXPECT_NE(offer.find(row.codec), std::string::npos) << row.mode;
    EXPECT_NE(offer.find("a=sendonly"), std::string::npos);
    EXPECT_NE(offer.find("a=msid:pelm-screen pelm-wgc-screen"), std::string::npos);
    EXPECT_EQ(offer.find("m=audio"), std::string::npos) << "no audio media is negotiated";
    pelm_video_source_release(source);
    pelm_pc_release(pc);
    pelm_factory_release(factory);
  }
}

TEST(PeerConnection, MissingFactoryIsRefusedWithoutTakingTheTable) {
  PcEvents events;
  const pelm_pc_callbacks table = events.table();
  char* error = nullptr;
  EXPECT_EQ(pelm_factory_create_pc(nullptr, nullptr, &table, &error), nullptr);
  EXPECT_EQ(take(error), "factory not initialized");
  EXPECT_EQ(events.releases, 0);
  EXPECT_EQ(pelm_factory_create_pc(nullptr, nullptr, &table, nullptr), nullptr)
      << "no out-parameter, no text";
}

TEST(PeerConnection, ConfigurationShapesAreAcceptedAndRefusalsReleaseTheTable) {
  pelm_factory* factory = pelm_factory_create(0);
  ASSERT_NE(factory, nullptr);
  const pelm_ice_server password_only{"stun:127.0.0.1:3479", nullptr, "secret"};
  const pelm_ice_server servers[] = {{"stun:127.0.0.1:3478", nullptr, nullptr}, password_only};
  const pelm_ice_config configs[] = {
      {nullptr, 0, 0},
      {servers, 0, 1},
      {servers, 2, 2},
      {&password_only, 1, 1},
  };
  for (const pelm_ice_config& config : configs) {
    PcEvents events;
    const pelm_pc_callbacks table = events.table();
    char* error = nullptr;
    pelm_pc* pc = pelm_factory_create_pc(factory, &config, &table, &error);
    ASSERT_NE(pc, nullptr) << take(error);
    EXPECT_EQ(pelm_pc_addref(pc), pc);
    pelm_pc_release(pc);
    EXPECT_EQ(events.releases, 0);
    pelm_pc_release(pc);
    EXPECT_EQ(events.releases, 1);
  }
  {
    PcEvents events;
    const pelm_pc_callbacks table = events.table();
    char* error = nullptr;
    pelm_pc* pc = pelm_factory_create_pc(factory, nullptr, &table, &error);
    EXPECT_NE(pc, nullptr) << "NULL configuration";
    pelm_pc_release(pc);
  }
  // Refused by the library (a URL it cannot parse, a TURN server without a
  // user name): NULL with its message, and the table is given back once.
  const pelm_ice_server bad[] = {{"foo:1", nullptr, nullptr},
                                 {"turn:127.0.0.1:3478", nullptr, "secret"}};
  for (const pelm_ice_server& server : bad) {
    const pelm_ice_config refused{&server, 1, 0};
    PcEvents events;
    const pelm_pc_callbacks table = events.table();
    char* error = nullptr;
    EXPECT_EQ(pelm_factory_create_pc(factory, &refused, &table, &error), nullptr) << server.url;
    EXPECT_FALSE(take(error).empty());
    EXPECT_EQ(events.releases, 1);
  }
  pelm_factory_release(factory);
}

TEST(PeerConnection, SdpRequestsOnMissingObjectsFailOnTheCallingThread) {
  struct Row {
    const char* what;
    std::function<void(const pelm_sdp_callbacks*)> call;
    const char* message;
  };
  const Row rows[] = {
      {"offer", [](const pelm_sdp_callbacks* t) { pelm_pc_create_offer(nullptr, nullptr, t); },
       "peer connection not initialized"},
      {"local",
       [](const pelm_sdp_callbacks* t) { pelm_pc_set_local_description(nullptr, 0, "v=0", t); },
       "invalid arguments"},
      {"remote",
       [](const pelm_sdp_callbacks* t) { pelm_pc_set_remote_description(nullptr, 2, "v=0", t); },
       "invalid arguments"},
  };
  for (const Row& row : rows) {
    SdpResult result;
    const pelm_sdp_callbacks table = result.set_table();
    row.call(&table);
    EXPECT_EQ(result.failures, 1) << row.what;
    EXPECT_EQ(result.text, row.message) << row.what;
    EXPECT_EQ(result.releases, 1) << row.what;
    EXPECT_EQ(result.release_thread, std::this_thread::get_id()) << row.what;
  }
  pelm_pc_create_offer(nullptr, nullptr, nullptr);  // no table: nothing to call
}

TEST(PeerConnection, DescriptionsParseOrFailAndUnknownTypesAreOffers) {
  pelm_factory* factory = pelm_factory_create(0);
  ASSERT_NE(factory, nullptr);
  pelm_pc_callbacks quiet{};
  pelm_pc* offerer = pelm_factory_create_pc(factory, nullptr, &quiet, nullptr);
  PcEvents events;
  const pelm_pc_callbacks table = events.table();
  pelm_pc* answerer = pelm_factory_create_pc(factory, nullptr, &table, nullptr);
  ASSERT_TRUE(offerer && answerer);
  pelm_dc* channel = pelm_pc_create_data_channel(offerer, "pelm-control", nullptr, nullptr);
  ASSERT_NE(channel, nullptr);
  const std::string offer = make_offer(offerer);
  EXPECT_NE(offer.find("m=application"), std::string::npos);
  EXPECT_EQ(offer.find("m=video"), std::string::npos) << "mode 0: data channels only";

  {
    SdpResult result;
    const pelm_sdp_callbacks t = result.set_table();
    pelm_pc_set_local_description(offerer, 0, nullptr, &t);
    EXPECT_EQ(result.text, "invalid arguments");
    EXPECT_EQ(result.releases, 1);
  }
  {
    SdpResult result;
    const pelm_sdp_callbacks t = result.set_table();
    pelm_pc_set_remote_description(answerer, 2, "this is no SDP", &t);
    EXPECT_EQ(result.text, "failed to parse SDP");
    EXPECT_EQ(result.release_thread, std::this_thread::get_id());
  }
  char* error = nullptr;
  EXPECT_EQ(pelm_pc_add_ice_candidate(
                answerer, "candidate:1 1 udp 2122260223 127.0.0.1 50000 typ host", "0", 0, &error),
            2)
      << "no remote description yet";
  EXPECT_EQ(take(error), "AddIceCandidate failed");
  {
    SdpResult result;
    const pelm_sdp_callbacks t = result.set_table();
    pelm_pc_set_remote_description(answerer, 9, offer.c_str(), &t);  // 9: an offer
    ASSERT_TRUE(result.wait_released());
    EXPECT_EQ(result.successes, 1) << result.text;
    EXPECT_TRUE(events.wait_signaling(3)) << "have-remote-offer";
  }
  // A NULL sdp_mid is the empty one: the m-line index finds the section.
  error = nullptr;
  EXPECT_EQ(
      pelm_pc_add_ice_candidate(answerer, "candidate:1 1 udp 2122260223 127.0.0.1 50000 typ host",
                                nullptr, 0, &error),
      0)
      << take(error);
  error = nullptr;
  EXPECT_EQ(pelm_pc_add_ice_candidate(answerer, "candidate:garbage", "0", 0, &error), 1);
  EXPECT_FALSE(take(error).empty()) << "the parse error's description";
  error = nullptr;
  EXPECT_EQ(pelm_pc_add_ice_candidate(nullptr, "x", "0", 0, &error), 1);
  EXPECT_EQ(take(error), "invalid arguments");
  EXPECT_EQ(pelm_pc_add_ice_candidate(answerer, nullptr, "0", 0, nullptr), 1);

  pelm_dc_release(channel);
  pelm_pc_release(offerer);
  pelm_pc_release(answerer);
  EXPECT_EQ(events.releases, 1);
  pelm_factory_release(factory);
}

TEST(PeerConnection, SctpSizeIsUnknownWithoutATransport) {
  EXPECT_EQ(pelm_pc_sctp_max_message_size(nullptr), -1.0);
  pelm_factory* factory = pelm_factory_create(3);
  pelm_pc_callbacks quiet{};
  pelm_pc* pc = pelm_factory_create_pc(factory, nullptr, &quiet, nullptr);
  EXPECT_EQ(pelm_pc_sctp_max_message_size(pc), -1.0);
  pelm_pc_release(pc);
  pelm_factory_release(factory);
}

TEST(DataChannel, MissingHandlesAnswerWithTheDefaults) {
  EXPECT_EQ(pelm_dc_state(nullptr), 3);
  EXPECT_EQ(pelm_dc_buffered_amount(nullptr), 0u);
  EXPECT_EQ(pelm_dc_label(nullptr), nullptr);
  EXPECT_EQ(pelm_dc_addref(nullptr), nullptr);
  const uint8_t byte = 0;
  EXPECT_EQ(pelm_dc_send(nullptr, &byte, 1, 1, nullptr), 1);
  pelm_dc_release(nullptr);
  pelm_dc_close(nullptr);
  pelm_dc_clear_observer(nullptr);

  // A table for a missing handle is released at once, on this thread.
  struct Released {
    int count = 0;
    std::thread::id thread;
  } released;
  pelm_dc_callbacks table{};
  table.on_release = [](void* ud) {
    auto* r = static_cast<Released*>(ud);
    ++r->count;
    r->thread = std::this_thread::get_id();
  };
  table.user_data = &released;
  pelm_dc_set_observer(nullptr, &table);
  EXPECT_EQ(released.count, 1);
  EXPECT_EQ(released.thread, std::this_thread::get_id());

  char* error = nullptr;
  EXPECT_EQ(pelm_pc_create_data_channel(nullptr, "x", nullptr, &error), nullptr);
  EXPECT_EQ(take(error), "peer connection not initialized");
}

TEST(DataChannel, ChannelsBeforeNegotiationAreConnectingAndRefuseToSend) {
  pelm_factory* factory = pelm_factory_create(0);
  pelm_pc_callbacks quiet{};
  pelm_pc* pc = pelm_factory_create_pc(factory, nullptr, &quiet, nullptr);
  const pelm_dc_init video{0, 2, -1, nullptr, 0, -1};
  pelm_dc* channel = pelm_pc_create_data_channel(pc, "pelm-video", &video, nullptr);
  ASSERT_NE(channel, nullptr);
  EXPECT_EQ(take(pelm_dc_label(channel)), "pelm-video");
  EXPECT_EQ(pelm_dc_state(channel), 0);
  EXPECT_EQ(pelm_dc_buffered_amount(channel), 0u);
  char* error = nullptr;
  const uint8_t bytes[3] = {1, 2, 3};
  EXPECT_EQ(pelm_dc_send(channel, bytes, 3, 1, &error), 2) << "not open: refused, not queued";
  EXPECT_FALSE(take(error).empty());
  EXPECT_EQ(pelm_dc_send(channel, nullptr, 5, 1, nullptr), 1);

  pelm_dc* unnamed = pelm_pc_create_data_channel(pc, nullptr, nullptr, nullptr);
  ASSERT_NE(unnamed, nullptr);
  EXPECT_EQ(take(pelm_dc_label(unnamed)), "");

  // Out-of-band channels need an id the transport can carry.
  const pelm_dc_init bad{1, -1, -1, nullptr, 1, 70000};
  error = nullptr;
  EXPECT_EQ(pelm_pc_create_data_channel(pc, "bad", &bad, &error), nullptr);
  EXPECT_FALSE(take(error).empty());

  // The channel handle keeps its factory alive past the connection.
  int released = 0;
  pelm_dc_callbacks table{};
  table.on_release = [](void* ud) { ++*static_cast<int*>(ud); };
  table.user_data = &released;
  pelm_dc_set_observer(channel, &table);
  pelm_pc_release(pc);
  pelm_factory_release(factory);
  EXPECT_EQ(take(pelm_dc_label(channel)), "pelm-video") << "still answers";
  EXPECT_EQ(released, 0);
  pelm_dc_release(unnamed);
  pelm_dc_release(channel);
  EXPECT_EQ(released, 1);
  EXPECT_FALSE(thread_names().count("pelm-signaling"));
}

TEST(VideoSource, PushChecksItsArguments) {
  pelm_video_source* source = pelm_video_source_create();
  ASSERT_NE(source, nullptr);
  const int w = 64, h = 32;
  std::vector<uint8_t> y(w * h, 0x80), u(w * h / 4, 0x40), v(w * h / 4, 0xC0);
  EXPECT_EQ(
      pelm_video_source_push_i420(nullptr, y.data(), w, u.data(), w / 2, v.data(), w / 2, w, h, 0),
      1);
  EXPECT_EQ(
      pelm_video_source_push_i420(source, y.data(), w, nullptr, w / 2, v.data(), w / 2, w, h, 0),
      1);
  EXPECT_EQ(
      pelm_video_source_push_i420(source, y.data(), w, u.data(), w / 2, v.data(), w / 2, 0, h, 0),
      1);
  EXPECT_EQ(
      pelm_video_source_push_i420(source, y.data(), w, u.data(), w / 2, v.data(), w / 2, w, -1, 0),
      1);
  EXPECT_EQ(pelm_video_source_push_i420(source, y.data(), w, u.data(), w / 2, v.data(), w / 2, w, h,
                                        pelm_time_micros()),
            0)
      << "a frame without sinks is simply not delivered anywhere";
  EXPECT_EQ(pelm_video_source_addref(source), source);
  pelm_video_source_release(source);
  pelm_video_source_release(source);
  pelm_video_source_release(nullptr);
}

TEST(VideoSource, TrackArgumentsAreChecked) {
  pelm_factory* factory = pelm_factory_create(1);
  pelm_pc_callbacks quiet{};
  pelm_pc* pc = pelm_factory_create_pc(factory, nullptr, &quiet, nullptr);
  pelm_video_source* source = pelm_video_source_create();
  char* error = nullptr;
  EXPECT_EQ(pelm_pc_add_video_track(nullptr, source, nullptr, nullptr, 0, 0, &error), 1);
  EXPECT_EQ(take(error), "peer connection handle invalid");
  error = nullptr;
  EXPECT_EQ(pelm_pc_add_video_track(pc, nullptr, nullptr, nullptr, 0, 0, &error), 1);
  EXPECT_EQ(take(error), "video source handle invalid");
  // Defaults: track id "pelm-video", no stream, and 1920 x 0 sets no limit.
  error = nullptr;
  EXPECT_EQ(pelm_pc_add_video_track(pc, source, nullptr, nullptr, 1920, 0, &error), 0)
      << take(error);
  const std::string offer = make_offer(pc);
  EXPECT_NE(offer.find("a=msid:- pelm-video"), std::string::npos) << offer;
  pelm_video_source_release(source);
  pelm_pc_release(pc);
  pelm_factory_release(factory);
}

// The video's bitrate is set before the offer, on senders not negotiated yet.
TEST(VideoSource, BitrateIsCheckedAndTakenBeforeNegotiation) {
  pelm_factory* factory = pelm_factory_create(1);
  pelm_pc_callbacks quiet{};
  pelm_pc* pc = pelm_factory_create_pc(factory, nullptr, &quiet, nullptr);
  pelm_video_source* source = pelm_video_source_create();
  char* error = nullptr;
  EXPECT_EQ(pelm_pc_set_video_bitrate(nullptr, 1, 2, 3, &error), 1);
  EXPECT_EQ(take(error), "peer connection handle invalid");
  struct Rates {
    int32_t min, start, max;
  };
  for (const Rates r : {Rates{0, 1, 2}, Rates{-5, 1, 2}, Rates{3, 2, 4}, Rates{1, 5, 4}}) {
    error = nullptr;
    EXPECT_EQ(pelm_pc_set_video_bitrate(pc, r.min, r.start, r.max, &error), 1)
        << r.min << " " << r.start << " " << r.max;
    EXPECT_EQ(take(error), "bitrates must satisfy 0 < min <= start <= max");
  }
  error = nullptr;
  ASSERT_EQ(
      pelm_pc_add_video_track(pc, source, "pelm-wgc-screen", "pelm-screen", 1920, 1080, &error), 0)
      << take(error);
  error = nullptr;
  EXPECT_EQ(pelm_pc_set_video_bitrate(pc, 250'000, 2'000'000, 12'000'000, &error), 0)
      << take(error);
  EXPECT_NE(make_offer(pc).find("m=video"), std::string::npos);
  pelm_video_source_release(source);
  pelm_pc_release(pc);
  pelm_factory_release(factory);
}

}  // namespace
