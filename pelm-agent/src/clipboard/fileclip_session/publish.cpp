// The person's copied files going to the client: the offer request, the
// snapshot of the files, the client's accept, the range requests and their
// reads, the client's results.
#include "pelm-agent/src/clipboard/fileclip_session/fileclip_session.hpp"

#include <algorithm>

#include "pelm-agent/src/clipboard/fileclip_session/session_parts.hpp"
#include "pelm-agent/src/clipboard/fileclip_session/snapshot.hpp"

namespace pelm_agent::clipboard::fileclip_session {

namespace fs = std::filesystem;
namespace cp = pelm_core::clipboard::platform;
using namespace fcp;
using namespace detail;
using pelm_core::clipboard::FrameHeader;
using pelm_core::clipboard::kHeaderBytes;

void FileclipSession::on_offer_request(const Frame& frame) {
  const FrameHeader& h = frame.header;
  if (!h.generation.is_zero() || h.request_id == 0) {
    fatal(1, kOfferRequest, "invalid file clipboard offer request");
    return;
  }
  if (!decode_offer_request(frame.payload)) {
    fatal(1, kOfferRequest, "invalid file clipboard offer-request payload");
    return;
  }
  auto refuse = [&](std::uint16_t code, std::string_view text) {
    send_error(code, false, kOfferRequest, Generation{}, h.request_id, text);
  };
  if (!publishes() || (peer_hello_->direction & 2) == 0) {
    refuse(4, "agent file clipboard publishing is denied");
    return;
  }
  if (!platform_->is_available()) {
    refuse(9, "native file clipboard is unavailable");
    return;
  }
  if (pending_offer_request_ != 0 || snapshot_building_ != 0 || sender_ || served_) {
    refuse(12, "file clipboard offer builder is busy");
    return;
  }
  pending_offer_request_ = h.request_id;
  DeferredSink sink = callbacks_.deferred_sink;
  const std::uint64_t rid = h.request_id;
  platform_->request_snapshot(cp::SnapshotRequest{{}, 1048576, 8388608, 16, true},
                              [sink, rid](cp::PlatformOutcome o, std::vector<cp::NativeFormat>,
                                          std::vector<cp::NativeFile> files, std::uint64_t) {
                                if (sink && *sink)
                                  (*sink)(NativeSnapshot{outcome_of(o), std::move(files), rid});
                              });
}

void FileclipSession::on_native_snapshot(NativeSnapshot result) {
  if (stopped_ || result.request_id == 0 || result.request_id != pending_offer_request_) return;
  const std::uint64_t rid = result.request_id;
  auto reply = [&](std::uint16_t code, std::string_view text) {
    pending_offer_request_ = 0;
    send_error(code, false, kOfferRequest, Generation{}, rid, text);
  };
  if (!result.outcome.ok) {
    reply(result.outcome.code, or_text(result.outcome.message, "native clipboard has no files"));
    return;
  }
  if (result.files.empty()) {
    reply(5, or_text(result.outcome.message, "native clipboard has no files"));
    return;
  }
  if (result.files.size() > kMaxEntries) {
    reply(7, "native clipboard contains too many selected roots");
    return;
  }
  snapshot_building_ = rid;
  DeferredSink sink = callbacks_.deferred_sink;
  auto files = std::make_shared<std::vector<cp::NativeFile>>(std::move(result.files));
  const fs::path root = staging_root_;
  const bool queued = io_->submit([sink, files, root, rid](const std::atomic<bool>& cancel) {
    SnapshotBuilt built = build_snapshot(*files, root, cancel);
    built.request_id = rid;
    if (sink && *sink) (*sink)(std::move(built));
  });
  if (!queued) {
    snapshot_building_ = 0;
    reply(9, "file clipboard I/O worker is stopped");
  }
}

void FileclipSession::on_snapshot_built(SnapshotBuilt result) {
  if (stopped_ || result.request_id == 0 || result.request_id != pending_offer_request_ ||
      result.request_id != snapshot_building_) {
    drop(std::move(result.lease));
    return;
  }
  const std::uint64_t rid = result.request_id;
  pending_offer_request_ = 0;
  snapshot_building_ = 0;
  auto reply = [&](std::uint16_t code, std::uint16_t related, std::string_view text) {
    drop(std::move(result.lease));
    send_error(code, false, related, Generation{}, rid, text);
  };
  if (!result.outcome.ok) {
    reply(result.outcome.code, kOfferRequest,
          or_text(result.outcome.message, "file clipboard snapshot failed"));
    return;
  }
  const Manifest& m = result.manifest;
  const bool too_big = m.entries.size() > peer_hello_->max_entries ||
                       m.total_bytes > peer_hello_->max_total_bytes ||
                       std::any_of(m.entries.begin(), m.entries.end(), [&](const ManifestEntry& e) {
                         return e.kind == EntryKind::File && e.size > peer_hello_->max_file_bytes;
                       });
  if (too_big) {
    reply(7, kOffer, "file clipboard manifest exceeds peer receive limits");
    return;
  }
  auto payload = encode_offer_manifest(m);
  if (!payload) {
    reply(15, kOfferRequest, "file clipboard manifest could not be encoded");
    return;
  }
  if (payload->size() + kHeaderBytes > frame_limit()) {
    reply(14, kOffer, "file clipboard manifest exceeds negotiated transport limit");
    return;
  }
  if (generation_low_ != kU64Max) {
    ++generation_low_;
  } else {
    generation_high_ = generation_high_ == kU64Max ? 1 : generation_high_ + 1;
    generation_low_ = 1;
  }
  if (outgoing_) drop(std::move(outgoing_->lease));
  outgoing_ = OutgoingOffer{std::move(result.manifest), std::move(result.entries),
                            Generation{local_endpoint_, generation_high_, generation_low_},
                            std::move(result.lease)};
  send_frame(kOffer, outgoing_->generation, rid, *payload);
}

void FileclipSession::on_offer_accept(const Frame& frame) {
  const FrameHeader& h = frame.header;
  auto accept = decode_offer_accept(frame.payload);
  if (!outgoing_ || h.generation != outgoing_->generation || h.request_id == 0 || !accept ||
      accept->offer_id != outgoing_->manifest.offer_id) {
    fatal(6, kOfferAccept,
          outgoing_ && h.generation == outgoing_->generation && !accept
              ? accept.error().text
              : "file clipboard acceptance is stale");
    return;
  }
  auto refuse = [&](std::uint16_t code, std::string_view text) {
    send_error(code, false, kOfferAccept, h.generation, h.request_id, text);
  };
  if (sender_ || served_) {
    refuse(12, "file clipboard sender is busy");
    return;
  }
  SenderState s;
  for (std::uint32_t id : accept->entry_ids) {
    const auto& entries = outgoing_->manifest.entries;
    if (std::none_of(entries.begin(), entries.end(),
                     [&](const ManifestEntry& e) { return e.id == id; })) {
      refuse(5, "file clipboard acceptance contains an unknown entry");
      return;
    }
    s.accepted.insert(id);
  }
  s.accept_request_id = h.request_id;
  sender_ = std::move(s);
}

void FileclipSession::on_range_request(const Frame& frame) {
  const FrameHeader& h = frame.header;
  auto refuse = [&](std::uint16_t code, std::string_view text) {
    send_error(code, false, kRangeRequest, h.generation, h.request_id, text);
  };
  auto request = decode_range_request(frame.payload);
  if (!request) {
    refuse(6, "invalid file clipboard range-request payload");
    return;
  }
  if (!outgoing_ || !sender_ || h.generation != outgoing_->generation ||
      request->offer_id != outgoing_->manifest.offer_id ||
      sender_->accepted.count(request->entry_id) == 0) {
    refuse(6, "file clipboard range references a stale offer");
    return;
  }
  if (served_) {
    refuse(12, "file clipboard range sender is busy");
    return;
  }
  const LocalEntry* entry = nullptr;
  for (const LocalEntry& e : outgoing_->entries)
    if (e.id == request->entry_id) entry = &e;
  const std::uint64_t size = entry && entry->kind == EntryKind::File ? entry->size : 0;
  if (auto inside = range_within_file(*request, size); !inside) {
    refuse(7, inside.error().text);
    return;
  }
  if (!entry || entry->kind != EntryKind::File || request->length > peer_hello_->max_range_bytes) {
    refuse(7, "file clipboard range exceeds file bounds");
    return;
  }
  const std::uint64_t limit = frame_limit();
  const std::uint64_t transport = limit >= kChunkOverhead ? limit - kChunkOverhead : 0;
  const std::uint32_t chunk = static_cast<std::uint32_t>(std::min<std::uint64_t>(
      {request->chunk_size, peer_hello_->max_chunk_bytes, transport, kMaxChunkBytes}));
  if (chunk == 0) {
    refuse(14, "file clipboard range cannot fit negotiated transport");
    return;
  }
  ServedRange r;
  r.request_id = h.request_id;
  r.entry_id = request->entry_id;
  r.offset = request->offset;
  r.length = request->length;
  r.chunk_size = chunk;
  r.chunk_count = (request->length - 1) / chunk + 1;
  served_ = std::move(r);
  DeferredSink sink = callbacks_.deferred_sink;
  const fs::path copy = entry->copy;
  const std::uint64_t offset = request->offset;
  const std::uint32_t length = request->length;
  const std::uint64_t rid = h.request_id;
  Lease lease = outgoing_->lease;
  const bool queued = io_->submit(
      [sink, copy, offset, length, rid, lease](const std::atomic<bool>& cancel) mutable {
        RangeRead read = read_range(copy, offset, length, cancel);
        read.request_id = rid;
        lease.reset();
        if (sink && *sink) (*sink)(std::move(read));
      });
  if (!queued) {
    served_.reset();
    refuse(9, "file clipboard I/O worker is stopped");
  }
}

void FileclipSession::on_range_read(RangeRead result) {
  if (stopped_ || !outgoing_ || !served_ || !served_->read_pending ||
      served_->request_id != result.request_id)
    return;
  if (result.outcome.ok && result.data.size() == served_->length) {
    served_->data = std::move(result.data);
    served_->sha256 = result.sha256;
    served_->read_pending = false;
    pump_ranges();
    return;
  }
  const std::uint64_t rid = served_->request_id;
  served_.reset();
  send_error(result.outcome.ok ? 9 : result.outcome.code, false, kRangeRequest,
             outgoing_->generation, rid,
             or_text(result.outcome.message, "file clipboard range read failed"));
}

void FileclipSession::pump_ranges() {
  if (stopped_ || !served_ || served_->read_pending || !outgoing_) return;
  if (buffered() > kBufferedHighWater) return;
  const Generation g = outgoing_->generation;
  const Uuid offer = outgoing_->manifest.offer_id;
  if (served_->phase == 0) {
    const RangeBegin begin{offer,           served_->entry_id,   served_->offset,
                           served_->length, served_->chunk_size, served_->chunk_count,
                           served_->sha256};
    if (!range_begin_valid(begin)) return;
    if (!send_frame(kRangeBegin, g, served_->request_id, encode_range_begin(begin))) return;
    if (!served_) return;
    served_->phase = 1;
  }
  while (served_ && served_->phase == 1) {
    if (buffered() > kBufferedHighWater) break;
    ServedRange& r = *served_;
    const std::size_t start = static_cast<std::size_t>(r.next_chunk) * r.chunk_size;
    const std::size_t end = std::min<std::size_t>(start + r.chunk_size, r.length);
    RangeChunk chunk{offer, r.entry_id, r.next_chunk, r.offset + start,
                     std::span<const std::uint8_t>(r.data).subspan(start, end - start)};
    auto payload = encode_range_chunk(chunk);
    if (!payload) return;
    if (!send_frame(kRangeChunk, g, r.request_id, *payload)) return;
    if (!served_) return;
    if (++served_->next_chunk == served_->chunk_count) served_->phase = 2;
  }
  if (served_ && served_->phase == 2 && buffered() <= kBufferedHighWater) {
    const RangeEnd end{offer,           served_->entry_id, served_->chunk_count,
                       served_->offset, served_->length,   served_->sha256};
    if (!send_frame(kRangeEnd, g, served_->request_id, encode_range_end(end))) return;
    if (served_) served_.reset();  // phase 3: done
    return;
  }
  if (served_ && buffered() <= kBufferedHighWater) post(Pump{});
}

void FileclipSession::drop_served() { served_.reset(); }

void FileclipSession::on_file_result(const Frame& frame) {
  const FrameHeader& h = frame.header;
  auto result = decode_file_result(frame.payload);
  if (!outgoing_ || !sender_ || h.generation != outgoing_->generation ||
      h.request_id != sender_->accept_request_id || !result ||
      result->offer_id != outgoing_->manifest.offer_id ||
      sender_->accepted.count(result->entry_id) == 0) {
    fatal(1, kFileResult,
          result || !outgoing_ || !sender_ ? "unexpected file clipboard file result"
                                           : result.error().text);
    return;
  }
  if (result->status != 0) return;
  for (const ManifestEntry& e : outgoing_->manifest.entries) {
    if (e.id == result->entry_id && e.size != result->bytes) {
      fatal(1, kFileResult, "file clipboard result byte count does not match manifest");
      return;
    }
  }
  sender_->completed.insert(result->entry_id);
}

void FileclipSession::on_offer_complete(const Frame& frame) {
  const FrameHeader& h = frame.header;
  auto complete = decode_offer_complete(frame.payload);
  if (!outgoing_ || !sender_ || h.generation != outgoing_->generation ||
      h.request_id != sender_->accept_request_id || !complete ||
      complete->offer_id != outgoing_->manifest.offer_id ||
      complete->accepted_count != sender_->accepted.size() ||
      complete->completed_count != sender_->completed.size()) {
    fatal(1, kOfferComplete,
          complete || !outgoing_ || !sender_ ? "file clipboard completion counts do not match"
                                             : complete.error().text);
    return;
  }
  served_.reset();
  sender_.reset();
}

}  // namespace pelm_agent::clipboard::fileclip_session
