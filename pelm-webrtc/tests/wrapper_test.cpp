// The wrapper's conversions, its checks before anything native is made, and
// its trampolines driven the way the native layer drives them.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>

#include "pelm-webrtc/src/detail/trampolines.hpp"
#include "pelm-webrtc/tests/support.hpp"

namespace pelm_webrtc {
namespace {

using testing::Event;
using testing::EventQueue;
using testing::QueueDcObserver;
using testing::QueuePcObserver;
using testing::run;

char* native_text(const char* text) {
  char* copy = static_cast<char*>(std::malloc(std::strlen(text) + 1));
  std::strcpy(copy, text);
  return copy;
}

TEST(Error, DisplayAndDebugForms) {
  struct Row {
    Error error;
    const char* display;
    const char* debug;
  };
  const Row rows[] = {
      {Error::factory_create_failed(), "factory creation failed", "FactoryCreateFailed"},
      {Error::pc_create_failed("x"), "peer connection creation failed: x", "PcCreateFailed(\"x\")"},
      {Error::data_channel_create_failed("y"), "data channel creation failed: y",
       "DataChannelCreateFailed(\"y\")"},
      {Error::invalid_argument("ICE username contains NUL"),
       "invalid argument: ICE username contains NUL",
       "InvalidArgument(\"ICE username contains NUL\")"},
      {Error::internal("say \"hi\""), "internal: say \"hi\"", "Internal(\"say \\\"hi\\\"\")"},
      {Error::not_ready(), "not ready", "NotReady"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(row.error.to_string(), row.display);
    EXPECT_EQ(row.error.debug_string(), row.debug);
  }
}

TEST(Error, NativeCodesMapTheSameWayEverywhere) {
  EXPECT_TRUE(map_code(0, nullptr).has_value());
  EXPECT_TRUE(map_code(0, native_text("ignored")).has_value());
  EXPECT_EQ(map_code(1, native_text("invalid arguments")).error(),
            Error::invalid_argument("invalid arguments"));
  EXPECT_EQ(map_code(2, native_text("AddIceCandidate failed")).error(),
            Error::internal("AddIceCandidate failed"));
  EXPECT_EQ(map_code(2, nullptr).error(), Error::internal(""));
  EXPECT_EQ(map_code(7, native_text("whatever")).error(), Error::not_ready());
  EXPECT_EQ(map_code(-1, nullptr).error(), Error::not_ready());
}

TEST(ShimString, NullIsEmptyAndInvalidUtf8IsReplaced) {
  EXPECT_EQ(shim_string(nullptr), "");
  EXPECT_EQ(shim_string(native_text("caf\xC3\xA9")), "caf\xC3\xA9");
  const std::string replacement = "\xEF\xBF\xBD";
  struct Row {
    std::string in;
    std::string out;
  };
  const Row rows[] = {
      {"plain", "plain"},
      {"a\xFF"
       "b",
       "a" + replacement + "b"},
      {"\xC3", replacement},                                      // cut two-byte sequence
      {"\xE2\x82", replacement},                                  // one maximal subpart
      {"\xE2\x82\xAC", "\xE2\x82\xAC"},                           // euro sign kept
      {"\xED\xA0\x80", replacement + replacement + replacement},  // surrogate
      {"\xC0\xAF", replacement + replacement},                    // overlong
      {"\xF0\x9F\x98\x80!", "\xF0\x9F\x98\x80!"},
      {"\xF4\x90\x80\x80", replacement + replacement + replacement + replacement},
  };
  for (const Row& row : rows)
    EXPECT_EQ(shim_string(native_text(row.in.c_str())), row.out) << row.in;
}

TEST(SdpType, NamesAndNativeNumbers) {
  EXPECT_EQ(sdp_type_name(SdpType::Offer), "Offer");
  EXPECT_EQ(sdp_type_name(SdpType::PrAnswer), "PrAnswer");
  EXPECT_EQ(sdp_type_name(SdpType::Answer), "Answer");
  EXPECT_EQ(sdp_type_name(SdpType::Rollback), "Rollback");
  EXPECT_EQ(sdp_type_from_native(2), SdpType::Answer);
  EXPECT_EQ(sdp_type_from_native(9), SdpType::Offer);
  EXPECT_EQ(sdp_type_from_native(-1), SdpType::Offer);
}

// A NUL in a server's text is found before anything native is made: with no
// factory at all, reaching the native layer would give PcCreateFailed.
TEST(PeerConnectionCreate, NulInServerTextsIsRefusedInOrder) {
  auto dropped = std::make_shared<std::atomic<int>>(0);
  auto events = std::make_shared<EventQueue>();
  const std::string with_nul("a\0b", 3);
  struct Row {
    RtcConfiguration config;
    const char* text;
  };
  const Row rows[] = {
      {{{{"turn:x", with_nul, std::nullopt}}, 1}, "ICE username contains NUL"},
      {{{{"turn:x", "u", pelm_base::secret::SecretString(with_nul)}}, 1},
       "ICE credential contains NUL"},
      {{{{with_nul, std::nullopt, std::nullopt}}, 0}, "ICE URL contains NUL"},
      // URLs of every server are checked before any user name.
      {{{{"turn:x", with_nul, std::nullopt}, {with_nul, std::nullopt, std::nullopt}}, 0},
       "ICE URL contains NUL"},
      {{{{"turn:x", "u", pelm_base::secret::SecretString(with_nul)},
         {"turn:y", with_nul, std::nullopt}},
        0},
       "ICE username contains NUL"},
  };
  int made = 0;
  for (const Row& row : rows) {
    auto result = PeerConnection::create(nullptr, row.config,
                                         std::make_unique<QueuePcObserver>(events, dropped));
    ++made;
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), Error::invalid_argument(row.text));
    EXPECT_EQ(dropped->load(), made) << "the observer is dropped with the refused request";
  }
  EXPECT_EQ(Error::invalid_argument("ICE username contains NUL").to_string(),
            "invalid argument: ICE username contains NUL");
}

TEST(PeerConnectionCreate, MissingFactoryGivesTheNativeTextAndDropsTheObserverOnce) {
  auto dropped = std::make_shared<std::atomic<int>>(0);
  auto result = PeerConnection::create(
      nullptr, {}, std::make_unique<QueuePcObserver>(std::make_shared<EventQueue>(), dropped));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), Error::pc_create_failed("factory not initialized"));
  EXPECT_EQ(dropped->load(), 1);
}

