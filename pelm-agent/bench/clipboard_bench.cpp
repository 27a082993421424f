// Throughput of the clipboard codecs (CLP1 data chunks, FCP1 range chunks
// and manifests) and of whole file transfers through a file clipboard
// session in one process: a client pushing a file to the agent (decode,
// verify, stage, finalise) and the agent publishing one (snapshot copy,
// range reads, chunking).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "pelm-agent/src/clipboard/fileclip_session/fileclip_session.hpp"
#include "pelm-core/src/clipboard/fileclip/fileclip.hpp"
#include "pelm-core/src/clipboard/protocol/protocol.hpp"
#include "pelm-core/src/clipboard/sha256.hpp"
#include "pelm-core/tests/clipboard/session_support.hpp"

namespace {

namespace fs = std::filesystem;
namespace clp = pelm_core::clipboard::protocol;
namespace fcp = pelm_core::clipboard::fileclip;
namespace fcs = pelm_agent::clipboard::fileclip_session;
namespace cp = pelm_core::clipboard::platform;
using pelm_core::clipboard::Bytes;
using pelm_core::clipboard::Frame;
using pelm_core::clipboard::FrameHeader;
using pelm_core::clipboard::Generation;
using pelm_core::clipboard::sha256;
using pelm_core::clipboard::Uuid;

constexpr const char* kConnection = "11111111-1111-4111-8111-111111111111";
constexpr const char* kAttempt = "22222222-2222-4222-8222-222222222222";
constexpr const char* kAgent = "33333333-3333-4333-8333-333333333333";

FrameHeader header(std::uint16_t type, std::uint64_t seq, std::uint64_t rid) {
  FrameHeader h;
  h.frame_type = type;
  h.connection_id = clp::parse_uuid_text(kConnection);
  h.attempt_id = clp::parse_uuid_text(kAttempt);
  h.agent_instance_id = clp::parse_uuid_text(kAgent);
  h.sender_endpoint = clp::random_uuid();
  h.generation = {clp::random_uuid(), 1, 1};
  h.sequence = seq;
  h.request_id = rid;
  return h;
}

void BM_Clp1DataChunkRoundTrip(benchmark::State& state) {
  const Bytes data(16384, 0x5a);
  const FrameHeader h = header(clp::kDataChunk, 1, 1);
  for (auto _ : state) {
    auto frame = clp::encode_frame(h, clp::encode_data_chunk(1, 0, 0, data));
    auto back = clp::decode_frame(*frame);
    auto chunk = clp::decode_data_chunk(back->payload);
    benchmark::DoNotOptimize(chunk->data.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(data.size()));
}
BENCHMARK(BM_Clp1DataChunkRoundTrip);

void BM_Fcp1RangeChunkRoundTrip(benchmark::State& state) {
  const Bytes data(16384, 0xa5);
  const FrameHeader h = header(fcp::kRangeChunk, 1, 1);
  const Uuid offer = clp::random_uuid();
  for (auto _ : state) {
    auto payload = fcp::encode_range_chunk({offer, 1, 0, 0, data});
    auto frame = fcp::encode_frame(h, *payload);
    auto back = fcp::decode_frame(*frame);
    auto chunk = fcp::decode_range_chunk(back->payload);
    benchmark::DoNotOptimize(chunk->data.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(data.size()));
}
BENCHMARK(BM_Fcp1RangeChunkRoundTrip);

void BM_Fcp1ManifestRoundTrip(benchmark::State& state) {
  fcp::Manifest m;
  m.offer_id = clp::random_uuid();
  for (std::uint32_t i = 1; i <= 32; ++i) {
    m.entries.push_back({"folder/subfolder/document-" + std::to_string(i) + ".txt", 1000,
                         1700000000000, sha256(Bytes{static_cast<std::uint8_t>(i)}), i,
                         fcp::EntryKind::File});
    m.total_bytes += 1000;
  }
  std::int64_t bytes = 0;
  for (auto _ : state) {
    auto payload = fcp::encode_offer_manifest(m);
    auto back = fcp::decode_offer_manifest(*payload);
    benchmark::DoNotOptimize(back->entries.size());
    bytes += static_cast<std::int64_t>(payload->size());
  }
  state.SetBytesProcessed(bytes);
}
BENCHMARK(BM_Fcp1ManifestRoundTrip);

void BM_Sha256(benchmark::State& state) {
  const Bytes data(4194304, 1);
  for (auto _ : state) benchmark::DoNotOptimize(sha256(data));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(data.size()));
}
BENCHMARK(BM_Sha256);

// One file clipboard session and the client side of the link, in one thread.
struct Rig {
  explicit Rig(fs::path root) {
    platform = std::make_shared<pelm_core::clipboard::testing::FakePlatformState>();
    fcs::FileclipCallbacks cb;
    cb.send = [this](Bytes f) {
      out.push_back(std::move(f));
      return true;
    };
    cb.message_limit = [] { return 65536u; };
    cb.failure = [](bool) { std::abort(); };
    cb.deferred_sink =
        std::make_shared<const std::function<void(fcs::Deferred)>>([this](fcs::Deferred d) {
          std::lock_guard lock(mu);
          queue.push_back(std::move(d));
          cv.notify_all();
        });
    pelm_core::clipboard::ClipboardPolicy p;
    p.version = 1;
    p.enabled = true;
    p.direction = "bidirectional";
    p.formats = {"text/plain;charset=utf-8"};
    p.files = true;
    p.max_text_bytes = 1;
    p.max_image_bytes = 1;
    p.max_formats = 1;
    p.initial_sync = "none";
    session = std::make_unique<fcs::FileclipSession>(
        p, kConnection, kAttempt, kAgent, std::move(cb),
        std::make_unique<pelm_core::clipboard::testing::FakePlatform>(platform), std::move(root));
    endpoint = clp::random_uuid();
    session->on_channel_open();
    send(fcp::kHello, {}, 0,
         *fcp::encode_hello({1, 2, 3, 15, 65536, 16384, 268435456, 268435456, 4194304, 32, 1}));
  }
  void send(std::uint16_t type, const Generation& g, std::uint64_t rid,
            std::span<const std::uint8_t> payload) {
    FrameHeader h = header(type, ++seq, rid);
    h.sender_endpoint = endpoint;
    h.generation = g;
    session->on_message(*fcp::encode_frame(h, payload));
  }
  // The next frame of `type` the agent sends, delivering results meanwhile.
  Frame next(std::uint16_t type) {
    for (;;) {
      while (read < out.size()) {
        auto f = fcp::decode_frame(out[read++]);
        if (f->header.frame_type == type) return std::move(*f);
      }
      fcs::Deferred d;
      {
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return !queue.empty(); });
        d = std::move(queue.front());
        queue.pop_front();
      }
      session->handle_deferred(std::move(d));
    }
  }
  void settle() {
    while (!platform->file_completions.empty()) {
      platform->file_leases.clear();
      auto done = std::move(platform->file_completions.back());
      platform->file_completions.clear();
      done(cp::PlatformOutcome::success());
    }
  }

