#include "pelm-agent/src/clipboard/fileclip_session/fileclip_session.hpp"

#include <algorithm>
#include <limits>

#include "pelm-agent/src/clipboard/fileclip_session/io_jobs.hpp"
#include "pelm-agent/src/clipboard/fileclip_session/snapshot.hpp"
#include "pelm-base/src/text/utf8.hpp"
#include "pelm-core/src/clipboard/protocol/protocol.hpp"

namespace pelm_agent::clipboard::fileclip_session {

namespace fs = std::filesystem;
namespace cp = pelm_core::clipboard::platform;
using namespace fcp;
using pelm_core::clipboard::FrameHeader;
using pelm_core::clipboard::kHeaderBytes;
using pelm_core::clipboard::kMaxFrameBytes;
using pelm_core::clipboard::protocol::parse_uuid_text;
using pelm_core::clipboard::protocol::random_uuid;

namespace {

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint64_t kBufferedHighWater = 65536;
constexpr std::uint64_t kMinChunkFrame = 169;

JobOutcome outcome_of(const cp::PlatformOutcome& o) { return {o.ok, o.code, o.message}; }

std::string_view or_text(const std::string& message, std::string_view fallback) {
  return message.empty() ? fallback : std::string_view(message);
}

}  // namespace

FileclipSession::FileclipSession(ClipboardPolicy policy, std::string_view connection_id,
                                 std::string_view attempt_id, std::string_view agent_instance_id,
                                 FileclipCallbacks callbacks,
                                 std::unique_ptr<cp::ClipboardPlatform> platform,
                                 fs::path staging_root)
    : policy_(std::move(policy)),
      connection_id_(parse_uuid_text(connection_id)),
      attempt_id_(parse_uuid_text(attempt_id)),
      agent_instance_id_(parse_uuid_text(agent_instance_id)),
      local_endpoint_(random_uuid()),
      staging_root_(std::move(staging_root)),
      callbacks_(std::move(callbacks)),
      platform_(std::move(platform)),
      io_(std::make_unique<IoWorker>()) {
  // The session uses only the per-call completions of the platform.
  platform_->start([](std::uint64_t) {});
  platform_started_ = true;
}

FileclipSession::~FileclipSession() { stop(); }

void FileclipSession::post(Deferred event) const {
  if (callbacks_.deferred_sink && *callbacks_.deferred_sink)
    (*callbacks_.deferred_sink)(std::move(event));
}

void FileclipSession::drop(Lease lease) {
  if (lease) io_->drop_lease(std::move(lease));
}

void FileclipSession::stop() {
  if (stopped_) return;
  stopped_ = true;
  open_ = false;
  platform_->stop();
  pending_offer_request_ = 0;
  snapshot_building_ = 0;
  served_.reset();
  sender_.reset();
  current_range_.reset();
  current_file_.reset();
  if (incoming_) drop(std::move(incoming_->lease));
  incoming_.reset();
  incoming_offer_.reset();
  if (outgoing_) drop(std::move(outgoing_->lease));
  outgoing_.reset();
  io_->shutdown();
}

// ---- link -----------------------------------------------------------------

std::uint64_t FileclipSession::channel_limit() const {
  std::uint64_t limit = callbacks_.message_limit ? callbacks_.message_limit() : 16384;
  if (limit == 0 || limit > 65535) limit = kMaxFrameBytes;
  return limit;
}

std::uint64_t FileclipSession::frame_limit() const {
  const std::uint64_t limit = channel_limit();
  return peer_hello_ ? std::min<std::uint64_t>(limit, peer_hello_->max_frame_bytes) : limit;
}

std::uint64_t FileclipSession::buffered() const {
  return callbacks_.buffered_amount ? callbacks_.buffered_amount() : 0;
}

bool FileclipSession::send_frame(std::uint16_t type, const Generation& generation,
                                 std::uint64_t request_id, std::span<const std::uint8_t> payload) {
  if (stopped_ || !open_ || local_sequence_ == kU64Max) return false;
  FrameHeader h;
  h.frame_type = type;
  h.connection_id = connection_id_;
  h.attempt_id = attempt_id_;
  h.agent_instance_id = agent_instance_id_;
  h.sender_endpoint = local_endpoint_;
  h.generation = generation;
  h.sequence = ++local_sequence_;
  h.request_id = request_id;
  auto frame = encode_frame(h, payload);
  if (!frame || frame->size() > frame_limit() || !callbacks_.send(std::move(*frame))) {
    callbacks_.failure(false);
    return false;
  }
  return true;
}

void FileclipSession::send_error(std::uint16_t code, bool is_fatal, std::uint16_t related_type,
                                 const Generation& generation, std::uint64_t request_id,
                                 std::string_view message) {
  const std::string text = pelm_base::text::to_utf8_lossy(message);
  auto payload = encode_error(pelm_base::text::utf8_cut(text, 256), code, related_type, is_fatal);
  if (payload) send_frame(kError, generation, request_id, *payload);
  if (is_fatal) callbacks_.failure(code == 3);
}

void FileclipSession::fatal(std::uint16_t code, std::uint16_t related_type,
                            std::string_view message) {
  send_error(code, true, related_type, Generation{}, 0, message);
}

std::optional<std::uint64_t> FileclipSession::next_request_id() {
  if (request_counter_ == kU64Max) return std::nullopt;
  return ++request_counter_;
}

std::uint8_t FileclipSession::direction_bits() const {
  if (policy_.direction == "agent_to_client") return 1;
  if (policy_.direction == "client_to_agent") return 2;
  return 3;
}

bool FileclipSession::publishes() const {
  return policy_.direction == "bidirectional" || policy_.direction == "agent_to_client";
}

bool FileclipSession::receives() const {
  return policy_.direction == "bidirectional" || policy_.direction == "client_to_agent";
}

bool FileclipSession::request_open(std::uint64_t id) const {
  if (id == 0) return false;
  return pending_offer_request_ == id || (served_ && served_->request_id == id) ||
         (sender_ && sender_->accept_request_id == id) ||
         (incoming_ && incoming_->accept_request_id == id) ||
         (current_range_ && current_range_->request_id == id);
}

void FileclipSession::on_channel_open() {
  if (stopped_ || open_) return;
  if (!platform_started_) {
    platform_->start([](std::uint64_t) {});
    platform_started_ = true;
  }
  open_ = true;
  const bool direction_ok = policy_.direction == "bidirectional" ||
                            policy_.direction == "client_to_agent" ||
                            policy_.direction == "agent_to_client";
  if (policy_.version != 1 || !policy_.enabled || !policy_.files || policy_.auto_sync ||
      policy_.initial_sync != "none" || !direction_ok || uuid_is_zero(connection_id_) ||
      uuid_is_zero(attempt_id_) || uuid_is_zero(agent_instance_id_) ||
      uuid_is_zero(local_endpoint_)) {
    fatal(4, kHello, "invalid immutable file clipboard policy");
    return;
  }
  if (frame_limit() < kMinChunkFrame) {
    fatal(14, kHello, "SCTP limit cannot fit a file clipboard chunk");
    return;
  }
  Hello hello{2,
              static_cast<std::uint8_t>(platform_->is_available() ? 2 : 1),
              direction_bits(),
              15,
              static_cast<std::uint32_t>(kMaxFrameBytes),
              kMaxChunkBytes,
              kMaxFileBytes,
              kMaxTotalBytes,
              kMaxRangeBytes,
              kMaxEntries,
              1};
  auto payload = encode_hello(hello);
  if (!payload) {
    callbacks_.failure(false);
    return;
  }
  send_frame(kHello, Generation{}, 0, *payload);
}

void FileclipSession::on_message(std::span<const std::uint8_t> bytes) {
  if (stopped_ || !open_ || bytes.empty() || bytes.size() > kMaxFrameBytes) return;
  auto decoded = decode_frame(bytes);
  if (!decoded) {
    fatal(1, kError, decoded.error().text);
    return;
  }
  const Frame& frame = *decoded;
  const FrameHeader& h = frame.header;
  if (h.connection_id != connection_id_ || h.attempt_id != attempt_id_ ||
      h.agent_instance_id != agent_instance_id_) {
    fatal(3, h.frame_type, "file clipboard attempt identity mismatch");
    return;
  }
  if (peer_sequence_ == kU64Max || h.sequence != peer_sequence_ + 1) {
    fatal(3, h.frame_type, "file clipboard peer sequence is not contiguous");
    return;
  }
  if (!hello_seen_) {
    peer_sequence_ = h.sequence;
    if (h.frame_type == kHello) {
      on_hello(frame);
    } else {
      fatal(1, h.frame_type, "file clipboard message arrived before Hello");
    }
    return;
  }
  if (h.sender_endpoint != peer_endpoint_) {
    fatal(3, h.frame_type, "file clipboard peer endpoint changed");
    return;
  }
  peer_sequence_ = h.sequence;
  switch (h.frame_type) {
    case kHello:
      on_hello(frame);
      break;
    case kStatus:
      on_status(frame);
      break;
    case kOffer:
      on_offer(frame);
      break;
    case kOfferAccept:
      on_offer_accept(frame);
      break;
    case kRangeRequest:
      on_range_request(frame);
      break;
    case kRangeBegin:
      on_range_begin(frame);
      break;
    case kRangeChunk:
      on_range_chunk(frame);
      break;
    case kRangeEnd:
      on_range_end(frame);
      break;
    case kFileResult:
      on_file_result(frame);
      break;
    case kOfferComplete:
      on_offer_complete(frame);
      break;
    case kCancel:
      on_cancel(frame);
      break;
    case kOfferRequest:
      on_offer_request(frame);
      break;
    case kError:
      on_error(frame);
      break;
    default:
      break;
  }
}

void FileclipSession::on_hello(const Frame& frame) {
  const FrameHeader& h = frame.header;
  constexpr std::string_view kInvalid = "invalid file clipboard peer Hello";
  if (hello_seen_ || h.sequence != 1 || !h.generation.is_zero() || h.request_id != 0 ||
      uuid_is_zero(h.sender_endpoint)) {
    fatal(1, kHello, kInvalid);
    return;
  }
  auto hello = decode_hello(frame.payload);
  if (!hello) {
    fatal(1, kHello, hello.error().text);
    return;
  }
  if (hello->role != 1 || (hello->capabilities & 15) != 15) {
    fatal(1, kHello, kInvalid);
    return;
  }
  peer_endpoint_ = h.sender_endpoint;
  peer_hello_ = *hello;
  hello_seen_ = true;
  if (std::min<std::uint64_t>(peer_hello_->max_frame_bytes, channel_limit()) <= kChunkOverhead) {
    fatal(14, kHello, "negotiated file clipboard frame cannot fit a chunk");
    return;
  }
  auto status = encode_status(static_cast<std::uint8_t>(platform_->is_available() ? 2 : 1),
                              direction_bits(), 0);
  if (status) send_frame(kStatus, Generation{}, 0, *status);
}

void FileclipSession::on_status(const Frame& frame) {
  if (!frame.header.generation.is_zero() || frame.header.request_id != 0) {
    fatal(1, kStatus, "invalid file clipboard status");
    return;
  }
  if (!decode_status(frame.payload)) fatal(1, kStatus, "invalid file clipboard status payload");
}

void FileclipSession::on_error(const Frame& frame) {
  const FrameHeader& h = frame.header;
  auto error = decode_error(frame.payload);
  if (!error) {
    fatal(1, kError, error.error().text);
    return;
  }
  const Generation& g = h.generation;
  const std::uint64_t rid = h.request_id;
  if (rid == 0 && !g.is_zero()) {
    fatal(1, kError, "unsolicited file clipboard error has offer context");
    return;
  }
  const std::uint16_t t = error->related_type;
  const bool range_kind = t >= kRangeRequest && t <= kRangeEnd;
  const bool accept_kind = t == kOfferAccept || t == kFileResult || t == kOfferComplete;
  bool matched = false;
  if (rid != 0) {
    if (outgoing_ && g == outgoing_->generation) {
      if (range_kind && served_ && served_->request_id == rid) {
        served_.reset();
        matched = true;
      } else if (accept_kind && sender_ && sender_->accept_request_id == rid) {
        served_.reset();
        sender_.reset();
        matched = true;
      }
    } else if (incoming_offer_ && g == incoming_offer_->generation) {
      if (range_kind && current_range_ && current_range_->request_id == rid) {
        current_range_.reset();
        matched = true;
        if (!error->fatal) request_range(true);
      } else if (accept_kind && incoming_ && incoming_->accept_request_id == rid) {
        abort_incoming();
        matched = true;
      }
    } else if (g.is_zero() && (t == kOffer || t == kOfferRequest) &&
               pending_offer_request_ == rid) {
      pending_offer_request_ = 0;
      snapshot_building_ = 0;
      matched = true;
    }
    if (!matched && request_open(rid)) {
      fatal(3, kError,
            "file clipboard error offer context or request kind does not match its request");
      return;
    }
  }
  if (error->fatal) callbacks_.failure(error->code == 3);
}

void FileclipSession::on_cancel(const Frame& frame) {
  const FrameHeader& h = frame.header;
  if (h.request_id == 0) {
    fatal(1, kCancel, "file clipboard cancel has no request context");
    return;
  }
  if (!decode_cancel(frame.payload)) {
    fatal(1, kCancel, "invalid file clipboard cancel payload");
    return;
  }
  const Generation& g = h.generation;
  const std::uint64_t rid = h.request_id;
  if (g.is_zero()) {
    if (pending_offer_request_ != 0 && pending_offer_request_ == rid) {
      pending_offer_request_ = 0;
      snapshot_building_ = 0;
    }
    return;
  }
  if (outgoing_ && g == outgoing_->generation) {
    const bool names_range = served_ && served_->request_id == rid;
    const bool names_accept = sender_ && sender_->accept_request_id == rid;
    if (names_range && names_accept) {
      fatal(1, kCancel, "file clipboard peer reused a request id across request kinds");
    } else if (names_range) {
      served_.reset();
    } else if (names_accept) {
      served_.reset();
      sender_.reset();
    }
    return;
  }
  if (incoming_offer_ && g == incoming_offer_->generation) {
    const bool names_accept = incoming_ && incoming_->accept_request_id == rid;
    const bool names_range = current_range_ && current_range_->request_id == rid;
    if (names_accept && names_range) {
      fatal(1, kCancel, "file clipboard local request id was reused across request kinds");
    } else if (names_accept || names_range) {
      abort_incoming();
    }
    return;
  }
  if (request_open(rid))
    fatal(3, kCancel, "file clipboard cancel offer context does not match its request");
}

void FileclipSession::handle_deferred(Deferred event) {
  std::visit(
      [this](auto& e) {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, NativeSnapshot>) {
          on_native_snapshot(std::move(e));
        } else if constexpr (std::is_same_v<T, SnapshotBuilt>) {
          on_snapshot_built(std::move(e));
        } else if constexpr (std::is_same_v<T, StagingPrepared>) {
          on_staging_prepared(std::move(e));
        } else if constexpr (std::is_same_v<T, RangeRead>) {
          on_range_read(std::move(e));
        } else if constexpr (std::is_same_v<T, RangeWritten>) {
          on_range_written(e);
        } else if constexpr (std::is_same_v<T, FileFinalized>) {
          on_file_finalized(e);
        } else if constexpr (std::is_same_v<T, FilesApplied>) {
          on_files_applied(e);
        } else {
          pump_ranges();
        }
      },
      event);
}

// ---- publishing -----------------------------------------------------------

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

// ---- receiving ------------------------------------------------------------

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
