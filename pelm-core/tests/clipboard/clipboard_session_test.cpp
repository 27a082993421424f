// The CLP1 session against a scripted client: the link checks, both
// transfer directions, back-pressure, Cancel and Error matching, and stop.
#include <gtest/gtest.h>

#include <deque>
#include <limits>
#include <string>
#include <vector>

#include "pelm-core/src/clipboard/protocol/protocol.hpp"
#include "pelm-core/src/clipboard/session/session.hpp"
#include "pelm-core/src/clipboard/sha256.hpp"
#include "pelm-core/tests/clipboard/codec_support.hpp"
#include "pelm-core/tests/clipboard/session_support.hpp"

namespace pelm_core::clipboard {
namespace {

using namespace protocol;
using session::ClipboardSession;
using session::Deferred;
using testing::bytes_of;
using testing::FakePlatform;
using testing::FakePlatformState;

constexpr const char* kConnection = "11111111-1111-4111-8111-111111111111";
constexpr const char* kAttempt = "22222222-2222-4222-8222-222222222222";
constexpr const char* kAgent = "33333333-3333-4333-8333-333333333333";

ClipboardPolicy valid_policy() {
  ClipboardPolicy p;
  p.version = 1;
  p.enabled = true;
  p.direction = "bidirectional";
  p.formats = {std::string(kMimeText), std::string(kMimeHtml), std::string(kMimeRtf),
               std::string(kMimePng)};
  p.files = true;
  p.max_text_bytes = 1048576;
  p.max_image_bytes = 8388608;
  p.max_formats = 16;
  p.auto_sync = false;
  p.initial_sync = "none";
  return p;
}

Bytes png_of_size(std::size_t size) {
  Bytes b = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A, 0, 0, 0, 13, 'I', 'H', 'D', 'R', 0,
             0,    0,   1,   0,   0,    0,    1,    8,    6, 0, 0, 0,  0,   0,   0,   0};
  b.resize(std::max(size, b.size()), 0);
  return b;
}

// The session, its callbacks and a client that speaks to it.
class Harness {
 public:
  explicit Harness(ClipboardPolicy policy = valid_policy(), const char* connection = kConnection) {
    state = std::make_shared<FakePlatformState>();
    session::SessionCallbacks cb;
    cb.send = [this](Bytes frame) {
      if (refuse_sends) return false;
      buffered += grow_per_frame;
      sent.push_back(std::move(frame));
      return true;
    };
    cb.deferred_sink = std::make_shared<const std::function<void(Deferred)>>(
        [this](Deferred d) { deferred.push_back(std::move(d)); });
    cb.failure = [this](bool fail_attempt) { failures.push_back(fail_attempt); };
    cb.message_limit = [this] { return limit; };
    cb.buffered_amount = [this] { return buffered; };
    s = ClipboardSession::create(connection, kAttempt, kAgent, std::move(policy), std::move(cb),
                                 std::make_unique<FakePlatform>(state), 16384);
    client_endpoint = testing::uuid_seq(0x70);
  }

  // Opens the channel and accepts the agent's Hello with a client Hello.
  void link(std::uint8_t direction = 3, std::uint32_t max_frame = 65536,
            std::uint32_t max_chunk = 16384) {
    s->on_channel_open();
    Hello h;
    h.role = 1;
    h.direction = direction;
    h.capabilities = 3;
    h.max_frame_bytes = max_frame;
    h.max_chunk_bytes = max_chunk;
    h.max_transfer_bytes = 1 << 24;
    h.max_item_bytes = 1 << 24;
    h.request_window = 1;
    h.mimes = {std::string(kMimeText)};
    send(kHello, {}, 0, *encode_hello(h));
  }

  Bytes frame(std::uint16_t type, const Generation& g, std::uint64_t request_id,
              std::span<const std::uint8_t> payload) {
    FrameHeader h;
    h.frame_type = type;
    h.connection_id = parse_uuid_text(kConnection);
    h.attempt_id = parse_uuid_text(kAttempt);
    h.agent_instance_id = parse_uuid_text(kAgent);
    h.sender_endpoint = client_endpoint;
    h.generation = g;
    h.sequence = ++client_sequence;
    h.request_id = request_id;
    return *encode_frame(h, payload);
  }
  void send(std::uint16_t type, const Generation& g, std::uint64_t request_id,
            std::span<const std::uint8_t> payload) {
    s->on_message(frame(type, g, request_id, payload));
  }
  void run_deferred() {
    while (!deferred.empty()) {
      Deferred d = std::move(deferred.front());
      deferred.pop_front();
      s->handle_deferred(std::move(d));
    }
  }

