// The client's clipboard coming to the agent: the format list, the data
// request, the data and its check, the write and the apply result.
#include "pelm-core/src/clipboard/session/session.hpp"

#include "pelm-core/src/clipboard/session/payload_valid.hpp"
#include "pelm-core/src/clipboard/session/session_sizes.hpp"
#include "pelm-core/src/clipboard/sha256.hpp"

namespace pelm_core::clipboard::session {

using namespace protocol;
using namespace detail;

void ClipboardSession::on_format_list(const Frame& frame) {
  const FrameHeader& h = frame.header;
  const bool applies =
      policy_.direction == "bidirectional" || policy_.direction == "client_to_agent";
  if (!applies || (peer_hello_->direction & 1) == 0) {
    send_error(4, false, kFormatList, h.generation, h.request_id,
               "clipboard apply direction is not authorized");
    return;
  }
  auto list = decode_format_list(frame.payload);
  if (!list) {
    fail(1, kFormatList, list.error().text, false);
    return;
  }
  if (h.request_id != 0 || h.generation.high == 0 || h.generation.low == 0 ||
      h.generation.id != peer_endpoint_ || list->size() > policy_.max_formats) {
    fail(1, kFormatList, "clipboard format list has invalid context", false);
    return;
  }
  for (const Format& f : *list) {
    if (!policy_lists(f.mime) || (f.flags == 1 && f.size > policy_limit(f.mime))) {
      send_error(4, false, kFormatList, h.generation, h.request_id,
                 "clipboard format list exceeds attempt policy");
      return;
    }
  }
  if (receive_ || apply_slot_) {
    send_error(12, false, kFormatList, h.generation, h.request_id,
               "clipboard receive transfer is already active");
    return;
  }
  peer_offer_ = PeerOffer{std::move(*list), h.generation};
  start_request();
}

void ClipboardSession::start_request() {
  if (receive_ || apply_slot_ || !peer_offer_ || request_counter_ == kU64Max) return;
  const Format* chosen = nullptr;
  for (std::string_view mime : {kMimePng, kMimeHtml, kMimeRtf, kMimeText}) {
    for (const Format& f : peer_offer_->formats) {
      if (f.mime == mime) {
        chosen = &f;
        break;
      }
    }
    if (chosen) break;
  }
  if (!chosen) return;
  ReceiveTransfer t;
  t.mime = chosen->mime;
  t.generation = peer_offer_->generation;
  t.request_id = ++request_counter_;
  t.format_id = chosen->format_id;
  const Bytes payload = encode_data_request({t.format_id, 3, kAgentChunkBytes});
  const Generation generation = t.generation;
  const std::uint64_t request_id = t.request_id;
  receive_ = std::move(t);
  send_frame(kDataRequest, generation, request_id, payload);
}

void ClipboardSession::on_data_begin(const Frame& frame) {
  const FrameHeader& h = frame.header;
  if (remembered(h.generation, h.request_id)) return;
  auto refuse = [&](std::string_view text) {
    receive_.reset();
    send_error(7, false, kDataBegin, h.generation, h.request_id, text);
  };
  auto begin = decode_data_begin(frame.payload);
  if (!begin) {
    refuse(begin.error().text);
    return;
  }
  if (!receive_ || receive_->begun || receive_->request_id != h.request_id ||
      receive_->generation != h.generation || receive_->format_id != begin->format_id ||
      begin->total_bytes > policy_limit(receive_->mime) ||
      (begin->total_bytes != 0 && begin->chunk_bytes > kAgentChunkBytes)) {
    refuse("clipboard data-begin exceeds request");
    return;
  }
  receive_->total_bytes = begin->total_bytes;
  receive_->chunk_bytes = begin->chunk_bytes;
  receive_->chunk_count = begin->chunk_count;
  receive_->sha256 = begin->sha256;
  receive_->buffer.reserve(begin->total_bytes);
  receive_->begun = true;
}

void ClipboardSession::on_data_chunk(const Frame& frame) {
  const FrameHeader& h = frame.header;
  if (remembered(h.generation, h.request_id)) return;
  auto refuse = [&](std::string_view text) {
    receive_.reset();
    send_error(1, false, kDataChunk, h.generation, h.request_id, text);
  };
  auto chunk = decode_data_chunk(frame.payload);
  if (!chunk) {
    refuse(chunk.error().text);
    return;
  }
  if (!receive_ || !receive_->begun || receive_->request_id != h.request_id ||
      receive_->generation != h.generation || receive_->format_id != chunk->format_id ||
      chunk->chunk_index != receive_->chunks_received ||
      chunk->offset != receive_->bytes_received || chunk->data.size() > receive_->chunk_bytes ||
      chunk->data.size() > receive_->total_bytes - chunk->offset) {
    refuse("clipboard data chunks are not contiguous");
    return;
  }
  receive_->buffer.insert(receive_->buffer.end(), chunk->data.begin(), chunk->data.end());
  ++receive_->chunks_received;
  receive_->bytes_received += chunk->data.size();
}

void ClipboardSession::on_data_end(const Frame& frame) {
  const FrameHeader& h = frame.header;
  if (remembered(h.generation, h.request_id)) return;
  auto refuse = [&](std::uint16_t code, std::string_view text) {
    receive_.reset();
    send_error(code, false, kDataEnd, h.generation, h.request_id, text);
  };
  auto end = decode_data_end(frame.payload);
  if (!end) {
    refuse(1, end.error().text);
    return;
  }
  if (!receive_ || !receive_->begun || receive_->request_id != h.request_id ||
      receive_->generation != h.generation || receive_->format_id != end->format_id ||
      end->chunk_count != receive_->chunk_count || end->total_bytes != receive_->total_bytes ||
      end->sha256 != receive_->sha256 || receive_->chunks_received != receive_->chunk_count ||
      receive_->bytes_received != receive_->total_bytes) {
    refuse(1, "clipboard data-end does not match transfer");
    return;
  }
  if (sha256(receive_->buffer) != receive_->sha256) {
    refuse(10, "clipboard payload SHA-256 mismatch");
    return;
  }
  if (!payload_valid(receive_->mime, receive_->buffer)) {
    refuse(1, "clipboard payload format validation failed");
    return;
  }
  ReceiveTransfer t = std::move(*receive_);
  receive_.reset();
  apply_slot_ = ApplySlot{t.generation, t.request_id};
  platform::ApplyContext context{t.sha256, attempt_id_, t.generation, t.format_id};
  DeferredSink sink = callbacks_.deferred_sink;
  const std::uint64_t bytes = t.buffer.size();
  const std::uint64_t request_id = t.request_id;
  const Generation generation = t.generation;
  const std::uint32_t format_id = t.format_id;
  platform_->apply(platform::NativeFormat{std::move(t.mime), std::move(t.buffer)}, context,
                   [sink, request_id, generation, bytes, format_id](platform::PlatformOutcome o) {
                     if (sink && *sink)
                       (*sink)(ApplyDone{std::move(o), request_id, generation, bytes, format_id});
                   });
}

void ClipboardSession::on_apply_done(const ApplyDone& done) {
  if (stopped_ || !apply_slot_ || apply_slot_->request_id != done.request_id ||
      apply_slot_->generation != done.generation)
    return;
  apply_slot_.reset();
  if (done.format_id == 0) return;
  ApplyResult result{done.format_id, 1, 0, done.byte_count};
  if (!done.outcome.ok) {
    // A failure always carries a code; a platform that gave none reports an
    // I/O failure rather than an unreadable result.
    result = ApplyResult{done.format_id, 2,
                         static_cast<std::uint16_t>(done.outcome.code ? done.outcome.code : 9), 0};
  }
  send_frame(kApplyResult, done.generation, done.request_id, encode_apply_result(result));
}

}  // namespace pelm_core::clipboard::session
