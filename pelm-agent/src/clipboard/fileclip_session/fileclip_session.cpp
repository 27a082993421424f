#include "pelm-agent/src/clipboard/fileclip_session/fileclip_session.hpp"

#include <algorithm>

#include "pelm-agent/src/clipboard/fileclip_session/session_parts.hpp"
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

using namespace detail;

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

}  // namespace pelm_agent::clipboard::fileclip_session