  // Frames the agent sent since the last call.
  std::vector<Frame> take() {
    std::vector<Frame> out;
    for (; taken < sent.size(); ++taken) {
      auto f = decode_frame(sent[taken]);
      EXPECT_TRUE(f) << f.error().to_string();
      if (f) out.push_back(std::move(*f));
    }
    return out;
  }
  Frame take_one() {
    auto frames = take();
    EXPECT_EQ(frames.size(), 1u);
    return frames.empty() ? Frame{} : frames.back();
  }
  // The one Error frame the agent sent since the last call.
  ErrorPayload take_error() {
    Frame f = take_one();
    EXPECT_EQ(f.header.frame_type, kError);
    auto e = decode_error(f.payload);
    EXPECT_TRUE(e);
    return e ? *e : ErrorPayload{};
  }

  // Asks for the agent's clipboard and completes the snapshot with `formats`.
  Frame publish(std::vector<platform::NativeFormat> formats, std::uint64_t request_id = 1) {
    send(kMetadataRequest, {}, request_id, encode_metadata_request(1));
    EXPECT_FALSE(state->snapshot_completions.empty());
    state->snapshot_completions.back()(platform::PlatformOutcome::success(), std::move(formats), {},
                                       5);
    run_deferred();
    return take_one();
  }

  std::shared_ptr<FakePlatformState> state;
  std::unique_ptr<ClipboardSession> s;
  std::vector<Bytes> sent;
  std::size_t taken = 0;
  std::deque<Deferred> deferred;
  std::vector<bool> failures;
  std::uint32_t limit = 65536;
  std::uint64_t buffered = 0;
  std::uint64_t grow_per_frame = 0;
  bool refuse_sends = false;
  Uuid client_endpoint{};
  std::uint64_t client_sequence = 0;
};

TEST(ClipboardSessionOpen, InvalidPoliciesAreRefusedWithoutHello) {
  struct Case {
    const char* name;
    std::function<void(ClipboardPolicy&)> change;
  };
  const Case cases[] = {
      {"disabled direction", [](ClipboardPolicy& p) { p.direction = "disabled"; }},
      {"auto sync", [](ClipboardPolicy& p) { p.auto_sync = true; }},
      {"initial sync", [](ClipboardPolicy& p) { p.initial_sync = "full"; }},
      {"max formats 17", [](ClipboardPolicy& p) { p.max_formats = 17; }},
      {"max formats below count", [](ClipboardPolicy& p) { p.max_formats = 3; }},
      {"unknown format", [](ClipboardPolicy& p) { p.formats.push_back("text/csv"); }},
      {"repeated format",
       [](ClipboardPolicy& p) {
         p.formats = {"image/png", "image/png"};
       }},
      {"no formats", [](ClipboardPolicy& p) { p.formats.clear(); }},
      {"version 2", [](ClipboardPolicy& p) { p.version = 2; }},
      {"not enabled", [](ClipboardPolicy& p) { p.enabled = false; }},
      {"text limit 0", [](ClipboardPolicy& p) { p.max_text_bytes = 0; }},
      {"image limit over 64 MiB", [](ClipboardPolicy& p) { p.max_image_bytes = 67108865; }},
  };
  for (const Case& c : cases) {
    ClipboardPolicy p = valid_policy();
    c.change(p);
    Harness h(p);
    h.s->on_channel_open();
    const ErrorPayload e = h.take_error();
    EXPECT_EQ(e, (ErrorPayload{"invalid immutable clipboard policy", 4, kHello, true})) << c.name;
    EXPECT_EQ(h.failures, std::vector<bool>{false}) << c.name;
  }
  Harness zero_identity(valid_policy(), "not-a-uuid");
  zero_identity.s->on_channel_open();
  EXPECT_EQ(zero_identity.take_error().code, 4);
}

TEST(ClipboardSessionOpen, AgentHelloAndStatus) {
  ClipboardPolicy p = valid_policy();
  p.max_text_bytes = 1000;
  p.max_image_bytes = 5000;
  p.direction = "client_to_agent";
  Harness h(p);
  h.s->on_channel_open();
  EXPECT_EQ(h.state->starts, 1);
  Frame hello = h.take_one();
  EXPECT_EQ(hello.header.sequence, 1u);
  EXPECT_EQ(hello.header.sender_endpoint, h.s->local_endpoint());
  auto decoded = decode_hello(hello.payload);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->role, 2);
  EXPECT_EQ(decoded->clipboard_state, 4);
  EXPECT_EQ(decoded->direction, 2);
  EXPECT_EQ(decoded->capabilities, 7u);
  EXPECT_EQ(decoded->max_frame_bytes, 65536u);
  EXPECT_EQ(decoded->max_chunk_bytes, 16384u);
  EXPECT_EQ(decoded->max_transfer_bytes, 5000u);
  EXPECT_EQ(decoded->max_item_bytes, 5000u);
  EXPECT_EQ(decoded->mimes, p.formats);

