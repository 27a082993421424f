// The file clipboard session end to end against a scripted client, with the
// real I/O worker on a temporary staging root: receiving (ranges, retries,
// failures, the pasteboard hand-over), publishing (snapshot, ranges under
// back-pressure, results), the link checks, Cancel and stop.
#include <gtest/gtest.h>

#include "pelm-agent/tests/clipboard/fileclip_support.hpp"

namespace pelm_agent::clipboard {
namespace {

using namespace testing;
using pelm_core::clipboard::sha256;
using pelm_core::clipboard::protocol::ErrorPayload;
namespace cp = pelm_core::clipboard::platform;

class Receiving : public ::testing::Test {
 protected:
  void SetUp() override {
    h = std::make_unique<FileclipHarness>(tmp.path() / "staging");
    h->link();
    ASSERT_EQ(h->take().size(), 2u);  // Hello, Status
  }
  fcp::ManifestEntry file_entry(std::uint32_t id, std::string path, const Bytes& data) {
    files[id] = data;
    return {std::move(path), data.size(), 1700000000000, sha256(data), id, fcp::EntryKind::File};
  }
  fcp::ManifestEntry dir_entry(std::uint32_t id, std::string path) {
    return {std::move(path), 0, 0, Digest{}, id, fcp::EntryKind::Directory};
  }
  void offer(std::vector<fcp::ManifestEntry> entries, std::uint64_t high = 1,
             std::uint64_t low = 1) {
    fcp::Manifest m;
    m.offer_id = pelm_core::clipboard::protocol::random_uuid();
    for (const auto& e : entries) m.total_bytes += e.size;
    m.entries = std::move(entries);
    manifest = m;
    g = Generation{h->client_endpoint, high, low};
    h->send(fcp::kOffer, g, 0, *fcp::encode_offer_manifest(m));
  }
  // Answers one RangeRequest as a well-behaved client, optionally with a
  // RangeEnd hash that differs from the RangeBegin one.
  void serve(const Frame& request_frame, bool corrupt_end = false, bool corrupt_data = false) {
    auto q = fcp::decode_range_request(request_frame.payload);
    ASSERT_TRUE(q);
    const Bytes& file = files.at(q->entry_id);
    Bytes range(file.begin() + q->offset, file.begin() + q->offset + q->length);
    const Digest digest = sha256(range);
    if (corrupt_data) range[0] ^= 1;
    const std::uint32_t count = (q->length - 1) / q->chunk_size + 1;
    const std::uint64_t rid = request_frame.header.request_id;
    h->send(fcp::kRangeBegin, g, rid,
            fcp::encode_range_begin({manifest.offer_id, q->entry_id, q->offset, q->length,
                                     q->chunk_size, count, digest}));
    for (std::uint32_t i = 0; i < count; ++i) {
      const std::size_t start = static_cast<std::size_t>(i) * q->chunk_size;
      const std::size_t len = std::min<std::size_t>(q->chunk_size, q->length - start);
      h->send(fcp::kRangeChunk, g, rid,
              *fcp::encode_range_chunk({manifest.offer_id, q->entry_id, i, q->offset + start,
                                        std::span<const std::uint8_t>(range).subspan(start, len)}));
    }
    Digest end_digest = digest;
    if (corrupt_end) end_digest[0] ^= 1;
    h->send(fcp::kRangeEnd, g, rid,
            fcp::encode_range_end(
                {manifest.offer_id, q->entry_id, count, q->offset, q->length, end_digest}));
  }
  std::vector<fs::path> leases() { return children(tmp.path() / "staging"); }

