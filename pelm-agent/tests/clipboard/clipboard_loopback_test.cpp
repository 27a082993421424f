// The clipboard channels over real WebRTC data channels in one process: the
// agent's side made through the wrapper, the operator's side answered with
// the test hook and driven by a scripted client. Clipboard text and files go
// both ways through the in-memory pasteboard, and through the CLIPBOARD
// selection of a private Xvfb with xclip as the person's other application.
#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "linux-host/desktop/pasteboard.hpp"
#include "linux-host/facilities/x11/x11_pasteboard.hpp"
#include "linux-host/test_doubles/memory_pasteboard.hpp"
#include "linux-host/test_doubles/xclip.hpp"
#include "linux-host/test_doubles/xvfb.hpp"
#include "pelm-agent/src/clipboard/channels/channels.hpp"
#include "pelm-agent/src/clipboard/channels/webrtc_port.hpp"
#include "pelm-agent/tests/clipboard/fileclip_support.hpp"
#include "pelm-base/tests/support/skip_or_fail.hpp"
#include "pelm-platform/src/clipboard/mac/mac_platform.hpp"
#include "pelm-webrtc/src/detail/trampolines.hpp"
#include "pelm-webrtc/tests/support.hpp"

namespace pelm_agent::clipboard {
namespace {

using namespace testing;
using channels::Channel;
using pelm_core::clipboard::sha256;
using pelm_webrtc::DataChannelInit;
using pelm_webrtc::SdpType;
namespace clp = pelm_core::clipboard::protocol;
namespace pb = linux_host::pasteboard;
namespace wt = pelm_webrtc::testing;

pelm_webrtc::Task<std::expected<pelm_webrtc::SessionDescription, std::string>> create_answer(
    pelm_webrtc::PeerConnection& pc) {
  auto slot = std::make_shared<pelm_webrtc::detail::OneShot<pelm_webrtc::SessionDescription>>();
  const pelm_sdp_callbacks table = pelm_webrtc::detail::offer_callbacks(slot);
  pelm_test_pc_create_answer(pc.raw(), &table);
  auto result = co_await slot->receive();
  if (!result) co_return std::unexpected(std::string("canceled"));
  co_return std::move(*result);
}

std::expected<void, std::string> apply_remote(pelm_webrtc::PeerConnection& pc, SdpType type,
                                              const std::string& sdp) {
  std::promise<std::expected<void, std::string>> done;
  pc.set_remote_description(type, sdp,
                            [&](std::expected<void, std::string> r) { done.set_value(r); });
  return done.get_future().get();
}

// One side of a scripted operator client on one channel.
struct Client {
  std::string label;
  bool file = false;
  Uuid endpoint = clp::parse_uuid_text("44444444-4444-4444-8444-444444444444");
  std::uint64_t sequence = 0;
  std::size_t read = 0;

  void send(wt::Peer& peer, std::uint16_t type, const Generation& g, std::uint64_t rid,
            std::span<const std::uint8_t> payload) {
    pelm_core::clipboard::FrameHeader h;
    h.frame_type = type;
    h.connection_id = clp::parse_uuid_text(kConnection);
    h.attempt_id = clp::parse_uuid_text(kAttempt);
    h.agent_instance_id = clp::parse_uuid_text(kAgent);
    h.sender_endpoint = endpoint;
    h.generation = g;
    h.sequence = ++sequence;
    h.request_id = rid;
    auto bytes = file ? fcp::encode_frame(h, payload) : clp::encode_frame(h, payload);
    ASSERT_TRUE(bytes);
    ASSERT_TRUE(peer.channels[label].send(*bytes, true));
  }
  std::optional<Frame> next(wt::Peer& peer) {
    while (read < peer.messages.size()) {
      const wt::Message& m = peer.messages[read++];
      if (m.label != label) continue;
      auto f = file ? fcp::decode_frame(m.bytes) : clp::decode_frame(m.bytes);
      EXPECT_TRUE(f) << f.error().to_string();
      if (f) return std::move(*f);
    }
    return std::nullopt;
  }
};

class ClipboardLoopback : public ::testing::Test {
 protected:
  void SetUp() override {
    board = std::make_shared<pb::MemoryPasteboard>();
    connect(board, file_policy());
  }