  std::shared_ptr<pelm_core::clipboard::testing::FakePlatformState> platform;
  std::unique_ptr<fcs::FileclipSession> session;
  std::vector<Bytes> out;
  std::size_t read = 0;
  Uuid endpoint{};
  std::uint64_t seq = 0;
  std::mutex mu;
  std::condition_variable cv;
  std::deque<fcs::Deferred> queue;
};

fs::path bench_dir() {
  fs::path dir = fs::temp_directory_path() / ("pelm-clipboard-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  return dir;
}

void BM_FileTransferToAgent(benchmark::State& state) {
  const fs::path dir = bench_dir();
  const Bytes file(static_cast<std::size_t>(state.range(0)), 0x42);
  const auto digest = sha256(file);
  Rig rig(dir / "staging");
  std::uint64_t low = 0;
  for (auto _ : state) {
    fcp::Manifest m;
    m.offer_id = clp::random_uuid();
    m.entries = {{"file.bin", file.size(), 0, digest, 1, fcp::EntryKind::File}};
    m.total_bytes = file.size();
    const Generation g{rig.endpoint, 1, ++low};
    rig.send(fcp::kOffer, g, 0, *fcp::encode_offer_manifest(m));
    rig.next(fcp::kOfferAccept);
    for (std::uint64_t done = 0; done < file.size();) {
      Frame rq = rig.next(fcp::kRangeRequest);
      auto q = fcp::decode_range_request(rq.payload);
      const std::span<const std::uint8_t> range =
          std::span<const std::uint8_t>(file).subspan(q->offset, q->length);
      const std::uint32_t count = (q->length - 1) / q->chunk_size + 1;
      const auto range_digest = sha256(range);
      rig.send(fcp::kRangeBegin, g, rq.header.request_id,
               fcp::encode_range_begin(
                   {m.offer_id, 1, q->offset, q->length, q->chunk_size, count, range_digest}));
      for (std::uint32_t i = 0; i < count; ++i) {
        const std::size_t start = static_cast<std::size_t>(i) * q->chunk_size;
        const std::size_t len = std::min<std::size_t>(q->chunk_size, q->length - start);
        rig.send(fcp::kRangeChunk, g, rq.header.request_id,
                 *fcp::encode_range_chunk(
                     {m.offer_id, 1, i, q->offset + start, range.subspan(start, len)}));
      }
      rig.send(fcp::kRangeEnd, g, rq.header.request_id,
               fcp::encode_range_end({m.offer_id, 1, count, q->offset, q->length, range_digest}));
      done += q->length;
    }
    rig.next(fcp::kFileResult);
    while (rig.platform->file_completions.empty()) {
      std::unique_lock lock(rig.mu);
      rig.cv.wait(lock, [&] { return !rig.queue.empty(); });
      auto d = std::move(rig.queue.front());
      rig.queue.pop_front();
      lock.unlock();
      rig.session->handle_deferred(std::move(d));
    }
    rig.settle();
    rig.next(fcp::kOfferComplete);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
  rig.session->stop();
  fs::remove_all(dir);
}
BENCHMARK(BM_FileTransferToAgent)
    ->Arg(1 << 20)
    ->Arg(16 << 20)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_FileTransferFromAgent(benchmark::State& state) {
  const fs::path dir = bench_dir();
  const fs::path source = dir / "source.bin";
  {
    std::ofstream o(source, std::ios::binary);
    const Bytes file(static_cast<std::size_t>(state.range(0)), 0x24);
    o.write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
  }
  Rig rig(dir / "staging");
  std::uint64_t rid = 100;
  for (auto _ : state) {
    rig.send(fcp::kOfferRequest, {}, ++rid, fcp::encode_offer_request(1));
    rig.platform->snapshot_completions.back()(
        cp::PlatformOutcome::success(), {},
        {{"source.bin", source.string(), static_cast<std::uint64_t>(state.range(0)), false}}, 1);
    Frame offer = rig.next(fcp::kOffer);
    auto m = fcp::decode_offer_manifest(offer.payload);
    const std::uint32_t ids[] = {1};
    const std::uint64_t accept = ++rid;
    rig.send(fcp::kOfferAccept, offer.header.generation, accept,
             *fcp::encode_offer_accept(m->offer_id, ids));
    const std::uint64_t size = m->entries[0].size;
    for (std::uint64_t offset = 0; offset < size;) {
      const std::uint32_t length =
          static_cast<std::uint32_t>(std::min<std::uint64_t>(4194304, size - offset));
      rig.send(
          fcp::kRangeRequest, offer.header.generation, ++rid,
          fcp::encode_range_request({m->offer_id, 1, offset ? 1u : 0u, offset, length, 16384}));
      rig.next(fcp::kRangeEnd);
      offset += length;
    }
    rig.send(fcp::kFileResult, offer.header.generation, accept,
             *fcp::encode_file_result({m->offer_id, 1, 0, 0, size}));
    rig.send(fcp::kOfferComplete, offer.header.generation, accept,
             *fcp::encode_offer_complete({m->offer_id, 1, 1, 0, 0, size}));
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
  rig.session->stop();
  fs::remove_all(dir);
}
BENCHMARK(BM_FileTransferFromAgent)
    ->Arg(1 << 20)
    ->Arg(16 << 20)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