  h.state->available = false;
  h.link();
  Frame status = h.take_one();
  EXPECT_EQ(status.header.frame_type, kStatus);
  EXPECT_EQ(*decode_status(status.payload), (Status{1, 2, 9}));
  EXPECT_TRUE(h.failures.empty());
}

TEST(ClipboardSessionOpen, TransportLimitMustFitAChunk) {
  // The limit falls to 152 after the agent's Hello went out: the peer
  // Hello is refused (the Error itself no longer fits either).
  Harness small;
  small.s->on_channel_open();
  small.take();
  small.limit = 152;
  small.send(kHello, {}, 0, *encode_hello(Hello{1, 0, 3, 3, 65536, 16384, 1000, 1000, 1, {}}));
  EXPECT_TRUE(small.take().empty());
  ASSERT_FALSE(small.failures.empty());
  EXPECT_FALSE(small.failures.back());
  // With the peer's own max_frame_bytes at 152 the Error goes out.
  Harness peer_small;
  peer_small.s->on_channel_open();
  peer_small.take();
  peer_small.send(kHello, {}, 0, *encode_hello(Hello{1, 0, 3, 3, 152, 16384, 1000, 1000, 1, {}}));
  EXPECT_TRUE(peer_small.take().empty());  // 152 bytes cannot carry the Error frame
  Harness enough;
  enough.s->on_channel_open();
  enough.take();
  enough.limit = 153;
  enough.send(kHello, {}, 0, *encode_hello(Hello{1, 0, 3, 3, 65536, 16384, 1000, 1000, 1, {}}));
  auto frames = enough.take();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].header.frame_type, kStatus);
  EXPECT_TRUE(enough.failures.empty());
}

TEST(ClipboardSessionLink, ViolationsOfIdentityOrderAndSequence) {
  {
    Harness h;
    h.s->on_channel_open();
    h.take();
    h.client_sequence = 1;  // the first frame carries 2
    h.send(kHello, {}, 0, *encode_hello(Hello{1, 0, 3, 3, 65536, 16384, 1000, 1000, 1, {}}));
    EXPECT_EQ(h.take_error(),
              (ErrorPayload{"clipboard Hello must be the peer's first frame", 3, kHello, true}));
    EXPECT_EQ(h.failures, std::vector<bool>{true});
  }
  {
    Harness h;
    h.s->on_channel_open();
    h.take();
    h.client_endpoint = Uuid{};
    h.send(kHello, {}, 0, *encode_hello(Hello{1, 0, 3, 3, 65536, 16384, 1000, 1000, 1, {}}));
    EXPECT_EQ(h.take_error().message, "clipboard Hello must be the peer's first frame");
  }
  {
    Harness h;
    h.link();
    h.take();
    --h.client_sequence;  // repeats the Hello's sequence
    h.send(kMetadataRequest, {}, 1, encode_metadata_request(1));
    EXPECT_EQ(h.take_error(), (ErrorPayload{"clipboard peer endpoint or sequence mismatch", 3,
                                            kMetadataRequest, true}));
    EXPECT_EQ(h.failures, std::vector<bool>{true});
  }
  {
    Harness h;
    h.link();
    h.take();
    Bytes f = h.frame(kStatus, {}, 0, *encode_status({4, 3, 0}));
    f[40] ^= 1;  // attempt id
    h.s->on_message(f);
    EXPECT_EQ(h.take_error(),
              (ErrorPayload{"clipboard frame identity mismatch", 3, kStatus, true}));
  }
  {
    Harness h;
    h.link();
    h.take();
    h.s->on_message(Bytes(100, 0));
    EXPECT_EQ(h.take_error(), (ErrorPayload{"invalid clipboard frame size", 1, kError, true}));
    EXPECT_EQ(h.failures, std::vector<bool>{false});
  }
}

TEST(ClipboardSessionLink, PeerHelloRules) {
  Harness h;
  h.s->on_channel_open();
  h.take();
  Hello peer{1, 0, 3, 3, 65536, 16384, 1000, 1000, 1, {"text/csv"}};
  h.send(kHello, {}, 0, *encode_hello(peer));
  EXPECT_EQ(h.take_error(),
            (ErrorPayload{"clipboard peer Hello expands attempt policy", 4, kHello, true}));

  Harness agent_role;
  agent_role.s->on_channel_open();
  agent_role.take();
  peer.mimes = {};
  peer.role = 2;
  agent_role.send(kHello, {}, 0, *encode_hello(peer));
  EXPECT_EQ(agent_role.take_error().message, "clipboard peer role or formats are invalid");

  Harness twice;
  twice.link();
  twice.take();
  peer.role = 1;
  twice.send(kHello, {}, 0, *encode_hello(peer));
  EXPECT_EQ(twice.take_error().message, "clipboard Hello has generation context");
}