// The SDP trampolines share one record: the first completion wins, release
// closes a slot that never received a value.
TEST(SdpSlots, ReleaseWithoutCompletionCancels) {
  boost::asio::io_context io;
  auto slot = std::make_shared<detail::OneShot<SessionDescription>>();
  const pelm_sdp_callbacks table = detail::offer_callbacks(slot);
  table.on_release(table.user_data);
  auto result = boost::asio::co_spawn(io, slot->receive(), boost::asio::use_future);
  io.run();
  EXPECT_FALSE(result.get().has_value());
}

TEST(SdpSlots, FirstCompletionWinsAndLaterOnesAreIgnored) {
  boost::asio::io_context io;
  auto slot = std::make_shared<detail::OneShot<SessionDescription>>();
  const pelm_sdp_callbacks table = detail::offer_callbacks(slot);
  table.on_success.offer(table.user_data, 0, "v=0\r\n");
  table.on_failure(table.user_data, "late failure");
  table.on_success.offer(table.user_data, 2, "late success");
  table.on_release(table.user_data);
  auto future = boost::asio::co_spawn(io, slot->receive(), boost::asio::use_future);
  io.run();
  auto value = future.get();
  ASSERT_TRUE(value.has_value());
  ASSERT_TRUE(value->has_value());
  EXPECT_EQ((*value)->type, SdpType::Offer);
  EXPECT_EQ((*value)->sdp, "v=0\r\n");
}

TEST(SdpSlots, FailureCarriesTheNativeMessage) {
  boost::asio::io_context io;
  auto slot = std::make_shared<detail::OneShot<void>>();
  const pelm_sdp_callbacks table = detail::set_callbacks(slot);
  table.on_failure(table.user_data, "failed to parse SDP");
  table.on_release(table.user_data);
  auto future = boost::asio::co_spawn(io, slot->receive(), boost::asio::use_future);
  io.run();
  auto value = future.get();
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(value->error(), "failed to parse SDP");
}