  // The agent's side over `shared_board`, connected to the client's side.
  void connect(std::shared_ptr<pb::Pasteboard> shared_board,
               const pelm_core::clipboard::ClipboardPolicy& policy) {
    pelm_test_set_loopback_only(1);
    auto fa = pelm_webrtc::Factory::create(3);
    auto fb = pelm_webrtc::Factory::create(0);
    ASSERT_TRUE(fa && fb);
    factory_a.emplace(std::move(*fa));
    factory_b.emplace(std::move(*fb));
    auto pa = pelm_webrtc::PeerConnection::create(factory_a->raw(), {}, a.observer());
    auto pb_ = pelm_webrtc::PeerConnection::create(factory_b->raw(), {}, b.observer());
    ASSERT_TRUE(pa && pb_);
    a.pc.emplace(std::move(*pa));
    b.pc.emplace(std::move(*pb_));

    auto clip = a.pc->create_data_channel("pelm-clipboard", DataChannelInit{.ordered = true});
    auto file = a.pc->create_data_channel("pelm-fileclip", DataChannelInit{.ordered = true});
    ASSERT_TRUE(clip && file);
    clip->set_observer(std::make_unique<wt::QueueDcObserver>("pelm-clipboard", agent_events));
    file->set_observer(std::make_unique<wt::QueueDcObserver>("pelm-fileclip", agent_events));
    channels = std::make_unique<channels::ClipboardChannels>(
        std::make_shared<channels::WebrtcChannelPort>(std::move(*clip)),
        std::make_shared<channels::WebrtcChannelPort>(std::move(*file)),
        [this](channels::ClipboardEvent e) { clipboard_events.push(std::move(e)); },
        [shared_board]() -> std::unique_ptr<pelm_core::clipboard::platform::ClipboardPlatform> {
          return std::make_unique<pelm_platform::clipboard::mac::MacPlatform>(
              shared_board, pelm_platform::clipboard::mac::MacPlatformOptions{20ms});
        },
        "loopback", tmp.path() / "staging");
    channels->create_sessions(kConnection, kAttempt, kAgent, policy);
    negotiate();
    ASSERT_TRUE(pump([&] { return b.channels.size() == 2 && agent_open == 2; }))
        << "channels did not open";
  }

  void TearDown() override { end_session(); }

  // What the end of the remote-control session does to the clipboard side.
  void end_session() {
    if (channels) channels->stop();
    channels.reset();
    a.channels.clear();
    b.channels.clear();
    a.pc.reset();
    b.pc.reset();
    factory_a.reset();
    factory_b.reset();
    pelm_test_set_loopback_only(0);
  }

  void negotiate() {
    auto offer = wt::run(a.pc->create_offer());
    ASSERT_TRUE(offer) << offer.error();
    ASSERT_TRUE(wt::run(a.pc->set_local_description(offer->type, offer->sdp)));
    ASSERT_TRUE(apply_remote(*b.pc, SdpType::Offer, offer->sdp));
    auto answer = wt::run(create_answer(*b.pc));
    ASSERT_TRUE(answer) << answer.error();
    ASSERT_TRUE(wt::run(b.pc->set_local_description(answer->type, answer->sdp)));
    ASSERT_TRUE(apply_remote(*a.pc, SdpType::Answer, answer->sdp));
  }

  void forward_candidates() {
    for (wt::Peer* from : {&a, &b}) {
      wt::Peer* to = from == &a ? &b : &a;
      for (const auto& c : from->candidates)
        to->pc->add_ice_candidate(c.candidate, c.sdp_mid, c.sdp_mline_index);
      from->candidates.clear();
    }
  }