TEST(ClipboardSessionPublish, UploadInChunksWithBackPressure) {
  Harness h;
  h.link();
  h.take();
  Bytes text(40000, 'a');
  Frame list = h.publish({{std::string(kMimeText), text}}, 9);
  ASSERT_EQ(list.header.frame_type, kFormatList);
  EXPECT_EQ(list.header.request_id, 9u);
  const Generation g{h.s->local_endpoint(), 1, 1};
  EXPECT_EQ(list.header.generation, g);
  EXPECT_EQ(*decode_format_list(list.payload),
            (std::vector<Format>{{std::string(kMimeText), 40000, 1, 1}}));
  ASSERT_EQ(h.state->snapshot_requests.size(), 1u);
  EXPECT_EQ(h.state->snapshot_requests[0].formats, valid_policy().formats);
  EXPECT_FALSE(h.state->snapshot_requests[0].include_files);

  // The channel is full after the DataBegin: the pump waits.
  h.buffered = 70000;
  h.send(kDataRequest, g, 20, encode_data_request({1, 3, 16384}));
  EXPECT_TRUE(h.take().empty());
  h.buffered = 0;
  h.s->pump_upload();
  std::vector<Frame> frames = h.take();
  ASSERT_EQ(frames.size(), 5u);
  auto begin = decode_data_begin(frames[0].payload);
  ASSERT_TRUE(begin);
  EXPECT_EQ(*begin, (DataBegin{1, 40000, 16384, 3, sha256(text)}));
  std::vector<std::size_t> sizes;
  for (int i = 1; i <= 3; ++i) {
    ASSERT_EQ(frames[i].header.frame_type, kDataChunk);
    EXPECT_EQ(frames[i].header.request_id, 20u);
    EXPECT_EQ(frames[i].header.generation, g);
    auto c = decode_data_chunk(frames[i].payload);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->chunk_index, static_cast<std::uint32_t>(i - 1));
    EXPECT_EQ(c->offset, 16384u * (i - 1));
    sizes.push_back(c->data.size());
  }
  EXPECT_EQ(sizes, (std::vector<std::size_t>{16384, 16384, 7232}));
  EXPECT_EQ(*decode_data_end(frames[4].payload), (DataEnd{1, 3, 40000, sha256(text)}));

  // A second request waits for the client's result.
  h.send(kDataRequest, g, 21, encode_data_request({1, 3, 16384}));
  EXPECT_EQ(h.take_error(),
            (ErrorPayload{"clipboard upload is already active", 12, kDataRequest, false}));
  h.send(kApplyResult, g, 20, encode_apply_result({1, 1, 0, 40000}));
  EXPECT_TRUE(h.take().empty());
  h.send(kDataRequest, g, 22, encode_data_request({1, 3, 16384}));
  EXPECT_EQ(h.take().size(), 5u);
  h.send(kApplyResult, g, 22, encode_apply_result({1, 1, 0, 39999}));
  EXPECT_EQ(h.take_error(), (ErrorPayload{"clipboard apply result does not match transfer", 1,
                                          kApplyResult, true}));
  EXPECT_EQ(h.failures, std::vector<bool>{false});
}

TEST(ClipboardSessionPublish, PausesMidChunksAndResumesOnPump) {
  Harness h;
  h.link();
  h.take();
  Frame list = h.publish({{std::string(kMimeText), Bytes(40000, 'c')}});
  // Every frame leaves 30,000 bytes in the channel: after the begin and one
  // chunk the buffer is above 65,536 and the pump stops.
  h.grow_per_frame = 30000;
  h.send(kDataRequest, list.header.generation, 2, encode_data_request({1, 3, 16384}));
  auto frames = h.take();
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[2].header.frame_type, kDataChunk);
  EXPECT_TRUE(h.deferred.empty());  // waits for the low-buffer signal
  h.grow_per_frame = 0;
  h.buffered = 0;
  h.s->pump_upload();
  frames = h.take();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(decode_data_chunk(frames[0].payload)->chunk_index, 2u);
  EXPECT_EQ(frames[1].header.frame_type, kDataEnd);
}

TEST(ClipboardSessionPublish, EmptyTextHasNoChunks) {
  Harness h;
  h.link();
  h.take();
  Frame list = h.publish({{std::string(kMimeText), {}}});
  h.send(kDataRequest, list.header.generation, 2, encode_data_request({1, 3, 16384}));
  auto frames = h.take();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(*decode_data_begin(frames[0].payload), (DataBegin{1, 0, 0, 0, sha256({})}));
  EXPECT_EQ(frames[1].header.frame_type, kDataEnd);
}