TEST(SdpSlots, CancelledWaitThrowsAndALateValueIsDiscarded) {
  boost::asio::io_context io;
  auto slot = std::make_shared<detail::OneShot<void>>();
  boost::asio::cancellation_signal cancel;
  auto future = boost::asio::co_spawn(
      io, slot->receive(),
      boost::asio::bind_cancellation_slot(cancel.slot(), boost::asio::use_future));
  io.poll();  // the task is now waiting
  EXPECT_FALSE(io.stopped()) << "a waiting task keeps its context busy";
  cancel.emit(boost::asio::cancellation_type::terminal);
  io.run();
  EXPECT_THROW(future.get(), boost::system::system_error);
  slot->send({});  // nobody waits: discarded
}

// The sending thread may drop the last reference after the task's context is
// gone.
TEST(SdpSlots, SenderMayOutliveTheWaitingContext) {
  auto slot = std::make_shared<detail::OneShot<SessionDescription>>();
  std::weak_ptr<detail::OneShot<SessionDescription>> watch = slot;
  auto sender = slot;
  std::optional<std::expected<SessionDescription, std::string>> got;
  {
    boost::asio::io_context io;
    auto future = boost::asio::co_spawn(io, slot->receive(), boost::asio::use_future);
    slot.reset();
    io.poll();
    std::thread([&] { sender->send(SessionDescription{SdpType::Offer, "v=0"}); }).join();
    io.run();
    got = future.get();
  }
  sender.reset();
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->sdp, "v=0");
  EXPECT_TRUE(watch.expired());
}

TEST(SdpSlots, CompletionRunsOnceOrIsDroppedUncalled) {
  int calls = 0;
  std::string seen;
  {
    const pelm_sdp_callbacks table =
        detail::completion_callbacks([&](std::expected<void, std::string> r) {
          ++calls;
          seen = r ? "ok" : r.error();
        });
    table.on_failure(table.user_data, "bad answer");
    table.on_success.done(table.user_data);
    table.on_release(table.user_data);
  }
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(seen, "bad answer");

  auto alive = std::make_shared<int>(0);
  std::weak_ptr<int> watch = alive;
  const pelm_sdp_callbacks table = detail::completion_callbacks(
      [alive = std::move(alive), &calls](std::expected<void, std::string>) { ++calls; });
  table.on_release(table.user_data);
  EXPECT_EQ(calls, 1) << "a released request never runs its completion";
  EXPECT_TRUE(watch.expired()) << "and the completion is dropped";
}

TEST(Trampolines, EmptyMessageIsAnEmptyViewWhateverThePointer) {
  auto events = std::make_shared<EventQueue>();
  auto dropped = std::make_shared<std::atomic<int>>(0);
  const pelm_dc_callbacks table =
      detail::dc_callbacks(new QueueDcObserver("pelm-control", events, dropped));
  const std::uint8_t junk[4] = {1, 2, 3, 4};
  table.on_message(table.user_data, junk, 0, 1);
  table.on_message(table.user_data, nullptr, 0, 0);
  table.on_max_message_size(table.user_data, 4294967296ull + 7);
  table.on_release(table.user_data);
  EXPECT_EQ(dropped->load(), 1);

  auto first = events->pop_for(std::chrono::milliseconds(0));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->kind, Event::Kind::Message);
  EXPECT_TRUE(first->bytes.empty());
  EXPECT_TRUE(first->binary);
  auto second = events->pop_for(std::chrono::milliseconds(0));
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->bytes.empty());
  EXPECT_FALSE(second->binary);
  auto third = events->pop_for(std::chrono::milliseconds(0));
  ASSERT_TRUE(third);
  EXPECT_EQ(third->value, 4294967296ull + 7) << "the wrapper passes the size on unchanged";
}