  TempDir tmp;
  std::unique_ptr<FileclipHarness> h;
  std::map<std::uint32_t, Bytes> files;
  fcp::Manifest manifest;
  Generation g;
};

TEST_F(Receiving, FolderEmptyFileAndTenMegabytesArriveAndGoToThePasteboard) {
  const Bytes big = pattern(10485760, 3);
  offer({dir_entry(1, "d"), file_entry(2, "d/e.txt", {}), file_entry(3, "big.bin", big)});
  Frame accept = h->expect_frame();
  ASSERT_EQ(accept.header.frame_type, fcp::kOfferAccept);
  EXPECT_EQ(accept.header.generation, g);
  const std::uint64_t accept_rid = accept.header.request_id;
  EXPECT_EQ(fcp::decode_offer_accept(accept.payload)->entry_ids,
            (std::vector<std::uint32_t>{1, 2, 3}));
  ASSERT_EQ(leases().size(), 1u);
  EXPECT_EQ(mode_of(leases()[0]), 0700u);

  // The directory is reported at once; the empty file after its finalize job.
  Frame dir_result = h->take().at(0);
  EXPECT_EQ(dir_result.header.frame_type, fcp::kFileResult);
  EXPECT_EQ(*fcp::decode_file_result(dir_result.payload),
            (fcp::FileResult{manifest.offer_id, 1, 0, 0, 0}));
  Frame empty_result = h->expect_frame();
  EXPECT_EQ(*fcp::decode_file_result(empty_result.payload),
            (fcp::FileResult{manifest.offer_id, 2, 0, 0, 0}));

  std::vector<fcp::RangeRequest> requests;
  for (int i = 0; i < 3; ++i) {
    Frame q = h->expect_frame();
    ASSERT_EQ(q.header.frame_type, fcp::kRangeRequest);
    requests.push_back(*fcp::decode_range_request(q.payload));
    serve(q);
  }
  EXPECT_EQ(requests[0], (fcp::RangeRequest{manifest.offer_id, 3, 0, 0, 4194304, 16384}));
  EXPECT_EQ(requests[1], (fcp::RangeRequest{manifest.offer_id, 3, 1, 4194304, 4194304, 16384}));
  EXPECT_EQ(requests[2], (fcp::RangeRequest{manifest.offer_id, 3, 1, 8388608, 2097152, 16384}));
  Frame big_result = h->expect_frame();
  EXPECT_EQ(*fcp::decode_file_result(big_result.payload),
            (fcp::FileResult{manifest.offer_id, 3, 0, 0, 10485760}));
  EXPECT_EQ(big_result.header.request_id, accept_rid);

  ASSERT_TRUE(h->until([&] { return !h->platform->file_paths.empty(); }));
  const fs::path payload = leases()[0] / "payload";
  EXPECT_EQ(h->platform->file_paths[0],
            (std::vector<std::string>{(payload / "d").string(), (payload / "big.bin").string()}));
  EXPECT_EQ(read_file(payload / "big.bin"), big);
  EXPECT_EQ(fs::file_size(payload / "d" / "e.txt"), 0u);
  struct stat st {};
  ::stat((payload / "big.bin").c_str(), &st);
  EXPECT_EQ(st.st_mtim.tv_sec, 1700000000);
  EXPECT_TRUE(fs::is_empty(leases()[0] / "partials"));

  h->platform->file_completions[0](cp::PlatformOutcome::success());
  Frame complete = h->expect_frame();
  EXPECT_EQ(complete.header.frame_type, fcp::kOfferComplete);
  EXPECT_EQ(*fcp::decode_offer_complete(complete.payload),
            (fcp::OfferComplete{manifest.offer_id, 3, 3, 0, 0, 10485760}));
  // The pasteboard's reference keeps the files; dropping it removes them.
  ASSERT_TRUE(h->until([&] { return h->pending() == 0; }));
  EXPECT_EQ(leases().size(), 1u);
  h->platform->file_leases.clear();
  ASSERT_TRUE(h->until([&] { return leases().empty(); }));
  EXPECT_TRUE(h->failures.empty());
}

TEST_F(Receiving, ThreeHashFailuresInARowEndTheTransfer) {
  const Bytes data = pattern(50000, 5);
  offer({file_entry(1, "f.bin", data)});
  const std::uint64_t accept_rid = h->expect_frame().header.request_id;
  Frame q = h->expect_frame();
  serve(q, /*corrupt_end=*/true);
  EXPECT_EQ(h->expect_error(), (ErrorPayload{"file clipboard range SHA-256 validation failed", 10,
                                             fcp::kRangeEnd, false}));
  Frame retry = h->expect_frame();
  EXPECT_EQ(fcp::decode_range_request(retry.payload)->resume, 1u);
  EXPECT_EQ(fcp::decode_range_request(retry.payload)->offset, 0u);
  // The data itself does not match what RangeBegin announced: the write job
  // finds it.
  serve(retry, false, /*corrupt_data=*/true);
  EXPECT_EQ(h->expect_error().code, 10);
  Frame third = h->expect_frame();
  serve(third, true);
  // The third mismatch in a row is reported, then the transfer ends.
  EXPECT_EQ(h->expect_error().message, "file clipboard range SHA-256 validation failed");
  auto frames = h->expect_frames(3);
  ASSERT_EQ(frames.size(), 3u);
  auto e = fcp::decode_error(frames[0].payload);
  EXPECT_EQ(e->message, "file clipboard range repeatedly failed validation");
  EXPECT_EQ(e->code, 10);
  EXPECT_EQ(*fcp::decode_file_result(frames[1].payload),
            (fcp::FileResult{manifest.offer_id, 1, 1, 10, 0}));
  EXPECT_EQ(frames[1].header.request_id, accept_rid);
  EXPECT_EQ(*fcp::decode_offer_complete(frames[2].payload),
            (fcp::OfferComplete{manifest.offer_id, 1, 0, 1, 10, 0}));
  ASSERT_TRUE(h->until([&] { return leases().empty(); }));
  EXPECT_TRUE(h->failures.empty());
}

TEST_F(Receiving, ChunkOutOfOrderEndsTheTransfer) {
  const Bytes data = pattern(40000, 6);
  offer({file_entry(1, "f.bin", data)});
  h->expect_frame();
  Frame q = h->expect_frame();
  const std::uint64_t rid = q.header.request_id;
  h->send(fcp::kRangeBegin, g, rid,
          fcp::encode_range_begin({manifest.offer_id, 1, 0, 40000, 16384, 3, sha256(data)}));
  h->send(fcp::kRangeChunk, g, rid,
          *fcp::encode_range_chunk({manifest.offer_id, 1, 1, 16384,
                                    std::span<const std::uint8_t>(data).subspan(16384, 16384)}));
  auto frames = h->expect_frames(3);
  EXPECT_EQ(fcp::decode_error(frames[0].payload)->message,
            "file clipboard range chunks are not contiguous");
  EXPECT_EQ(fcp::decode_file_result(frames[1].payload)->status, 1);
  EXPECT_EQ(fcp::decode_offer_complete(frames[2].payload)->status, 1);
  ASSERT_TRUE(h->until([&] { return leases().empty(); }));
}

TEST_F(Receiving, FailedPasteboardWriteCompletesWithItsCode) {
  offer({file_entry(1, "a.txt", pattern(10, 1))});
  h->expect_frame();
  serve(h->expect_frame());
  h->expect_frame();  // FileResult
  ASSERT_TRUE(h->until([&] { return !h->platform->file_completions.empty(); }));
  h->platform->file_leases.clear();
  h->platform->file_completions[0](
      cp::PlatformOutcome::failure(9, "macOS file pasteboard write failed"));
  EXPECT_EQ(*fcp::decode_offer_complete(h->expect_frame().payload),
            (fcp::OfferComplete{manifest.offer_id, 1, 1, 1, 9, 0}));
  ASSERT_TRUE(h->until([&] { return leases().empty(); }));
}

TEST_F(Receiving, OfferGenerationsAndIdentity) {
  offer({file_entry(1, "a.txt", pattern(10, 1))}, 3, 7);
  h->expect_frame();  // OfferAccept
  h->expect_frame();  // RangeRequest
  const std::pair<std::uint64_t, std::uint64_t> stale[] = {{3, 7}, {3, 6}, {2, 9}};
  const std::pair<std::uint64_t, std::uint64_t> busy[] = {{3, 8}, {4, 1}};
  fcp::Manifest other;
  other.offer_id = pelm_core::clipboard::protocol::random_uuid();
  other.entries = {{"b", 0, 0, sha256({}), 1, fcp::EntryKind::File}};
  for (auto [hi, lo] : stale) {
    h->send(fcp::kOffer, Generation{h->client_endpoint, hi, lo}, 0,
            *fcp::encode_offer_manifest(other));
    EXPECT_EQ(h->expect_error(),
              (ErrorPayload{"stale file clipboard offer generation", 6, fcp::kOffer, false}));
  }
  for (auto [hi, lo] : busy) {
    h->send(fcp::kOffer, Generation{h->client_endpoint, hi, lo}, 0,
            *fcp::encode_offer_manifest(other));
    EXPECT_EQ(h->expect_error().message, "agent file clipboard receiver is busy");
  }
  EXPECT_TRUE(h->failures.empty());
  h->send(fcp::kOffer, Generation{pelm_core::clipboard::protocol::random_uuid(), 5, 5}, 0,
          *fcp::encode_offer_manifest(other));
  EXPECT_EQ(h->expect_error(),
            (ErrorPayload{"invalid file clipboard offer identity", 1, fcp::kOffer, true}));
  EXPECT_EQ(h->failures, std::vector<bool>{false});
}

TEST_F(Receiving, CancelOfTheCurrentRangeAbortsSilently) {
  offer({file_entry(1, "a.bin", pattern(100000, 1))});
  h->expect_frame();
  Frame q = h->expect_frame();
  h->send(fcp::kCancel, g, q.header.request_id, fcp::encode_cancel(1));
  EXPECT_TRUE(h->take().empty());
  ASSERT_TRUE(h->until([&] { return leases().empty(); }));
  // Frames of the aborted range are unexpected now.
  h->send(fcp::kRangeEnd, g, q.header.request_id,
          fcp::encode_range_end({manifest.offer_id, 1, 1, 0, 1, sha256({})}));
  EXPECT_EQ(h->expect_error().message, "unexpected file clipboard range end");
}

TEST(FileclipLink, HandshakeRules) {
  TempDir tmp;
  {
    FileclipHarness h(tmp.path());
    h.session->on_channel_open();
    auto hello = fcp::decode_hello(h.take().at(0).payload);
    ASSERT_TRUE(hello);
    EXPECT_EQ(*hello,
              (fcp::Hello{2, 2, 3, 15, 65536, 16384, 268435456, 268435456, 4194304, 32, 1}));
    // A Status first, then the Hello as the second frame.
    h.send(fcp::kStatus, {}, 0, *fcp::encode_status(2, 3, 0));
    EXPECT_EQ(h.expect_error(),
              (ErrorPayload{"file clipboard message arrived before Hello", 1, fcp::kStatus, true}));
    h.send(fcp::kHello, {}, 0, *fcp::encode_hello(client_hello()));
    EXPECT_EQ(h.expect_error().message, "invalid file clipboard peer Hello");
  }
  {
    FileclipHarness h(tmp.path());
    h.session->on_channel_open();
    h.take();
    Bytes hello = *fcp::encode_hello(client_hello());
    hello[8] = 0, hello[9] = 0, hello[10] = 0, hello[11] = 168;  // max_frame_bytes 168
    h.send(fcp::kHello, {}, 0, hello);
    EXPECT_EQ(h.expect_error(),
              (ErrorPayload{"invalid file clipboard Hello limits", 1, fcp::kHello, true}));
  }
  {
    FileclipHarness h(tmp.path());
    fcp::Hello small = client_hello();
    small.max_frame_bytes = 169;
    small.max_chunk_bytes = 1;
    h.link(small);
    auto frames = h.take();
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[1].header.frame_type, fcp::kStatus);
  }
  {
    FileclipHarness h(tmp.path());
    h.session->on_channel_open();
    h.take();
    h.limit = 168;
    h.send(fcp::kHello, {}, 0, *fcp::encode_hello(client_hello()));
    EXPECT_TRUE(h.take().empty());  // the Error frame does not fit 168 bytes either
    EXPECT_EQ(h.failures.back(), false);
  }
  {
    FileclipHarness::Options o;
    o.limit = 168;
    FileclipHarness h(tmp.path(), o);
    h.session->on_channel_open();
    EXPECT_TRUE(h.take().empty());
    EXPECT_FALSE(h.failures.empty());
  }
  {
    FileclipHarness::Options o;
    o.policy.files = false;
    FileclipHarness h(tmp.path(), o);
    h.session->on_channel_open();
    EXPECT_EQ(h.expect_error(),
              (ErrorPayload{"invalid immutable file clipboard policy", 4, fcp::kHello, true}));
    EXPECT_EQ(h.failures, std::vector<bool>{false});
  }
  {
    FileclipHarness h(tmp.path());
    h.link();
    h.take();
    --h.client_sequence;
    h.send(fcp::kStatus, {}, 0, *fcp::encode_status(2, 3, 0));
    EXPECT_EQ(h.expect_error().message, "file clipboard peer sequence is not contiguous");
    EXPECT_EQ(h.failures, std::vector<bool>{true});
  }
  {
    FileclipHarness h(tmp.path());
    h.link();
    h.take();
    h.client_endpoint[0] ^= 1;
    h.send(fcp::kStatus, {}, 0, *fcp::encode_status(2, 3, 0));
    EXPECT_EQ(h.expect_error().message, "file clipboard peer endpoint changed");
    EXPECT_EQ(h.failures, std::vector<bool>{true});
  }
}

TEST(FileclipLink, PeerErrorsAndStop) {
  TempDir tmp;
  struct Case {
    std::uint16_t code;
    bool fatal;
    std::vector<bool> failures;
  };
  for (const Case& c : {Case{3, true, {true}}, Case{5, true, {false}}, Case{5, false, {}}}) {
    FileclipHarness h(tmp.path());
    h.link();
    h.take();
    h.send(fcp::kError, {}, 0, *fcp::encode_error("x", c.code, 0, c.fatal));
    EXPECT_EQ(h.failures, c.failures) << c.code;
    EXPECT_TRUE(h.take().empty());
  }
  FileclipHarness h(tmp.path());
  h.link();
  h.take();
  h.session->stop();
  h.session->stop();
  EXPECT_EQ(h.platform->stops, 1);
  h.send(fcp::kOfferRequest, {}, 1, fcp::encode_offer_request(1));
  EXPECT_TRUE(h.take().empty());
}

class Publishing : public ::testing::Test {
 protected:
  void SetUp() override {
    src = tmp.path() / "src";
    fs::create_directories(src / "folder" / "sub");
    write_file(src / "folder" / "b.txt", pattern(40000, 2));
    write_file(src / "folder" / "a.txt", pattern(3, 1));
    write_file(src / "folder" / "sub" / "z", pattern(5, 3));
    write_file(src / "note.txt", pattern(100, 4));
  }
  void start(FileclipHarness::Options o = {}, fcp::Hello hello = client_hello()) {
    h = std::make_unique<FileclipHarness>(tmp.path() / "staging", o);
    h->link(hello);
    h->take();
  }
  // Asks for the files and answers the snapshot with `list`.
  Frame request_offer(std::vector<cp::NativeFile> list, std::uint64_t rid = 1) {
    h->send(fcp::kOfferRequest, {}, rid, fcp::encode_offer_request(1));
    EXPECT_FALSE(h->platform->snapshot_completions.empty());
    EXPECT_TRUE(h->platform->snapshot_requests.back().include_files);
    h->platform->snapshot_completions.back()(cp::PlatformOutcome::success(), {}, std::move(list),
                                             1);
    return h->expect_frame();
  }
  std::vector<cp::NativeFile> selection() {
    return {{"folder", (src / "folder").string(), 0, true},
            {"note.txt", (src / "note.txt").string(), 100, false}};
  }
  std::vector<fs::path> leases() { return children(tmp.path() / "staging"); }