TEST(ClipboardSessionPublish, SnapshotFilteringAndRefusals) {
  {
    ClipboardPolicy p = valid_policy();
    p.max_formats = 2;
    p.formats = {std::string(kMimeHtml), std::string(kMimeText)};
    Harness h(p);
    h.link(3);
    h.take();
    Frame list = h.publish({{std::string(kMimeRtf), bytes_of("{\\rtf1}")},  // not in the policy
                            {std::string(kMimeText), bytes_of("t")},
                            {std::string(kMimeText), bytes_of("again")},
                            {std::string(kMimeHtml), bytes_of("<b>")}});
    EXPECT_EQ(*decode_format_list(list.payload),
              (std::vector<Format>{{std::string(kMimeText), 1, 1, 1},
                                   {std::string(kMimeHtml), 3, 2, 1}}));
  }
  {
    Harness h;
    h.link();
    h.take();
    Bytes broken = png_of_size(40);
    broken[1] = 'X';
    EXPECT_EQ(decode_error(h.publish({{std::string(kMimePng), broken}}).payload)->message,
              "local clipboard contains no valid policy format");
  }
  {
    Harness h;
    h.link();
    h.take();
    h.send(kMetadataRequest, {}, 1, encode_metadata_request(1));
    h.send(kMetadataRequest, {}, 2, encode_metadata_request(1));
    EXPECT_EQ(h.take_error(), (ErrorPayload{"clipboard snapshot request is already active", 12,
                                            kMetadataRequest, false}));
    // The first request still completes.
    h.state->snapshot_completions[0](platform::PlatformOutcome::success(),
                                     {{std::string(kMimeText), bytes_of("x")}}, {}, 1);
    h.run_deferred();
    Frame list = h.take_one();
    EXPECT_EQ(list.header.request_id, 1u);
    // Format ids 0 and 2 (one above the count).
    h.send(kDataRequest, list.header.generation, 3, encode_data_request({0, 3, 16384}));
    EXPECT_EQ(h.take_error().message, "invalid clipboard data request payload");
    h.send(kDataRequest, list.header.generation, 4, encode_data_request({2, 3, 16384}));
    EXPECT_EQ(h.take_error(),
              (ErrorPayload{"clipboard format id is unknown", 5, kDataRequest, false}));
    Generation stale = list.header.generation;
    stale.low = 7;
    h.send(kDataRequest, stale, 5, encode_data_request({1, 3, 16384}));
    EXPECT_EQ(h.take_error().message, "clipboard data request has stale generation");
  }
  {
    Harness h;
    h.link(1);  // the client does not apply
    h.take();
    h.send(kMetadataRequest, {}, 1, encode_metadata_request(1));
    Frame f = h.take_one();
    EXPECT_EQ(f.header.request_id, 1u);
    EXPECT_EQ(decode_error(f.payload)->message, "clipboard publish direction is not authorized");
    EXPECT_TRUE(h.state->snapshot_requests.empty());
  }
  {
    Harness h;
    h.link();
    h.take();
    h.send(kMetadataRequest, {}, 1, encode_metadata_request(1));
    h.state->snapshot_completions[0](
        platform::PlatformOutcome::failure(5, "macOS pasteboard has no allowed formats"), {}, {},
        1);
    h.run_deferred();
    EXPECT_EQ(h.take_error(), (ErrorPayload{"macOS pasteboard has no allowed formats", 5,
                                            kMetadataRequest, false}));
    EXPECT_TRUE(h.failures.empty());
  }
}

TEST(ClipboardSessionPublish, ChunkSizeFollowsTheSmallestLimit) {
  Harness h;
  h.limit = 1000;
  h.link(3, 65536, 4000);
  h.take();
  Frame list = h.publish({{std::string(kMimeText), Bytes(2000, 'x')}});
  h.send(kDataRequest, list.header.generation, 2, encode_data_request({1, 3, 16384}));
  auto frames = h.take();
  ASSERT_GE(frames.size(), 2u);
  EXPECT_EQ(decode_data_begin(frames[0].payload)->chunk_bytes, 1000u - 152u);
  for (const Frame& f : frames) EXPECT_LE(f.payload.size() + kHeaderBytes, 1000u);
}

