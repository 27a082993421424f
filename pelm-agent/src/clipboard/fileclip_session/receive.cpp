// The client's files coming to the agent: the offer, the staging folder,
// each entry's ranges, their writes and checks, the finished files put on
// the pasteboard.
#include "pelm-agent/src/clipboard/fileclip_session/fileclip_session.hpp"

#include <algorithm>

#include "pelm-agent/src/clipboard/fileclip_session/io_jobs.hpp"
#include "pelm-agent/src/clipboard/fileclip_session/session_parts.hpp"

namespace pelm_agent::clipboard::fileclip_session {

namespace fs = std::filesystem;
namespace cp = pelm_core::clipboard::platform;
using namespace fcp;
using namespace detail;
using pelm_core::clipboard::FrameHeader;

void FileclipSession::on_offer(const Frame& frame) {
  const FrameHeader& h = frame.header;
  const Generation& g = h.generation;
  auto manifest = decode_offer_manifest(frame.payload);
  if (!manifest || g.id != peer_endpoint_ || g.high == 0 || g.low == 0 || h.request_id != 0) {
    send_error(1, true, kOffer, g, 0,
               manifest ? "invalid file clipboard offer identity" : manifest.error().text);
    return;
  }
  auto refuse = [&](std::uint16_t code, std::string_view text) {
    send_error(code, false, kOffer, g, 0, text);
  };
  if (!receives() || (peer_hello_->direction & 1) == 0) {
    refuse(4, "agent file clipboard receiving is denied");
    return;
  }
  if (incoming_ || incoming_offer_) {
    if (incoming_offer_) {
      const Generation& present = incoming_offer_->generation;
      if (g.high < present.high || (g.high == present.high && g.low <= present.low)) {
        refuse(6, "stale file clipboard offer generation");
        return;
      }
    }
    refuse(12, "agent file clipboard receiver is busy");
    return;
  }
  if (manifest->entries.size() > kMaxEntries || manifest->total_bytes > kMaxTotalBytes) {
    refuse(7, "file clipboard offer exceeds negotiated limits");
    return;
  }
  incoming_offer_ = IncomingOffer{manifest->entries, manifest->offer_id, manifest->total_bytes, g};
  DeferredSink sink = callbacks_.deferred_sink;
  auto entries = std::make_shared<std::vector<ManifestEntry>>(manifest->entries);
  const fs::path root = staging_root_;
  const Uuid offer_id = manifest->offer_id;
  const bool queued = io_->submit([sink, entries, root, offer_id](const std::atomic<bool>& cancel) {
    StagingPrepared prepared = prepare_incoming(*entries, root, cancel);
    prepared.offer_id = offer_id;
    if (sink && *sink) (*sink)(std::move(prepared));
  });
  if (!queued) {
    incoming_offer_.reset();
    refuse(9, "file clipboard I/O worker is stopped");
  }
}

void FileclipSession::on_staging_prepared(StagingPrepared result) {
  if (stopped_ || !incoming_offer_ || incoming_ || result.offer_id != incoming_offer_->offer_id) {
    drop(std::move(result.lease));
    return;
  }
  const Generation g = incoming_offer_->generation;
  if (!result.outcome.ok) {
    incoming_offer_.reset();
    send_error(result.outcome.code, false, kOffer, g, 0,
               or_text(result.outcome.message, "file clipboard staging preparation failed"));
    return;
  }
  auto rid = next_request_id();
  if (!rid) {
    drop(std::move(result.lease));
    incoming_offer_.reset();
    callbacks_.failure(false);
    return;
  }
  auto payload = encode_offer_accept(incoming_offer_->offer_id, result.accepted_ids);
  if (!payload) {
    drop(std::move(result.lease));
    incoming_offer_.reset();
    fatal(15, kOfferAccept, "file clipboard offer acceptance could not be encoded");
    return;
  }
  IncomingTransfer t;
  t.accepted_ids = std::move(result.accepted_ids);
  t.root_paths = std::move(result.root_paths);
  t.accept_request_id = *rid;
  t.lease = std::move(result.lease);
  incoming_ = std::move(t);
  if (send_frame(kOfferAccept, g, *rid, *payload)) next_entry();
}

void FileclipSession::next_entry() {
  for (;;) {
    if (stopped_ || !incoming_ || !incoming_offer_ || current_file_) return;
    IncomingTransfer& t = *incoming_;
    const Generation g = incoming_offer_->generation;
    if (t.next_index >= t.accepted_ids.size()) {
      if (t.applying) return;
      t.applying = true;
      std::vector<std::string> paths;
      for (const fs::path& p : t.root_paths) paths.push_back(p.string());
      DeferredSink sink = callbacks_.deferred_sink;
      const std::uint64_t rid = t.accept_request_id;
      platform_->apply_files(std::move(paths), t.lease, [sink, rid](cp::PlatformOutcome o) {
        if (sink && *sink) (*sink)(FilesApplied{outcome_of(o), rid});
      });
      return;
    }
    const std::uint32_t id = t.accepted_ids[t.next_index];
    const auto& entries = incoming_offer_->entries;
    auto it = std::find_if(entries.begin(), entries.end(),
                           [&](const ManifestEntry& e) { return e.id == id; });
    if (it == entries.end()) {
      fail_incoming(6, kOfferAccept, t.accept_request_id,
                    "accepted file clipboard entry disappeared", false);
      return;
    }
    CurrentFile f;
    f.partial = t.lease->partials() / std::to_string(id);
    f.final_path = t.lease->payload() / it->path;
    f.size = it->size;
    f.modified = it->modified;
    f.sha256 = it->sha256;
    f.entry_id = id;
    f.kind = it->kind;
    current_file_ = std::move(f);
    current_range_.reset();
    if (it->kind == EntryKind::Directory) {
      auto result = encode_file_result({incoming_offer_->offer_id, id, 0, 0, 0});
      if (!result || !send_frame(kFileResult, g, t.accept_request_id, *result)) return;
      if (!incoming_) return;
      ++incoming_->files_done;
      ++incoming_->next_index;
      current_file_.reset();
      continue;
    }
    if (it->size > 0) {
      request_range(false);
    } else {
      finalize_current();
    }
    return;
  }
}

void FileclipSession::request_range(bool retry) {
  if (stopped_ || !incoming_ || !incoming_offer_ || !current_file_ || current_range_ ||
      current_file_->busy || current_file_->bytes_written >= current_file_->size)
    return;
  CurrentFile& f = *current_file_;
  const std::uint64_t accept_rid = incoming_->accept_request_id;
  if (retry) {
    if (++f.retries > 2) {
      fail_incoming(10, kRangeEnd, accept_rid, "file clipboard range repeatedly failed validation",
                    true);
      return;
    }
  } else {
    f.retries = 0;
  }
  const std::uint32_t length =
      static_cast<std::uint32_t>(std::min<std::uint64_t>(f.size - f.bytes_written, kMaxRangeBytes));
  auto rid = next_request_id();
  if (!rid) {
    fail_incoming(14, kRangeRequest, accept_rid,
                  "file clipboard range cannot fit negotiated transport", true);
    return;
  }
  const RangeRequest request{incoming_offer_->offer_id,
                             f.entry_id,
                             static_cast<std::uint32_t>(f.bytes_written != 0 || retry ? 1 : 0),
                             f.bytes_written,
                             length,
                             kMaxChunkBytes};
  if (!range_request_valid(request)) {
    fail_incoming(15, kRangeRequest, accept_rid,
                  "file clipboard range request could not be encoded", true);
    return;
  }
  CurrentRange r;
  r.request_id = *rid;
  r.offset = f.bytes_written;
  r.length = length;
  current_range_ = std::move(r);
  send_frame(kRangeRequest, incoming_offer_->generation, *rid, encode_range_request(request));
}

bool FileclipSession::incoming_frame_ok(const Frame& frame) const {
  return incoming_ && incoming_offer_ && frame.header.generation == incoming_offer_->generation &&
         current_file_ && current_range_ && frame.header.request_id == current_range_->request_id;
}

void FileclipSession::on_range_begin(const Frame& frame) {
  auto begin = decode_range_begin(frame.payload);
  if (!incoming_frame_ok(frame) || !begin) {
    fatal(1, kRangeBegin,
          incoming_frame_ok(frame) ? begin.error().text : "unexpected file clipboard range begin");
    return;
  }
  CurrentRange& r = *current_range_;
  if (r.begun || begin->offer_id != incoming_offer_->offer_id ||
      begin->entry_id != current_file_->entry_id || begin->offset != r.offset ||
      begin->length != r.length || begin->chunk_size > r.max_chunk) {
    fail_incoming(1, kRangeBegin, r.request_id, "file clipboard range begin does not match request",
                  true);
    return;
  }
  r.chunk_size = begin->chunk_size;
  r.chunk_count = begin->chunk_count;
  r.sha256 = begin->sha256;
  r.buffer.reserve(r.length);
  r.begun = true;
}

void FileclipSession::on_range_chunk(const Frame& frame) {
  auto chunk = decode_range_chunk(frame.payload);
  if (!incoming_frame_ok(frame) || !chunk) {
    fatal(1, kRangeChunk,
          incoming_frame_ok(frame) ? chunk.error().text : "unexpected file clipboard range chunk");
    return;
  }
  CurrentRange& r = *current_range_;
  const std::uint32_t missing = r.length - r.bytes_received;
  if (!r.begun || chunk->offer_id != incoming_offer_->offer_id ||
      chunk->entry_id != current_file_->entry_id || chunk->chunk_index != r.chunks_received ||
      chunk->chunk_index >= r.chunk_count || chunk->offset != r.offset + r.bytes_received ||
      chunk->data.size() != std::min(r.chunk_size, missing)) {
    fail_incoming(1, kRangeChunk, r.request_id, "file clipboard range chunks are not contiguous",
                  true);
    return;
  }
  r.buffer.insert(r.buffer.end(), chunk->data.begin(), chunk->data.end());
  ++r.chunks_received;
  r.bytes_received += static_cast<std::uint32_t>(chunk->data.size());
}

void FileclipSession::on_range_end(const Frame& frame) {
  auto end = decode_range_end(frame.payload);
  if (!incoming_frame_ok(frame) || !end) {
    fatal(1, kRangeEnd,
          incoming_frame_ok(frame) ? end.error().text : "unexpected file clipboard range end");
    return;
  }
  CurrentRange& r = *current_range_;
  if (!r.begun || end->offer_id != incoming_offer_->offer_id ||
      end->entry_id != current_file_->entry_id || end->offset != r.offset ||
      end->length != r.length || end->chunk_count != r.chunk_count ||
      r.chunks_received != r.chunk_count || r.bytes_received != r.length ||
      r.buffer.size() != r.length) {
    fail_incoming(1, kRangeEnd, r.request_id,
                  "file clipboard range end does not match the chunk sequence", true);
    return;
  }
  const Generation g = incoming_offer_->generation;
  if (end->sha256 != r.sha256) {
    const std::uint64_t rid = r.request_id;
    current_range_.reset();
    send_error(10, false, kRangeEnd, g, rid, "file clipboard range SHA-256 validation failed");
    request_range(true);
    return;
  }
  CurrentRange range = std::move(*current_range_);
  current_range_.reset();
  CurrentFile& f = *current_file_;
  f.busy = true;
  f.busy_request_id = range.request_id;
  DeferredSink sink = callbacks_.deferred_sink;
  auto data = std::make_shared<Bytes>(std::move(range.buffer));
  const fs::path partial = f.partial;
  const std::uint64_t offset = range.offset;
  const Digest expected = range.sha256;
  const std::uint64_t rid = range.request_id;
  Lease lease = incoming_->lease;
  const bool queued = io_->submit(
      [sink, data, partial, offset, expected, rid, lease](const std::atomic<bool>& cancel) mutable {
        RangeWritten written = write_range(partial, *data, offset, expected, cancel);
        written.request_id = rid;
        lease.reset();
        if (sink && *sink) (*sink)(std::move(written));
      });
  if (!queued) {
    f.busy = false;
    fail_incoming(9, kRangeEnd, rid, "file clipboard I/O worker is stopped", true);
  }
}

void FileclipSession::on_range_written(const RangeWritten& result) {
  if (stopped_ || !incoming_ || !current_file_ || !current_file_->busy ||
      current_file_->busy_request_id != result.request_id)
    return;
  current_file_->busy = false;
  if (result.outcome.ok) {
    current_file_->bytes_written += result.length;
    current_file_->retries = 0;
    if (current_file_->bytes_written >= current_file_->size) {
      finalize_current();
    } else {
      request_range(false);
    }
    return;
  }
  if (result.validation_failed) {
    send_error(10, false, kRangeEnd, incoming_offer_->generation, result.request_id,
               or_text(result.outcome.message, "file clipboard range SHA-256 validation failed"));
    request_range(true);
    return;
  }
  fail_incoming(result.outcome.code, kRangeEnd, result.request_id,
                or_text(result.outcome.message, "file clipboard range could not be staged"), true);
}

void FileclipSession::finalize_current() {
  if (!incoming_ || !current_file_ || current_file_->busy ||
      current_file_->bytes_written != current_file_->size)
    return;
  CurrentFile& f = *current_file_;
  const std::uint64_t rid = incoming_->accept_request_id;
  f.busy = true;
  f.busy_request_id = rid;
  DeferredSink sink = callbacks_.deferred_sink;
  const fs::path partial = f.partial;
  const fs::path final_path = f.final_path;
  const std::uint64_t size = f.size;
  const std::uint64_t modified = f.modified;
  const Digest expected = f.sha256;
  Lease lease = incoming_->lease;
  const bool queued = io_->submit([sink, partial, final_path, size, modified, expected, rid,
                                   lease](const std::atomic<bool>& cancel) mutable {
    FileFinalized done = finalize_file(partial, final_path, size, modified, expected, cancel);
    done.request_id = rid;
    lease.reset();
    if (sink && *sink) (*sink)(std::move(done));
  });
  if (!queued) {
    f.busy = false;
    fail_incoming(9, kFileResult, rid, "file clipboard I/O worker is stopped", true);
  }
}

void FileclipSession::on_file_finalized(const FileFinalized& result) {
  if (stopped_ || !incoming_ || !incoming_offer_ || !current_file_ || !current_file_->busy ||
      result.request_id != incoming_->accept_request_id ||
      current_file_->busy_request_id != result.request_id)
    return;
  current_file_->busy = false;
  const std::uint64_t rid = incoming_->accept_request_id;
  if (!result.outcome.ok) {
    fail_incoming(result.outcome.code, kFileResult, rid,
                  or_text(result.outcome.message, "file clipboard file validation failed"), true);
    return;
  }
  const std::uint64_t size = current_file_->size;
  auto payload =
      encode_file_result({incoming_offer_->offer_id, current_file_->entry_id, 0, 0, size});
  if (!payload || !send_frame(kFileResult, incoming_offer_->generation, rid, *payload)) return;
  if (!incoming_) return;
  ++incoming_->files_done;
  ++incoming_->next_index;
  incoming_->bytes_done += size;
  current_file_.reset();
  next_entry();
}

void FileclipSession::on_files_applied(const FilesApplied& result) {
  if (stopped_ || !incoming_ || !incoming_offer_ || !incoming_->applying ||
      result.request_id != incoming_->accept_request_id)
    return;
  IncomingTransfer& t = *incoming_;
  OfferComplete complete;
  complete.offer_id = incoming_offer_->offer_id;
  const bool ok = result.outcome.ok && t.files_done == t.accepted_ids.size();
  if (ok) {
    complete.accepted_count = complete.completed_count = t.files_done;
    complete.bytes = t.bytes_done;
  } else {
    complete.accepted_count = static_cast<std::uint32_t>(t.accepted_ids.size());
    complete.completed_count = t.files_done;
    complete.status = 1;
    complete.error_code =
        result.outcome.code >= 1 && result.outcome.code <= 15 ? result.outcome.code : 9;
  }
  const Generation g = incoming_offer_->generation;
  const std::uint64_t rid = t.accept_request_id;
  // The platform holds its own reference when it shows the files; ours goes
  // (off the loop) either way, and with it the directory when nothing shows
  // them.
  Lease lease = std::move(t.lease);
  incoming_.reset();
  incoming_offer_.reset();
  current_file_.reset();
  current_range_.reset();
  drop(std::move(lease));
  if (auto payload = encode_offer_complete(complete)) send_frame(kOfferComplete, g, rid, *payload);
}

void FileclipSession::fail_incoming(std::uint16_t code, std::uint16_t related_type,
                                    std::uint64_t request_id, std::string_view text,
                                    bool with_file_result) {
  if (!incoming_ || !incoming_offer_) return;
  if (code < 1 || code > 15) code = 9;
  const Generation g = incoming_offer_->generation;
  const Uuid offer = incoming_offer_->offer_id;
  const std::uint64_t accept_rid = incoming_->accept_request_id;
  const std::uint32_t accepted = static_cast<std::uint32_t>(incoming_->accepted_ids.size());
  const std::uint32_t done = incoming_->files_done;
  const std::optional<std::uint32_t> current =
      current_file_ ? std::optional(current_file_->entry_id) : std::nullopt;
  abort_incoming();
  send_error(code, false, related_type, g, request_id, text);
  if (with_file_result && current) {
    if (auto r = encode_file_result({offer, *current, 1, code, 0}))
      send_frame(kFileResult, g, accept_rid, *r);
  }
  if (auto c = encode_offer_complete({offer, accepted, done, 1, code, 0}))
    send_frame(kOfferComplete, g, accept_rid, *c);
}

void FileclipSession::abort_incoming() {
  Lease lease = incoming_ ? std::move(incoming_->lease) : nullptr;
  incoming_.reset();
  incoming_offer_.reset();
  current_file_.reset();
  current_range_.reset();
  drop(std::move(lease));
}

}  // namespace pelm_agent::clipboard::fileclip_session