TEST(Trampolines, PeerConnectionTableForwardsInSlotOrder) {
  auto events = std::make_shared<EventQueue>();
  auto dropped = std::make_shared<std::atomic<int>>(0);
  const pelm_pc_callbacks table = detail::pc_callbacks(new QueuePcObserver(events, dropped));
  table.on_signaling_change(table.user_data, 1);
  table.on_connection_change(table.user_data, 4);
  table.on_ice_gathering_change(table.user_data, 2);
  table.on_ice_candidate(table.user_data, "candidate:1 1 udp 1 127.0.0.1 9 typ host", "0\xFF", 3);
  table.on_data_channel(table.user_data, nullptr);
  table.on_renegotiation_needed(table.user_data);
  table.on_release(table.user_data);
  EXPECT_EQ(dropped->load(), 1);

  const Event::Kind kinds[] = {Event::Kind::Signaling, Event::Kind::Connection,
                               Event::Kind::Gathering, Event::Kind::Candidate,
                               Event::Kind::RemoteChannel};
  const std::int32_t states[] = {1, 4, 2};
  for (int i = 0; i < 5; ++i) {
    auto e = events->pop_for(std::chrono::milliseconds(0));
    ASSERT_TRUE(e) << i;
    EXPECT_EQ(e->kind, kinds[i]);
    if (i < 3) {
      EXPECT_EQ(e->state, states[i]);
    }
    if (i == 3) {
      EXPECT_EQ(e->candidate, "candidate:1 1 udp 1 127.0.0.1 9 typ host");
      EXPECT_EQ(e->sdp_mid, "0\xEF\xBF\xBD");
      EXPECT_EQ(e->sdp_mline_index, 3);
    }
  }
  EXPECT_FALSE(events->pop_for(std::chrono::milliseconds(0))) << "renegotiation posts nothing";
}

TEST(PeerConnectionSdp, NulInDescriptionsNeverReachesTheNativeLayer) {
  auto factory = Factory::create(0);
  ASSERT_TRUE(factory);
  auto pc = PeerConnection::create(
      factory->raw(), {},
      std::make_unique<QueuePcObserver>(std::make_shared<EventQueue>(), nullptr));
  ASSERT_TRUE(pc);
  const std::string sdp("v=0\0x", 5);
  auto local = run(pc->set_local_description(SdpType::Offer, sdp));
  ASSERT_FALSE(local);
  EXPECT_EQ(local.error(), "SDP contains NUL");

  std::string remote;
  pc->set_remote_description(SdpType::Answer, sdp,
                             [&](std::expected<void, std::string> r) { remote = r.error(); });
  EXPECT_EQ(remote, "SDP contains NUL") << "completed at once on the calling thread";

  EXPECT_EQ(pc->add_ice_candidate(std::string("a\0", 2), "0", 0).error(),
            Error::invalid_argument("NUL"));
  EXPECT_EQ(pc->create_data_channel(std::string("x\0", 2), {}).error(),
            Error::invalid_argument("label has NUL"));
  EXPECT_THROW(
      (void)pc->create_data_channel("x", DataChannelInit{.protocol = std::string("p\0", 2)}),
      std::logic_error);
  pelm_video_source* source = pelm_video_source_create();
  EXPECT_EQ(pc->add_video_track(source, std::string("t\0", 2), "s", std::nullopt).error(),
            Error::invalid_argument("track_id has NUL"));
  EXPECT_EQ(pc->add_video_track(source, "t", std::string("s\0", 2), std::nullopt).error(),
            Error::invalid_argument("stream_id has NUL"));
  pelm_video_source_release(source);
}

TEST(PeerConnectionSdp, NativeFailuresArriveAsTexts) {
  auto factory = Factory::create(0);
  ASSERT_TRUE(factory);
  auto pc = PeerConnection::create(
      factory->raw(), {},
      std::make_unique<QueuePcObserver>(std::make_shared<EventQueue>(), nullptr));
  ASSERT_TRUE(pc);
  auto local = run(pc->set_local_description(SdpType::Offer, "not an sdp"));
  ASSERT_FALSE(local);
  EXPECT_EQ(local.error(), "failed to parse SDP");
  EXPECT_EQ(pc->add_ice_candidate("candidate:garbage", "0", 0).error().kind(),
            Error::Kind::InvalidArgument);
  EXPECT_EQ(pc->sctp_max_message_size(), -1.0);
}

TEST(DataChannelHandle, EmptyHandleAnswersLikeAMissingChannel) {
  DataChannel empty;
  EXPECT_EQ(empty.state(), 3);
  EXPECT_EQ(empty.buffered_amount(), 0u);
  EXPECT_EQ(empty.label(), "");
  const std::uint8_t byte = 1;
  EXPECT_EQ(empty.send({&byte, 1}, true).error().kind(), Error::Kind::InvalidArgument);
  auto dropped = std::make_shared<std::atomic<int>>(0);
  empty.set_observer(
      std::make_unique<QueueDcObserver>("x", std::make_shared<EventQueue>(), dropped));
  EXPECT_EQ(dropped->load(), 1) << "a refused observer is released at once";
  DataChannel copy = empty;
  EXPECT_FALSE(copy);
}

}  // namespace
}  // namespace pelm_webrtc