class Receive : public ::testing::Test {
 protected:
  void SetUp() override {
    h.link();
    h.take();
  }
  // Offers text and PNG; the agent asks for the PNG.
  Frame offer(std::uint64_t low = 1) {
    g = Generation{h.client_endpoint, 1, low};
    const std::vector<Format> list = {{std::string(kMimeText), 5, 1, 1},
                                      {std::string(kMimePng), 0, 2, 0}};
    h.send(kFormatList, g, 0, *encode_format_list(list));
    return h.take_one();
  }
  void send_data(const Frame& request, const Bytes& data, Digest announced) {
    const std::uint32_t count = static_cast<std::uint32_t>((data.size() + 16383) / 16384);
    h.send(kDataBegin, g, request.header.request_id,
           encode_data_begin({2, data.size(), 16384, count, announced}));
    for (std::uint32_t i = 0; i < count; ++i) {
      const std::size_t off = i * 16384u;
      const std::size_t len = std::min<std::size_t>(16384, data.size() - off);
      h.send(kDataChunk, g, request.header.request_id,
             encode_data_chunk(2, i, off, std::span<const std::uint8_t>(data).subspan(off, len)));
    }
    h.send(kDataEnd, g, request.header.request_id,
           encode_data_end({2, count, data.size(), announced}));
  }
  Harness h;
  Generation g;
};

TEST_F(Receive, PrefersPngAndAppliesIt) {
  Frame request = offer();
  ASSERT_EQ(request.header.frame_type, kDataRequest);
  EXPECT_EQ(request.header.generation, g);
  EXPECT_EQ(request.header.request_id, 1u);
  EXPECT_EQ(*decode_data_request(request.payload), (DataRequest{2, 3, 16384}));
  const Bytes png = png_of_size(40000);
  send_data(request, png, sha256(png));
  EXPECT_TRUE(h.take().empty());
  ASSERT_EQ(h.state->applied.size(), 1u);
  EXPECT_EQ(h.state->applied[0], (platform::NativeFormat{std::string(kMimePng), png}));
  EXPECT_EQ(h.state->contexts[0].format_id, 2u);
  EXPECT_EQ(h.state->contexts[0].generation, g);
  EXPECT_EQ(h.state->contexts[0].sha256, sha256(png));
  EXPECT_EQ(h.state->contexts[0].attempt_id, parse_uuid_text(kAttempt));

  // An offer while the write is in progress is refused and never asked for.
  h.send(kFormatList, Generation{h.client_endpoint, 1, 2}, 0,
         *encode_format_list(std::vector<Format>{{std::string(kMimeText), 0, 1, 0}}));
  EXPECT_EQ(h.take_error(),
            (ErrorPayload{"clipboard receive transfer is already active", 12, kFormatList, false}));

  h.state->apply_completions[0](platform::PlatformOutcome::success());
  h.run_deferred();
  Frame result = h.take_one();
  EXPECT_EQ(result.header.frame_type, kApplyResult);
  EXPECT_EQ(result.header.request_id, 1u);
  EXPECT_EQ(*decode_apply_result(result.payload), (ApplyResult{2, 1, 0, 40000}));
}

TEST_F(Receive, PlatformFailureGivesOutcome2) {
  Frame request = offer();
  const Bytes png = png_of_size(100);
  send_data(request, png, sha256(png));
  h.state->apply_completions[0](
      platform::PlatformOutcome::failure(9, "macOS pasteboard write failed"));
  h.run_deferred();
  EXPECT_EQ(*decode_apply_result(h.take_one().payload), (ApplyResult{2, 2, 9, 0}));
  EXPECT_TRUE(h.failures.empty());
}

TEST_F(Receive, ShaMismatchDropsTheTransferAndLaterFramesSilently) {
  Frame request = offer();
  const Bytes png = png_of_size(20000);
  Digest wrong = sha256(png);
  wrong[0] ^= 1;
  send_data(request, png, wrong);
  const ErrorPayload e = h.take_error();
  EXPECT_EQ(e, (ErrorPayload{"clipboard payload SHA-256 mismatch", 10, kDataEnd, false}));
  EXPECT_TRUE(h.state->applied.empty());
  // Another DataEnd of the same request draws nothing.
  h.send(kDataEnd, g, request.header.request_id, encode_data_end({2, 2, png.size(), wrong}));
  EXPECT_TRUE(h.take().empty());
  EXPECT_TRUE(h.failures.empty());
  // The next offer is taken again.
  Frame again = offer(2);
  EXPECT_EQ(again.header.frame_type, kDataRequest);
  EXPECT_EQ(again.header.request_id, 2u);
}