  // What the agent's session loop does with the events of its channels.
  void agent_turn() {
    std::deque<wt::Event> now;
    now.swap(held);
    for (auto e = agent_events->pop_for(0ms); e; e = agent_events->pop_for(0ms))
      now.push_back(std::move(*e));
    for (auto e = std::make_optional<wt::Event>(); !now.empty();) {
      e = std::move(now.front());
      now.pop_front();
      // The agent speaks first on an open channel; the test's client must
      // be listening on its end by then (it attaches its observer only when
      // it has seen the channel), else the Hello would be lost.
      if (e->kind == wt::Event::Kind::ChannelState && e->state == 1 &&
          !b.channels.count(e->label)) {
        held.push_back(std::move(*e));
        continue;
      }
      const Channel ch = e->label == "pelm-clipboard" ? Channel::Clipboard : Channel::File;
      switch (e->kind) {
        case wt::Event::Kind::ChannelState:
          if (e->state == 1) ++agent_open;
          channels->handle_dc_state(ch, e->state, a.pc->sctp_max_message_size());
          break;
        case wt::Event::Kind::Message:
          channels->handle_dc_message(ch, e->bytes, e->binary);
          break;
        case wt::Event::Kind::BufferedAmount:
          channels->on_buffered_amount_low(ch);
          break;
        default:
          break;
      }
    }
    for (auto e = clipboard_events.pop_for(0ms); e; e = clipboard_events.pop_for(0ms)) {
      EXPECT_FALSE(channels->handle_event(std::move(*e)));
    }
  }

  bool pump(const std::function<bool()>& done, std::chrono::milliseconds limit = 30000ms) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      a.drain(2ms);
      b.drain(2ms);
      forward_candidates();
      agent_turn();
      if (done()) return true;
    }
    return done();
  }

  Frame wait(Client& c, std::uint16_t type) {
    std::optional<Frame> f;
    EXPECT_TRUE(pump([&] {
      f = c.next(b);
      return f.has_value();
    })) << "no frame of type "
        << type;
    if (!f) return Frame{};
    EXPECT_EQ(f->header.frame_type, type);
    return std::move(*f);
  }

  // Hands the agent one file from the client, to completion.
  void offer_file(Client& c, const Bytes& content, const std::string& name) {
    fcp::Manifest m;
    m.offer_id = clp::random_uuid();
    m.entries = {{name, content.size(), 1700000000000, sha256(content), 1, fcp::EntryKind::File}};
    m.total_bytes = content.size();
    const Generation g{c.endpoint, 1, ++offers};
    c.send(b, fcp::kOffer, g, 0, *fcp::encode_offer_manifest(m));
    wait(c, fcp::kOfferAccept);
    Frame rq = wait(c, fcp::kRangeRequest);
    auto q = fcp::decode_range_request(rq.payload);
    ASSERT_TRUE(q);
    const std::uint32_t count = (q->length - 1) / q->chunk_size + 1;
    c.send(b, fcp::kRangeBegin, g, rq.header.request_id,
           fcp::encode_range_begin(
               {m.offer_id, 1, 0, q->length, q->chunk_size, count, sha256(content)}));
    for (std::uint32_t i = 0; i < count; ++i) {
      const std::size_t start = static_cast<std::size_t>(i) * q->chunk_size;
      const std::size_t len = std::min<std::size_t>(q->chunk_size, content.size() - start);
      c.send(
          b, fcp::kRangeChunk, g, rq.header.request_id,
          *fcp::encode_range_chunk({m.offer_id, 1, i, start,
                                    std::span<const std::uint8_t>(content).subspan(start, len)}));
    }
    c.send(b, fcp::kRangeEnd, g, rq.header.request_id,
           fcp::encode_range_end({m.offer_id, 1, count, 0, q->length, sha256(content)}));
    EXPECT_EQ(fcp::decode_file_result(wait(c, fcp::kFileResult).payload)->bytes, content.size());
    auto complete = fcp::decode_offer_complete(wait(c, fcp::kOfferComplete).payload);
    ASSERT_TRUE(complete);
    EXPECT_EQ(complete->status, 0);
  }

