// The agent's clipboard going to the client: the metadata request, the
// snapshot, the data request and its upload, the client's apply result.
#include "pelm-core/src/clipboard/session/session.hpp"

#include <algorithm>

#include "pelm-core/src/clipboard/session/payload_valid.hpp"
#include "pelm-core/src/clipboard/session/session_sizes.hpp"
#include "pelm-core/src/clipboard/sha256.hpp"

namespace pelm_core::clipboard::session {

using namespace protocol;
using namespace detail;

void ClipboardSession::on_metadata_request(const Frame& frame) {
  const FrameHeader& h = frame.header;
  if (!h.generation.is_zero() || h.request_id == 0) {
    fail(1, kMetadataRequest, "clipboard metadata request has invalid context", false);
    return;
  }
  if (auto kind = decode_metadata_request(frame.payload); !kind) {
    fail(1, kMetadataRequest, kind.error().text, false);
    return;
  }
  const bool publishes =
      policy_.direction == "bidirectional" || policy_.direction == "agent_to_client";
  if (!publishes || (peer_hello_->direction & 2) == 0) {
    send_error(4, false, kMetadataRequest, Generation{}, h.request_id,
               "clipboard publish direction is not authorized");
    return;
  }
  if (pending_snapshot_ != 0 || upload_) {
    send_error(12, false, kMetadataRequest, Generation{}, h.request_id,
               "clipboard snapshot request is already active");
    return;
  }
  pending_snapshot_ = h.request_id;
  platform::SnapshotRequest request{policy_.formats, policy_.max_text_bytes,
                                    policy_.max_image_bytes, policy_.max_formats, false};
  DeferredSink sink = callbacks_.deferred_sink;
  const std::uint64_t request_id = h.request_id;
  platform_->request_snapshot(
      std::move(request),
      [sink, request_id](platform::PlatformOutcome outcome,
                         std::vector<platform::NativeFormat> formats,
                         std::vector<platform::NativeFile> files, std::uint64_t count) {
        if (sink && *sink)
          (*sink)(SnapshotReady{std::move(outcome), std::move(formats), std::move(files), count,
                                request_id});
      });
}

void ClipboardSession::on_snapshot_ready(SnapshotReady ready) {
  if (ready.request_id == 0 || stopped_ || ready.request_id != pending_snapshot_) return;
  pending_snapshot_ = 0;
  if (!ready.outcome.ok) {
    send_error(ready.outcome.code, false, kMetadataRequest, Generation{}, ready.request_id,
               ready.outcome.message);
    return;
  }
  std::vector<platform::NativeFormat> accepted;
  for (platform::NativeFormat& f : ready.formats) {
    if (accepted.size() >= policy_.max_formats) break;
    if (!policy_lists(f.mime) || f.data.size() > policy_limit(f.mime) ||
        !payload_valid(f.mime, f.data))
      continue;
    if (std::any_of(accepted.begin(), accepted.end(),
                    [&](const platform::NativeFormat& a) { return a.mime == f.mime; }))
      continue;
    accepted.push_back(std::move(f));
  }
  if (accepted.empty()) {
    send_error(5, false, kMetadataRequest, Generation{}, ready.request_id,
               "local clipboard contains no valid policy format");
    return;
  }
  if (generation_low_ < kU64Max) {
    ++generation_low_;
  } else if (generation_high_ < kU64Max) {
    ++generation_high_;
    generation_low_ = 1;
  } else {
    fail(15, kMetadataRequest, "clipboard generation identity exhausted", false);
    return;
  }
  std::vector<Format> list;
  for (std::size_t i = 0; i < accepted.size(); ++i)
    list.push_back(
        Format{accepted[i].mime, accepted[i].data.size(), static_cast<std::uint32_t>(i + 1), 1});
  local_snapshot_ = LocalSnapshot{std::move(accepted), generation_high_, generation_low_};
  auto payload = encode_format_list(list);
  if (!payload) {
    fail(15, kFormatList, payload.error().text, false);
    return;
  }
  send_frame(kFormatList, Generation{local_endpoint_, generation_high_, generation_low_},
             ready.request_id, *payload);
}

void ClipboardSession::on_data_request(const Frame& frame) {
  const FrameHeader& h = frame.header;
  auto refuse = [&](std::uint16_t code, std::string_view text) {
    send_error(code, false, kDataRequest, h.generation, h.request_id, text);
  };
  auto request = decode_data_request(frame.payload);
  if (!request) {
    refuse(6, request.error().text);
    return;
  }
  if (h.request_id == 0 || !local_snapshot_ || h.generation.id != local_endpoint_ ||
      h.generation.high != local_snapshot_->high || h.generation.low != local_snapshot_->low ||
      (request->transfer_flags & 2) == 0) {
    refuse(6, "clipboard data request has stale generation");
    return;
  }
  if (upload_) {
    refuse(12, "clipboard upload is already active");
    return;
  }
  if (request->format_id > local_snapshot_->formats.size()) {
    refuse(5, "clipboard format id is unknown");
    return;
  }
  const platform::NativeFormat& format = local_snapshot_->formats[request->format_id - 1];
  const std::uint64_t length = format.data.size();
  if (length > policy_limit(format.mime) || length > peer_hello_->max_transfer_bytes ||
      length > peer_hello_->max_item_bytes) {
    refuse(7, "clipboard transfer exceeds negotiated limit");
    return;
  }
  const std::uint64_t limit = frame_limit();
  std::uint32_t chunk = 0;
  if (limit > kChunkHeaderOverhead && request->chunk_bytes != 0 &&
      peer_hello_->max_chunk_bytes != 0) {
    chunk = static_cast<std::uint32_t>(
        std::min<std::uint64_t>({request->chunk_bytes, peer_hello_->max_chunk_bytes,
                                 limit - kChunkHeaderOverhead, kAgentChunkBytes}));
  } else if (length != 0) {
    refuse(14, "clipboard transport has no chunk capacity");
    return;
  }
  Upload up;
  up.data = format.data;
  up.sha256 = sha256(up.data);
  up.generation = h.generation;
  up.request_id = h.request_id;
  up.format_id = request->format_id;
  up.chunk_bytes = length == 0 ? 0 : chunk;
  up.chunk_count = length == 0 ? 0 : static_cast<std::uint32_t>((length + chunk - 1) / chunk);
  upload_ = std::move(up);
  pump_upload();
}

void ClipboardSession::pump_upload() {
  if (stopped_ || !upload_ || upload_->state == 3 || buffered() > kBufferedHighWater) return;
  if (upload_->state == 0) {
    const Bytes payload =
        encode_data_begin({upload_->format_id, upload_->data.size(), upload_->chunk_bytes,
                           upload_->chunk_count, upload_->sha256});
    if (!send_frame(kDataBegin, upload_->generation, upload_->request_id, payload)) return;
    if (!upload_) return;
    upload_->state = upload_->chunk_count == 0 ? 2 : 1;
  }
  while (upload_ && upload_->state == 1) {
    if (buffered() > kBufferedHighWater) break;
    Upload& up = *upload_;
    const std::uint64_t offset = static_cast<std::uint64_t>(up.chunks_sent) * up.chunk_bytes;
    const std::uint64_t length = std::min<std::uint64_t>(up.chunk_bytes, up.data.size() - offset);
    const Bytes payload =
        encode_data_chunk(up.format_id, up.chunks_sent, offset,
                          std::span<const std::uint8_t>(up.data).subspan(offset, length));
    if (!send_frame(kDataChunk, up.generation, up.request_id, payload)) return;
    if (!upload_) return;
    if (++upload_->chunks_sent == upload_->chunk_count) upload_->state = 2;
  }
  if (upload_ && upload_->state == 2 && buffered() <= kBufferedHighWater) {
    const Bytes payload = encode_data_end(
        {upload_->format_id, upload_->chunk_count, upload_->data.size(), upload_->sha256});
    if (!send_frame(kDataEnd, upload_->generation, upload_->request_id, payload)) return;
    if (upload_) upload_->state = 3;
  }
  if (upload_ && upload_->state < 3 && buffered() <= kBufferedHighWater) post(Pump{});
}

void ClipboardSession::on_apply_result(const Frame& frame) {
  const FrameHeader& h = frame.header;
  if (remembered(h.generation, h.request_id)) return;
  auto result = decode_apply_result(frame.payload);
  if (!result) {
    fail(1, kApplyResult, result.error().text, false);
    return;
  }
  const bool matches = upload_ && upload_->state == 3 && upload_->request_id == h.request_id &&
                       upload_->generation == h.generation &&
                       upload_->format_id == result->format_id &&
                       (result->outcome == 2 || result->applied_bytes == upload_->data.size());
  if (!matches) {
    fail(1, kApplyResult, "clipboard apply result does not match transfer", false);
    return;
  }
  upload_.reset();
}

}  // namespace pelm_core::clipboard::session