TEST_F(Receive, GapInChunksDropsTheTransfer) {
  Frame request = offer();
  const Bytes png = png_of_size(20000);
  h.send(kDataBegin, g, 1, encode_data_begin({2, png.size(), 16384, 2, sha256(png)}));
  h.send(kDataChunk, g, 1,
         encode_data_chunk(2, 0, 1, std::span<const std::uint8_t>(png).first(100)));
  EXPECT_EQ(h.take_error(),
            (ErrorPayload{"clipboard data chunks are not contiguous", 1, kDataChunk, false}));
  h.send(kDataEnd, g, 1, encode_data_end({2, 2, png.size(), sha256(png)}));
  EXPECT_TRUE(h.take().empty());
  (void)request;
}

TEST_F(Receive, DataBeginOverTheRequestOrPolicy) {
  Frame request = offer();
  h.send(kDataBegin, g, request.header.request_id,
         encode_data_begin({2, 100, 32768, 1, sha256({})}));
  EXPECT_EQ(h.take_error(),
            (ErrorPayload{"clipboard data-begin exceeds request", 7, kDataBegin, false}));
  Frame second = offer(2);
  g.low = 2;
  h.send(kDataBegin, g, second.header.request_id,
         encode_data_begin({2, 8388609, 16384, 513, sha256({})}));
  EXPECT_EQ(h.take_error().message, "clipboard data-begin exceeds request");
}

TEST_F(Receive, DirectionAndPolicyOfOffers) {
  const std::vector<Format> csv = {{"text/csv", 0, 1, 0}};
  h.send(kFormatList, Generation{h.client_endpoint, 1, 1}, 0, *encode_format_list(csv));
  EXPECT_EQ(h.take_error(),
            (ErrorPayload{"clipboard format list exceeds attempt policy", 4, kFormatList, false}));
  const std::vector<Format> big = {{std::string(kMimeText), 1048577, 1, 1}};
  h.send(kFormatList, Generation{h.client_endpoint, 1, 2}, 0, *encode_format_list(big));
  EXPECT_EQ(h.take_error().message, "clipboard format list exceeds attempt policy");
  h.send(kFormatList, Generation{h.client_endpoint, 0, 2}, 0, *encode_format_list(big));
  EXPECT_EQ(h.take_error(),
            (ErrorPayload{"clipboard format list has invalid context", 1, kFormatList, true}));

  ClipboardPolicy p = valid_policy();
  p.direction = "agent_to_client";
  Harness one_way(p);
  one_way.link();
  one_way.take();
  one_way.send(kFormatList, Generation{one_way.client_endpoint, 1, 1}, 0, *encode_format_list(big));
  EXPECT_EQ(one_way.take_error().message, "clipboard apply direction is not authorized");
}

TEST(ClipboardSessionCancel, MatchingTable) {
  {
    // A Cancel without context clears a waiting MetadataRequest; its late
    // snapshot is discarded.
    Harness h;
    h.link();
    h.take();
    h.send(kMetadataRequest, {}, 4, encode_metadata_request(1));
    h.send(kCancel, {}, 4, encode_cancel(1));
    EXPECT_TRUE(h.take().empty());
    h.state->snapshot_completions[0](platform::PlatformOutcome::success(),
                                     {{std::string(kMimeText), bytes_of("x")}}, {}, 1);
    h.run_deferred();
    EXPECT_TRUE(h.take().empty());
    // A repeat of that Cancel is dropped (remembered).
    h.send(kCancel, {}, 4, encode_cancel(1));
    EXPECT_TRUE(h.take().empty());
    EXPECT_TRUE(h.failures.empty());
  }
  {
    // The upload's request id with another generation_low.
    Harness h;
    h.link();
    h.take();
    h.buffered = 1 << 20;  // keep the upload open
    Frame list = h.publish({{std::string(kMimeText), Bytes(100, 'x')}});
    h.send(kDataRequest, list.header.generation, 7, encode_data_request({1, 3, 16384}));
    Generation other = list.header.generation;
    other.low += 1;
    h.send(kCancel, other, 7, encode_cancel(2));
    EXPECT_EQ(h.take_error(),
              (ErrorPayload{"clipboard cancel generation context does not match its request", 3,
                            kCancel, true}));
    EXPECT_EQ(h.failures, std::vector<bool>{false});
  }
  {
    // The right context ends the upload; nothing more is sent for it.
    Harness h;
    h.link();
    h.take();
    h.buffered = 1 << 20;
    Frame list = h.publish({{std::string(kMimeText), Bytes(100, 'x')}});
    h.send(kDataRequest, list.header.generation, 7, encode_data_request({1, 3, 16384}));
    h.send(kCancel, list.header.generation, 7, encode_cancel(2));
    h.buffered = 0;
    h.s->pump_upload();
    EXPECT_TRUE(h.take().empty());
    // A new request for the same snapshot works.
    h.send(kDataRequest, list.header.generation, 8, encode_data_request({1, 3, 16384}));
    EXPECT_EQ(h.take().size(), 3u);
  }
  {
    Harness h;
    h.link();
    h.take();
    h.send(kCancel, Generation{h.client_endpoint, 0, 3}, 4, encode_cancel(1));
    EXPECT_EQ(h.take_error().message, "clipboard cancel has partial generation context");
    Harness z;
    z.link();
    z.take();
    z.send(kCancel, {}, 0, encode_cancel(1));
    EXPECT_EQ(z.take_error().message, "clipboard cancel has no request context");
  }
  {
    // An unknown request is ignored.
    Harness h;
    h.link();
    h.take();
    h.send(kCancel, {}, 99, encode_cancel(1));
    EXPECT_TRUE(h.take().empty());
    EXPECT_TRUE(h.failures.empty());
  }
}