  TempDir tmp;
  fs::path src;
  std::unique_ptr<FileclipHarness> h;
};

TEST_F(Publishing, OfferAcceptRangesAndCompletion) {
  start();
  Frame offer = request_offer(selection(), 7);
  ASSERT_EQ(offer.header.frame_type, fcp::kOffer);
  EXPECT_EQ(offer.header.request_id, 7u);
  const Generation g{h->session->local_endpoint(), 1, 1};
  EXPECT_EQ(offer.header.generation, g);
  auto m = fcp::decode_offer_manifest(offer.payload);
  ASSERT_TRUE(m);
  std::vector<std::string> paths;
  for (const auto& e : m->entries) paths.push_back(e.path);
  EXPECT_EQ(paths, (std::vector<std::string>{"folder", "folder/a.txt", "folder/b.txt", "folder/sub",
                                             "folder/sub/z", "note.txt"}));
  const fcp::ManifestEntry& b = m->entries[2];
  EXPECT_EQ(b.size, 40000u);
  EXPECT_EQ(b.sha256, sha256(pattern(40000, 2)));

  const std::uint32_t ids[] = {1, 2, 3, 4, 5, 6};
  h->send(fcp::kOfferAccept, g, 10, *fcp::encode_offer_accept(m->offer_id, ids));
  EXPECT_TRUE(h->take().empty());
  // A range under back-pressure: 30,000 bytes stay queued per frame.
  h->grow_per_frame = 30000;
  h->send(fcp::kRangeRequest, g, 11,
          fcp::encode_range_request({m->offer_id, 3, 0, 0, 40000, 16384}));
  auto frames = h->expect_frames(3);  // RangeBegin and two chunks, then the buffer is full
  ASSERT_EQ(frames.size(), 3u);
  auto begin = fcp::decode_range_begin(frames[0].payload);
  ASSERT_TRUE(begin);
  EXPECT_EQ(*begin,
            (fcp::RangeBegin{m->offer_id, 3, 0, 40000, 16384, 3, sha256(pattern(40000, 2))}));
  // A second request while one is served.
  h->send(fcp::kRangeRequest, g, 12, fcp::encode_range_request({m->offer_id, 2, 0, 0, 3, 16384}));
  EXPECT_EQ(h->expect_error(),
            (ErrorPayload{"file clipboard range sender is busy", 12, fcp::kRangeRequest, false}));
  h->grow_per_frame = 0;
  h->buffered = 0;
  h->session->pump_ranges();
  auto rest = h->take();
  ASSERT_EQ(rest.size(), 2u);
  frames.insert(frames.end(), rest.begin(), rest.end());
  Bytes joined;
  std::vector<std::size_t> sizes;
  for (int i = 1; i <= 3; ++i) {
    auto c = fcp::decode_range_chunk(frames[i].payload);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->offset, 16384u * (i - 1));
    sizes.push_back(c->data.size());
    joined.insert(joined.end(), c->data.begin(), c->data.end());
  }
  EXPECT_EQ(sizes, (std::vector<std::size_t>{16384, 16384, 7232}));
  EXPECT_EQ(joined, pattern(40000, 2));
  EXPECT_EQ(*fcp::decode_range_end(frames[4].payload),
            (fcp::RangeEnd{m->offer_id, 3, 3, 0, 40000, sha256(pattern(40000, 2))}));