  TempDir tmp;
  std::optional<pelm_webrtc::Factory> factory_a;
  std::optional<pelm_webrtc::Factory> factory_b;
  wt::Peer a;
  wt::Peer b;
  std::shared_ptr<wt::EventQueue> agent_events = std::make_shared<wt::EventQueue>();
  wt::Queue<channels::ClipboardEvent> clipboard_events;
  std::shared_ptr<pb::MemoryPasteboard> board;
  std::unique_ptr<channels::ClipboardChannels> channels;
  int agent_open = 0;
  std::uint64_t offers = 0;
  std::deque<wt::Event> held;
};

TEST_F(ClipboardLoopback, TextBothWays) {
  Client c{"pelm-clipboard"};
  wait(c, clp::kHello);
  c.send(b, clp::kHello, {}, 0,
         *clp::encode_hello(
             {1, 0, 3, 3, 65536, 16384, 1 << 20, 1 << 20, 1, {"text/plain;charset=utf-8"}}));
  wait(c, clp::kStatus);

  // The Mac's clipboard, on the client's request.
  const std::string mac_text(50000, 'm');
  board->set_string(mac_text);
  c.send(b, clp::kMetadataRequest, {}, 1, clp::encode_metadata_request(1));
  Frame list = wait(c, clp::kFormatList);
  ASSERT_EQ(clp::decode_format_list(list.payload)->at(0).size, mac_text.size());
  c.send(b, clp::kDataRequest, list.header.generation, 2, clp::encode_data_request({1, 3, 16384}));
  auto begin = clp::decode_data_begin(wait(c, clp::kDataBegin).payload);
  ASSERT_TRUE(begin);
  Bytes got;
  for (std::uint32_t i = 0; i < begin->chunk_count; ++i) {
    Frame chunk = wait(c, clp::kDataChunk);
    auto d = clp::decode_data_chunk(chunk.payload);
    got.insert(got.end(), d->data.begin(), d->data.end());
  }
  auto end = clp::decode_data_end(wait(c, clp::kDataEnd).payload);
  ASSERT_TRUE(end);
  EXPECT_EQ(std::string(got.begin(), got.end()), mac_text);
  EXPECT_EQ(end->sha256, sha256(got));
  c.send(b, clp::kApplyResult, list.header.generation, 2,
         clp::encode_apply_result({1, 1, 0, got.size()}));

  // The client's clipboard onto the Mac.
  const std::string client_text = "from the operator \xe2\x9c\x93";
  const Bytes data(client_text.begin(), client_text.end());
  const Generation g{c.endpoint, 1, 1};
  c.send(b, clp::kFormatList, g, 0,
         *clp::encode_format_list(
             std::vector<clp::Format>{{"text/plain;charset=utf-8", data.size(), 1, 1}}));
  Frame request = wait(c, clp::kDataRequest);
  const std::uint64_t rid = request.header.request_id;
  c.send(b, clp::kDataBegin, g, rid,
         clp::encode_data_begin({1, data.size(), 16384, 1, sha256(data)}));
  c.send(b, clp::kDataChunk, g, rid, clp::encode_data_chunk(1, 0, 0, data));
  c.send(b, clp::kDataEnd, g, rid, clp::encode_data_end({1, 1, data.size(), sha256(data)}));
  auto applied = clp::decode_apply_result(wait(c, clp::kApplyResult).payload);
  ASSERT_TRUE(applied);
  EXPECT_EQ(*applied, (clp::ApplyResult{1, 1, 0, data.size()}));
  EXPECT_EQ(board->data_for_type(pb::kTypeString), std::optional<pb::Bytes>(data));
  EXPECT_EQ(board->data_for_type(pelm_core::clipboard::platform::kOwnerType)->size(), 88u);
}