TEST(ClipboardSessionError, PeerErrors) {
  {
    // A non-fatal error about the upload ends it and nothing else.
    Harness h;
    h.link();
    h.take();
    h.buffered = 1 << 20;
    Frame list = h.publish({{std::string(kMimeText), Bytes(100, 'x')}});
    h.send(kDataRequest, list.header.generation, 7, encode_data_request({1, 3, 16384}));
    h.send(kError, list.header.generation, 7, *encode_error(7, false, kDataChunk, "too big"));
    h.buffered = 0;
    h.s->pump_upload();
    EXPECT_TRUE(h.take().empty());
    EXPECT_TRUE(h.failures.empty());
  }
  {
    Harness h;
    h.link();
    h.take();
    h.send(kError, {}, 0, *encode_error(3, true, 0, "mismatch"));
    EXPECT_EQ(h.failures, std::vector<bool>{true});
    Harness f;
    f.link();
    f.take();
    f.send(kError, {}, 0, *encode_error(5, true, 0, "other"));
    EXPECT_EQ(f.failures, std::vector<bool>{false});
    Harness n;
    n.link();
    n.take();
    n.send(kError, {}, 0, *encode_error(5, false, 0, "note"));
    EXPECT_TRUE(n.failures.empty());
    EXPECT_TRUE(n.take().empty());
  }
  {
    Harness h;
    h.link();
    h.take();
    h.send(kError, Generation{h.client_endpoint, 1, 1}, 0, *encode_error(5, false, 0, "x"));
    EXPECT_EQ(h.take_error(), (ErrorPayload{"unsolicited clipboard error has generation context", 1,
                                            kError, true}));
  }
  {
    // An error naming the pending snapshot under a context is a mismatch.
    Harness h;
    h.link();
    h.take();
    h.send(kMetadataRequest, {}, 4, encode_metadata_request(1));
    h.send(kError, {}, 4, *encode_error(5, false, kMetadataRequest, "gone"));
    EXPECT_TRUE(h.take().empty());
    h.state->snapshot_completions[0](platform::PlatformOutcome::success(),
                                     {{std::string(kMimeText), bytes_of("x")}}, {}, 1);
    h.run_deferred();
    EXPECT_TRUE(h.take().empty());  // cleared by the error

    h.send(kMetadataRequest, {}, 5, encode_metadata_request(1));
    h.send(kError, Generation{h.client_endpoint, 1, 1}, 5,
           *encode_error(5, false, kDataRequest, "x"));
    EXPECT_EQ(h.take_error().message,
              "clipboard error context or request kind does not match its request");
  }
}

TEST(ClipboardSessionStop, EverythingAfterStopIsIgnored) {
  Harness h;
  h.link();
  h.take();
  h.send(kMetadataRequest, {}, 1, encode_metadata_request(1));
  h.s->stop();
  EXPECT_EQ(h.state->stops, 1);
  h.s->stop();
  EXPECT_EQ(h.state->stops, 1);
  h.state->snapshot_completions[0](platform::PlatformOutcome::success(),
                                   {{std::string(kMimeText), bytes_of("x")}}, {}, 1);
  h.run_deferred();
  h.send(kMetadataRequest, {}, 2, encode_metadata_request(1));
  h.s->on_channel_open();
  h.s->pump_upload();
  EXPECT_TRUE(h.take().empty());
  EXPECT_TRUE(h.failures.empty());
}

TEST(ClipboardSessionSend, RefusedSendReportsFailure) {
  Harness h;
  h.refuse_sends = true;
  h.s->on_channel_open();
  EXPECT_EQ(h.failures, std::vector<bool>{false});
  Harness small;
  small.limit = 100;  // the Hello is larger than the limit
  small.s->on_channel_open();
  EXPECT_TRUE(small.sent.empty());
  EXPECT_EQ(small.failures, std::vector<bool>{false});
}

}  // namespace
}  // namespace pelm_core::clipboard