  // Range checks.
  h->send(fcp::kRangeRequest, g, 13,
          fcp::encode_range_request({m->offer_id, 3, 0, 40000, 1, 16384}));
  EXPECT_EQ(h->expect_error(), (ErrorPayload{"file clipboard range is outside the file", 7,
                                             fcp::kRangeRequest, false}));
  h->send(fcp::kRangeRequest, g, 14, fcp::encode_range_request({m->offer_id, 1, 0, 0, 1, 16384}));
  EXPECT_EQ(h->expect_error().message, "file clipboard range is outside the file");  // a directory

  h->send(fcp::kFileResult, g, 10, *fcp::encode_file_result({m->offer_id, 3, 0, 0, 40000}));
  h->send(fcp::kFileResult, g, 10, *fcp::encode_file_result({m->offer_id, 2, 1, 9, 0}));
  EXPECT_TRUE(h->take().empty());
  // Busy until complete.
  h->send(fcp::kOfferRequest, {}, 20, fcp::encode_offer_request(1));
  EXPECT_EQ(h->expect_error(),
            (ErrorPayload{"file clipboard offer builder is busy", 12, fcp::kOfferRequest, false}));
  h->send(fcp::kOfferComplete, g, 10, *fcp::encode_offer_complete({m->offer_id, 6, 1, 1, 9, 0}));
  EXPECT_TRUE(h->take().empty());
  EXPECT_TRUE(h->failures.empty());