TEST_F(ClipboardLoopback, FilesBothWays) {
  Client c{"pelm-fileclip", true};
  wait(c, fcp::kHello);
  c.send(b, fcp::kHello, {}, 0, *fcp::encode_hello(client_hello()));
  wait(c, fcp::kStatus);

  // The client's file onto the Mac.
  const Bytes content = pattern(100000, 8);
  offer_file(c, content, "hello.bin");
  const auto urls = board->file_urls(10);
  ASSERT_EQ(urls.size(), 1u);
  const auto path = pb::path_for_file_url(urls[0]);
  ASSERT_TRUE(path);
  EXPECT_EQ(read_file(*path), content);

  // A file selected on the Mac, to the client.
  const Bytes report = pattern(300000, 9);
  write_file(tmp.path() / "report.bin", report);
  board->set_file_paths({(tmp.path() / "report.bin").string()});
  c.send(b, fcp::kOfferRequest, {}, 5, fcp::encode_offer_request(1));
  Frame offer = wait(c, fcp::kOffer);
  auto out = fcp::decode_offer_manifest(offer.payload);
  ASSERT_TRUE(out);
  ASSERT_EQ(out->entries.size(), 1u);
  EXPECT_EQ(out->entries[0].path, "report.bin");
  const std::uint32_t ids[] = {1};
  c.send(b, fcp::kOfferAccept, offer.header.generation, 6,
         *fcp::encode_offer_accept(out->offer_id, ids));
  Bytes received;
  for (std::uint64_t offset = 0, rid = 7; offset < report.size(); ++rid) {
    const std::uint32_t length =
        static_cast<std::uint32_t>(std::min<std::uint64_t>(4194304, report.size() - offset));
    c.send(b, fcp::kRangeRequest, offer.header.generation, rid,
           fcp::encode_range_request(
               {out->offer_id, 1, offset != 0 ? 1u : 0u, offset, length, 16384}));
    auto rb = fcp::decode_range_begin(wait(c, fcp::kRangeBegin).payload);
    ASSERT_TRUE(rb);
    Bytes range;
    for (std::uint32_t i = 0; i < rb->chunk_count; ++i) {
      const Frame frame = wait(c, fcp::kRangeChunk);  // the chunk's data points into it
      auto chunk = fcp::decode_range_chunk(frame.payload);
      ASSERT_TRUE(chunk);
      range.insert(range.end(), chunk->data.begin(), chunk->data.end());
    }
    auto re = fcp::decode_range_end(wait(c, fcp::kRangeEnd).payload);
    ASSERT_TRUE(re);
    EXPECT_EQ(re->sha256, sha256(range));
    received.insert(received.end(), range.begin(), range.end());
    offset += length;
  }
  EXPECT_EQ(received, report);
  c.send(b, fcp::kFileResult, offer.header.generation, 6,
         *fcp::encode_file_result({out->offer_id, 1, 0, 0, report.size()}));
  c.send(b, fcp::kOfferComplete, offer.header.generation, 6,
         *fcp::encode_offer_complete({out->offer_id, 1, 1, 0, 0, report.size()}));
  // Nothing comes back for the results; the channel stays healthy.
  c.send(b, fcp::kStatus, {}, 0, *fcp::encode_status(2, 3, 0));
  pump([] { return false; }, 200ms);
  EXPECT_FALSE(c.next(b).has_value());
}

// The same agent side over the CLIPBOARD selection of a private Xvfb: what
// xclip copies reaches the operator, what the operator sends is what xclip
// pastes, also after the session has ended.
class ClipboardOnX11 : public ClipboardLoopback {
 protected:
  void SetUp() override {
    if (!linux_host::testing::have_xclip())
      PELM_SKIP_OR_FAIL_UNDER_CI() << "xclip is not installed";
    std::string why;
    server = linux_host::display::testing::XvfbServer::start(320, 240, &why);
    if (!server) PELM_SKIP_OR_FAIL_UNDER_CI() << "no X server for the test: " << why;
    x11 = std::make_shared<pb::X11Pasteboard>(
        pb::X11PasteboardOptions{.display_name = server->display_name()});
    auto policy = file_policy();
    policy.formats = {"text/plain;charset=utf-8", "image/png"};
    connect(x11, policy);
  }
  void TearDown() override {
    end_session();
    x11.reset();
    server.reset();
  }