  // A new offer replaces the old one and its snapshot directory.
  ASSERT_EQ(leases().size(), 1u);
  const fs::path first = leases()[0];
  Frame second = request_offer(selection(), 21);
  EXPECT_EQ(second.header.generation, (Generation{h->session->local_endpoint(), 1, 2}));
  ASSERT_TRUE(h->until([&] { return !fs::exists(first); }));
  EXPECT_EQ(leases().size(), 1u);
}

TEST_F(Publishing, SnapshotAndPeerLimits) {
  fcp::Hello one = client_hello();
  one.max_entries = 1;
  start({}, one);
  Frame f = request_offer({{"folder", (src / "folder" / "sub").string(), 0, true}});
  EXPECT_EQ(fcp::decode_error(f.payload)->message,
            "file clipboard manifest exceeds peer receive limits");
  EXPECT_EQ(fcp::decode_error(f.payload)->related_type, fcp::kOffer);
  ASSERT_TRUE(h->until([&] { return leases().empty(); }));

  std::vector<cp::NativeFile> many(33, {"x", (src / "note.txt").string(), 1, false});
  f = request_offer(many, 2);
  EXPECT_EQ(fcp::decode_error(f.payload)->message,
            "native clipboard contains too many selected roots");
  EXPECT_EQ(fcp::decode_error(f.payload)->code, 7);
  f = request_offer({}, 3);
  EXPECT_EQ(fcp::decode_error(f.payload)->code, 5);
  EXPECT_EQ(fcp::decode_error(f.payload)->message, "native clipboard has no files");
  f = request_offer({{"s", (src / "nowhere").string(), 0, false}}, 4);
  EXPECT_EQ(*fcp::decode_error(f.payload),
            (ErrorPayload{"file clipboard source is unavailable", 5, fcp::kOfferRequest, false}));
  EXPECT_TRUE(h->failures.empty());
}

TEST_F(Publishing, ClientThatMayNotReceiveIsRefused) {
  fcp::Hello sender_only = client_hello();
  sender_only.direction = 1;
  start({}, sender_only);
  h->send(fcp::kOfferRequest, {}, 1, fcp::encode_offer_request(1));
  EXPECT_EQ(h->expect_error(), (ErrorPayload{"agent file clipboard publishing is denied", 4,
                                             fcp::kOfferRequest, false}));
  EXPECT_TRUE(h->platform->snapshot_requests.empty());
}

TEST_F(Publishing, DefaultLimitCutsChunks) {
  FileclipHarness::Options o;
  o.with_limit = false;  // 16,384-byte messages
  start(o);
  Frame offer = request_offer(selection());
  auto m = fcp::decode_offer_manifest(offer.payload);
  ASSERT_TRUE(m);
  const std::uint32_t ids[] = {3};
  h->send(fcp::kOfferAccept, offer.header.generation, 5,
          *fcp::encode_offer_accept(m->offer_id, ids));
  h->send(fcp::kRangeRequest, offer.header.generation, 6,
          fcp::encode_range_request({m->offer_id, 3, 0, 0, 40000, 16384}));
  auto frames = h->expect_frames(5);
  ASSERT_EQ(frames.size(), 5u);
  EXPECT_EQ(fcp::decode_range_begin(frames[0].payload)->chunk_size, 16216u);
  for (const Frame& fr : frames) EXPECT_LE(fr.payload.size() + 128, 16384u);
}

TEST_F(Publishing, StopWhileTheSnapshotIsBuiltLeavesNothingBehind) {
  write_file(src / "large.bin", {});
  fs::resize_file(src / "large.bin", 200 * 1024 * 1024);
  start();
  h->send(fcp::kOfferRequest, {}, 1, fcp::encode_offer_request(1));
  h->platform->snapshot_completions.back()(cp::PlatformOutcome::success(), {},
                                           {{"large.bin", (src / "large.bin").string(), 0, false}},
                                           1);
  // Hand the NativeSnapshot over so that the copy starts, then stop.
  ASSERT_TRUE(h->until([&] { return !leases().empty(); }));
  h->session->stop();
  EXPECT_TRUE(leases().empty());
  h->drain();  // late results are discarded
  EXPECT_TRUE(h->take().empty());
}

}  // namespace
}  // namespace pelm_agent::clipboard