  void copy(const std::vector<std::string>& args, const Bytes& data) {
    const auto before = x11->change_count();
    ASSERT_TRUE(linux_host::testing::xclip(server->display_name(), args, &data));
    ASSERT_TRUE(pump([&] { return x11->change_count() != before; }, 10000ms));
  }
  std::optional<Bytes> paste(const std::vector<std::string>& args) {
    std::vector<std::string> all = {"-o"};
    all.insert(all.end(), args.begin(), args.end());
    return linux_host::testing::xclip(server->display_name(), all);
  }

  void clipboard_hello(Client& c) {
    wait(c, clp::kHello);
    c.send(b, clp::kHello, {}, 0,
           *clp::encode_hello({1,
                               0,
                               3,
                               3,
                               65536,
                               16384,
                               1 << 24,
                               1 << 24,
                               1,
                               {"text/plain;charset=utf-8", "image/png"}}));
    wait(c, clp::kStatus);
  }

  // The desktop's clipboard in `mime`, as the operator asks for it.
  Bytes fetch(Client& c, const std::string& mime) {
    const std::uint64_t rid = ++requests;
    c.send(b, clp::kMetadataRequest, {}, rid, clp::encode_metadata_request(1));
    Frame list = wait(c, clp::kFormatList);
    auto formats = clp::decode_format_list(list.payload);
    EXPECT_TRUE(formats);
    if (!formats) return {};
    std::uint32_t id = 0;
    for (const clp::Format& f : *formats)
      if (f.mime == mime) id = f.format_id;
    EXPECT_NE(id, 0u) << mime << " is not offered";
    if (id == 0) return {};
    const std::uint64_t data_rid = ++requests;
    c.send(b, clp::kDataRequest, list.header.generation, data_rid,
           clp::encode_data_request({id, 3, 16384}));
    auto begin = clp::decode_data_begin(wait(c, clp::kDataBegin).payload);
    EXPECT_TRUE(begin);
    Bytes got;
    for (std::uint32_t i = 0; begin && i < begin->chunk_count; ++i) {
      const Frame chunk = wait(c, clp::kDataChunk);  // the chunk's data points into it
      auto d = clp::decode_data_chunk(chunk.payload);
      got.insert(got.end(), d->data.begin(), d->data.end());
    }
    auto end = clp::decode_data_end(wait(c, clp::kDataEnd).payload);
    EXPECT_TRUE(end && end->sha256 == sha256(got));
    c.send(b, clp::kApplyResult, list.header.generation, data_rid,
           clp::encode_apply_result({id, 1, 0, got.size()}));
    return got;
  }

  // The operator's clipboard of one format onto the desktop.
  void send_format(Client& c, const std::string& mime, const Bytes& data) {
    const Generation g{c.endpoint, 1, ++generations};
    c.send(b, clp::kFormatList, g, 0,
           *clp::encode_format_list(std::vector<clp::Format>{{mime, data.size(), 1, 1}}));
    const std::uint64_t rid = wait(c, clp::kDataRequest).header.request_id;
    const auto chunks = static_cast<std::uint32_t>((data.size() + 16383) / 16384);
    c.send(b, clp::kDataBegin, g, rid,
           clp::encode_data_begin({1, data.size(), 16384, chunks, sha256(data)}));
    for (std::uint32_t i = 0; i < chunks; ++i) {
      const std::size_t start = std::size_t{i} * 16384;
      const std::size_t len = std::min<std::size_t>(16384, data.size() - start);
      c.send(b, clp::kDataChunk, g, rid,
             clp::encode_data_chunk(1, i, start,
                                    std::span<const std::uint8_t>(data).subspan(start, len)));
    }
    c.send(b, clp::kDataEnd, g, rid, clp::encode_data_end({1, chunks, data.size(), sha256(data)}));
    auto applied = clp::decode_apply_result(wait(c, clp::kApplyResult).payload);
    ASSERT_TRUE(applied);
    EXPECT_EQ(*applied, (clp::ApplyResult{1, 1, 0, data.size()}));
  }

  std::optional<linux_host::display::testing::XvfbServer> server;
  std::shared_ptr<pb::X11Pasteboard> x11;
  std::uint64_t requests = 0;
  std::uint64_t generations = 0;
};

// An image that passes the PNG checks: the signature, an IHDR of 4 x 3 at
// 8-bit RGBA, then bytes of its own.
Bytes fake_png(std::size_t size, std::uint8_t seed) {
  Bytes png = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A, 0, 0, 0, 13, 'I', 'H', 'D',
               'R',  0,   0,   0,   4,    0,    0,    0,    3, 8, 6, 0,  0,   0};
  const Bytes rest = pattern(size - png.size(), seed);
  png.insert(png.end(), rest.begin(), rest.end());
  return png;
}

TEST_F(ClipboardOnX11, XclipCopiesReachTheOperatorAndTheOperatorsClipboardPastes) {
  Client c{"pelm-clipboard"};
  clipboard_hello(c);

  const std::string copied = "copied with xclip \xe2\x9c\x93";
  copy({"-i"}, Bytes(copied.begin(), copied.end()));
  const Bytes text = fetch(c, "text/plain;charset=utf-8");
  EXPECT_EQ(std::string(text.begin(), text.end()), copied);
  const Bytes png = fake_png(70000, 1);
  copy({"-i", "-t", "image/png"}, png);
  EXPECT_EQ(fetch(c, "image/png"), png);

  const std::string sent = "from the operator \xe2\x9c\x93";
  send_format(c, "text/plain;charset=utf-8", Bytes(sent.begin(), sent.end()));
  EXPECT_EQ(paste({}), Bytes(sent.begin(), sent.end()));
  EXPECT_EQ(paste({"-t", std::string(pelm_core::clipboard::platform::kOwnerType)})->size(), 88u);
  const Bytes image = fake_png(1 << 20, 2);
  send_format(c, "image/png", image);
  EXPECT_EQ(paste({"-t", "image/png"}), image);
  // Our own write is not a change of the desktop's clipboard that the
  // operator would be told about: reading it gives back what was sent.
  EXPECT_EQ(fetch(c, "image/png"), image);
}

TEST_F(ClipboardOnX11, ReceivedFilesStillPasteAfterTheSessionEnds) {
  Client c{"pelm-fileclip", true};
  wait(c, fcp::kHello);
  c.send(b, fcp::kHello, {}, 0, *fcp::encode_hello(client_hello()));
  wait(c, fcp::kStatus);

  // Files copied on the desktop are offered to the operator on request.
  const Bytes mine = pattern(5000, 4);
  write_file(tmp.path() / "on the desktop.bin", mine);
  const std::string list = pb::file_url_for_path((tmp.path() / "on the desktop.bin").string());
  copy({"-i", "-t", "text/uri-list"}, Bytes(list.begin(), list.end()));
  c.send(b, fcp::kOfferRequest, {}, 5, fcp::encode_offer_request(1));
  auto offered = fcp::decode_offer_manifest(wait(c, fcp::kOffer).payload);
  ASSERT_TRUE(offered);
  ASSERT_EQ(offered->entries.size(), 1u);
  EXPECT_EQ(offered->entries[0].path, "on the desktop.bin");
  EXPECT_EQ(offered->entries[0].size, mine.size());

  const Bytes content = pattern(300000, 3);
  offer_file(c, content, "report.bin");
  end_session();

  // The person pastes after the operator has gone.
  const auto uris = paste({"-t", "text/uri-list"});
  ASSERT_TRUE(uris);
  std::string line(uris->begin(), uris->end());
  ASSERT_TRUE(line.ends_with("\r\n")) << line;
  line.resize(line.size() - 2);
  const auto path = pb::path_for_file_url(line);
  ASSERT_TRUE(path) << line;
  EXPECT_EQ(fs::path(*path).filename(), "report.bin");
  EXPECT_EQ(read_file(*path), content);

  // Once something else is copied, nothing refers to them and they go.
  const Bytes other = {'x'};
  ASSERT_TRUE(linux_host::testing::xclip(server->display_name(), {"-i"}, &other));
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!children(tmp.path() / "staging").empty() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(fs::exists(*path));
  EXPECT_TRUE(children(tmp.path() / "staging").empty());
}

}  // namespace
}  // namespace pelm_agent::clipboard
