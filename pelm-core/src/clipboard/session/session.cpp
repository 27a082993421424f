#include "pelm-core/src/clipboard/session/session.hpp"

#include <algorithm>
#include <limits>

#include "pelm-base/src/text/utf8.hpp"
#include "pelm-core/src/clipboard/session/payload_valid.hpp"
#include "pelm-core/src/clipboard/session/session_sizes.hpp"
#include "pelm-core/src/clipboard/sha256.hpp"

namespace pelm_core::clipboard::session {

namespace {

using namespace protocol;
using namespace detail;

bool is_direction(std::string_view d) {
  return d == "bidirectional" || d == "client_to_agent" || d == "agent_to_client";
}

bool is_clipboard_mime(std::string_view m) {
  return m == kMimeText || m == kMimeHtml || m == kMimeRtf || m == kMimePng;
}

}  // namespace

ClipboardSession::ClipboardSession(std::string_view connection_id, std::string_view attempt_id,
                                   std::string_view agent_instance_id, ClipboardPolicy policy,
                                   SessionCallbacks callbacks,
                                   std::unique_ptr<platform::ClipboardPlatform> platform,
                                   std::uint64_t static_message_limit)
    : connection_id_(parse_uuid_text(connection_id)),
      attempt_id_(parse_uuid_text(attempt_id)),
      agent_instance_id_(parse_uuid_text(agent_instance_id)),
      local_endpoint_(random_uuid()),
      policy_(std::move(policy)),
      callbacks_(std::move(callbacks)),
      platform_(std::move(platform)),
      static_limit_(static_message_limit) {}

std::unique_ptr<ClipboardSession> ClipboardSession::create(
    std::string_view connection_id, std::string_view attempt_id, std::string_view agent_instance_id,
    ClipboardPolicy policy, SessionCallbacks callbacks,
    std::unique_ptr<platform::ClipboardPlatform> platform, std::uint64_t static_message_limit) {
  return std::make_unique<ClipboardSession>(connection_id, attempt_id, agent_instance_id,
                                            std::move(policy), std::move(callbacks),
                                            std::move(platform), static_message_limit);
}

ClipboardSession::~ClipboardSession() { stop(); }

void ClipboardSession::post(Deferred event) const {
  if (callbacks_.deferred_sink && *callbacks_.deferred_sink)
    (*callbacks_.deferred_sink)(std::move(event));
}

void ClipboardSession::start() {
  if (started_ || stopped_) return;
  started_ = true;
  DeferredSink sink = callbacks_.deferred_sink;
  platform_->start([sink](std::uint64_t count) {
    if (sink && *sink) (*sink)(Changed{count});
  });
}

void ClipboardSession::stop() {
  if (stopped_) return;
  stopped_ = true;
  open_ = false;
  if (platform_) platform_->stop();
  local_snapshot_.reset();
  peer_offer_.reset();
  receive_.reset();
  upload_.reset();
  apply_slot_.reset();
  pending_snapshot_ = 0;
  error_memory_.fill(std::nullopt);
  error_next_ = 0;
}

// ---- link -----------------------------------------------------------------

std::uint64_t ClipboardSession::transport_limit() const {
  std::uint64_t limit = callbacks_.message_limit ? callbacks_.message_limit() : static_limit_;
  if (limit == 0 || limit > kMaxFrameBytes) limit = kMaxFrameBytes;
  return limit;
}

std::uint64_t ClipboardSession::frame_limit() const {
  const std::uint64_t limit = transport_limit();
  if (peer_hello_) return std::min<std::uint64_t>(limit, peer_hello_->max_frame_bytes);
  return limit;
}

std::uint64_t ClipboardSession::buffered() const {
  return callbacks_.buffered_amount ? callbacks_.buffered_amount() : 0;
}

bool ClipboardSession::send_frame(std::uint16_t type, const Generation& generation,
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
  if (!frame || frame->size() > frame_limit()) {
    callbacks_.failure(false);
    return false;
  }
  if (!callbacks_.send(std::move(*frame))) {
    callbacks_.failure(false);
    return false;
  }
  return true;
}

void ClipboardSession::send_error(std::uint16_t code, bool fatal, std::uint16_t related_type,
                                  const Generation& generation, std::uint64_t request_id,
                                  std::string_view message) {
  const std::string text = pelm_base::text::to_utf8_lossy(message);
  const std::string_view cut = cut_message(text);
  if (request_id != 0 && (generation.is_complete() || generation.is_zero())) {
    const ErrorEntry entry{generation, request_id, generation.is_complete()};
    if (!remembered_exactly(entry)) remember(entry);
  }
  auto payload = encode_error(code, fatal, related_type, cut);
  if (!payload) {
    callbacks_.failure(false);
    return;
  }
  send_frame(kError, generation, request_id, *payload);
}

void ClipboardSession::fail(std::uint16_t code, std::uint16_t related_type,
                            std::string_view message, bool fail_attempt) {
  send_error(code, true, related_type, Generation{}, 0, message);
  callbacks_.failure(fail_attempt);
}

bool ClipboardSession::remembered(const Generation& generation, std::uint64_t request_id) const {
  if (!generation.is_complete()) return false;
  return remembered_exactly(ErrorEntry{generation, request_id, true});
}

bool ClipboardSession::remembered_exactly(const ErrorEntry& entry) const {
  return std::any_of(error_memory_.begin(), error_memory_.end(),
                     [&](const std::optional<ErrorEntry>& e) { return e && *e == entry; });
}

void ClipboardSession::remember(const ErrorEntry& entry) {
  error_memory_[error_next_] = entry;
  error_next_ = (error_next_ + 1) % error_memory_.size();
}

// ---- policy ---------------------------------------------------------------

bool ClipboardSession::policy_valid() const {
  const ClipboardPolicy& p = policy_;
  if (p.version != 1 || !p.enabled || !is_direction(p.direction) || p.formats.empty() ||
      p.max_formats > 16 || p.max_formats < p.formats.size() || p.max_text_bytes < 1 ||
      p.max_text_bytes > 16777216 || p.max_image_bytes < 1 || p.max_image_bytes > 67108864 ||
      p.auto_sync || p.initial_sync != "none" || uuid_is_zero(connection_id_) ||
      uuid_is_zero(attempt_id_) || uuid_is_zero(agent_instance_id_))
    return false;
  for (std::size_t i = 0; i < p.formats.size(); ++i) {
    if (!is_clipboard_mime(p.formats[i])) return false;
    if (std::find(p.formats.begin(), p.formats.begin() + i, p.formats[i]) != p.formats.begin() + i)
      return false;
  }
  return true;
}

std::uint8_t ClipboardSession::clipboard_state() const { return platform_->is_available() ? 4 : 1; }

std::uint8_t ClipboardSession::direction_code() const {
  if (policy_.direction == "agent_to_client") return 1;
  if (policy_.direction == "client_to_agent") return 2;
  return 3;
}

std::uint64_t ClipboardSession::policy_limit(std::string_view mime) const {
  return mime == kMimePng ? policy_.max_image_bytes : policy_.max_text_bytes;
}

bool ClipboardSession::policy_lists(std::string_view mime) const {
  return std::find(policy_.formats.begin(), policy_.formats.end(), mime) != policy_.formats.end();
}

// ---- channel open and receive ---------------------------------------------

void ClipboardSession::on_channel_open() {
  if (stopped_ || open_) return;
  if (!started_) start();
  open_ = true;
  if (!policy_valid()) {
    fail(4, kHello, "invalid immutable clipboard policy", false);
    return;
  }
  Hello hello;
  hello.role = 2;
  hello.clipboard_state = clipboard_state();
  hello.direction = direction_code();
  hello.capabilities = platform_->is_extended() ? 7 : 3;
  hello.max_frame_bytes = kMaxFrameBytes;
  hello.max_chunk_bytes = kAgentChunkBytes;
  hello.max_transfer_bytes = std::max(policy_.max_text_bytes, policy_.max_image_bytes);
  hello.max_item_bytes = static_cast<std::uint32_t>(hello.max_transfer_bytes);
  hello.request_window = 1;
  hello.mimes = policy_.formats;
  auto payload = encode_hello(hello);
  if (!payload) {
    callbacks_.failure(false);
    return;
  }
  send_frame(kHello, Generation{}, 0, *payload);
}

void ClipboardSession::on_message(std::span<const std::uint8_t> bytes) {
  if (stopped_ || !open_) return;
  auto decoded = decode_frame(bytes);
  if (!decoded) {
    fail(1, kError, decoded.error().text, false);
    return;
  }
  const Frame& frame = *decoded;
  const FrameHeader& h = frame.header;
  if (h.connection_id != connection_id_ || h.attempt_id != attempt_id_ ||
      h.agent_instance_id != agent_instance_id_) {
    fail(3, h.frame_type, "clipboard frame identity mismatch", true);
    return;
  }
  if (!peer_hello_seen_) {
    if (h.frame_type != kHello || h.sequence != 1 || uuid_is_zero(h.sender_endpoint)) {
      fail(3, h.frame_type, "clipboard Hello must be the peer's first frame", true);
      return;
    }
    peer_sequence_ = 1;
    on_hello(frame);
    return;
  }
  if (h.sender_endpoint != peer_endpoint_ || peer_sequence_ == kU64Max ||
      h.sequence != peer_sequence_ + 1) {
    fail(3, h.frame_type, "clipboard peer endpoint or sequence mismatch", true);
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
    case kFormatList:
      on_format_list(frame);
      break;
    case kDataRequest:
      on_data_request(frame);
      break;
    case kDataBegin:
      on_data_begin(frame);
      break;
    case kDataChunk:
      on_data_chunk(frame);
      break;
    case kDataEnd:
      on_data_end(frame);
      break;
    case kApplyResult:
      on_apply_result(frame);
      break;
    case kCancel:
      on_cancel(frame);
      break;
    case kMetadataRequest:
      on_metadata_request(frame);
      break;
    case kError:
      on_error(frame);
      break;
    default:
      break;
  }
}

void ClipboardSession::on_hello(const Frame& frame) {
  if (peer_hello_seen_ || !frame.header.generation.is_zero() || frame.header.request_id != 0) {
    fail(1, kHello, "clipboard Hello has generation context", false);
    return;
  }
  auto hello = decode_hello(frame.payload);
  if (!hello) {
    fail(1, kHello, hello.error().text, false);
    return;
  }
  if (hello->role != 1 || hello->mimes.size() > policy_.max_formats) {
    fail(1, kHello, "clipboard peer role or formats are invalid", false);
    return;
  }
  for (const std::string& mime : hello->mimes) {
    if (!policy_lists(mime)) {
      fail(4, kHello, "clipboard peer Hello expands attempt policy", false);
      return;
    }
  }
  peer_endpoint_ = frame.header.sender_endpoint;
  peer_hello_ = std::move(*hello);
  peer_hello_seen_ = true;
  if (std::min<std::uint64_t>(peer_hello_->max_frame_bytes, transport_limit()) <=
      kChunkHeaderOverhead) {
    fail(14, kHello, "clipboard transport has no bounded chunk capacity", false);
    return;
  }
  const bool available = platform_->is_available();
  auto status = encode_status(
      {clipboard_state(), direction_code(), static_cast<std::uint16_t>(available ? 0 : 9)});
  if (!status) {
    callbacks_.failure(false);
    return;
  }
  send_frame(kStatus, Generation{}, 0, *status);
}

void ClipboardSession::on_status(const Frame& frame) {
  if (!frame.header.generation.is_zero() || frame.header.request_id != 0) {
    fail(1, kStatus, "clipboard status has generation context", false);
    return;
  }
  if (!decode_status(frame.payload)) fail(1, kStatus, "invalid clipboard status payload", false);
}

// ---- request matching (Cancel and Error) -----------------------------------

ClipboardSession::Match ClipboardSession::match_request(const Generation& g,
                                                        std::uint64_t request_id, bool with_context,
                                                        bool without_context_snapshot) const {
  std::vector<Match> found;
  if (with_context) {
    if (receive_ && receive_->request_id == request_id && receive_->generation == g)
      found.push_back(Match::Receive);
    if (upload_ && upload_->request_id == request_id && upload_->generation == g)
      found.push_back(Match::Upload);
    if (apply_slot_ && apply_slot_->request_id == request_id && apply_slot_->generation == g)
      found.push_back(Match::Apply);
  } else if (without_context_snapshot) {
    if (pending_snapshot_ != 0 && pending_snapshot_ == request_id) found.push_back(Match::Snapshot);
  }
  if (found.empty()) return Match::None;
  if (found.size() > 1) return Match::Ambiguous;
  return found.front();
}

bool ClipboardSession::request_in_use(std::uint64_t request_id) const {
  if (request_id == 0) return false;
  return pending_snapshot_ == request_id || (receive_ && receive_->request_id == request_id) ||
         (upload_ && upload_->request_id == request_id) ||
         (apply_slot_ && apply_slot_->request_id == request_id);
}

void ClipboardSession::end_request(Match match) {
  switch (match) {
    case Match::Snapshot:
      pending_snapshot_ = 0;
      break;
    case Match::Receive:
      receive_.reset();
      break;
    case Match::Upload:
      upload_.reset();
      break;
    case Match::Apply:
      apply_slot_.reset();
      break;
    default:
      break;
  }
}

void ClipboardSession::on_cancel(const Frame& frame) {
  const FrameHeader& h = frame.header;
  if (h.request_id == 0) {
    fail(1, kCancel, "clipboard cancel has no request context", false);
    return;
  }
  if (!decode_cancel(frame.payload)) {
    fail(1, kCancel, "invalid clipboard cancel payload", false);
    return;
  }
  const Generation& g = h.generation;
  const bool with_context = !uuid_is_zero(g.id) || g.high != 0;
  if ((with_context && !g.is_complete()) || (!with_context && g.low != 0)) {
    fail(1, kCancel, "clipboard cancel has partial generation context", false);
    return;
  }
  if (remembered_exactly(ErrorEntry{g, h.request_id, with_context})) return;
  const Match match = match_request(g, h.request_id, with_context, true);
  if (match == Match::Ambiguous) {
    fail(1, kCancel, "clipboard request id is ambiguous across active request directions", false);
    return;
  }
  if (match != Match::None) {
    remember(ErrorEntry{g, h.request_id, with_context});
    end_request(match);
    return;
  }
  if (request_in_use(h.request_id))
    fail(3, kCancel, "clipboard cancel generation context does not match its request", false);
}

void ClipboardSession::on_error(const Frame& frame) {
  const FrameHeader& h = frame.header;
  auto error = decode_error(frame.payload);
  if (!error) {
    fail(1, kError, error.error().text, false);
    return;
  }
  const Generation& g = h.generation;
  if (h.request_id == 0 && !g.is_zero()) {
    fail(1, kError, "unsolicited clipboard error has generation context", false);
    return;
  }
  if (!g.is_zero() && !g.is_complete()) {
    fail(1, kError, "clipboard error has partial generation context", false);
    return;
  }
  const bool has_context = g.is_complete();
  const bool repeat =
      h.request_id != 0 && remembered_exactly(ErrorEntry{g, h.request_id, has_context});
  if (!repeat && h.request_id != 0) {
    Match match = Match::None;
    const std::uint16_t t = error->related_type;
    if ((t == kFormatList || t == kMetadataRequest) && !has_context) {
      match = match_request(g, h.request_id, false, true);
    } else if (t >= kDataRequest && t <= kApplyResult && has_context) {
      match = match_request(g, h.request_id, true, false);
    }
    if (match == Match::Ambiguous) {
      fail(1, kError, "clipboard error is ambiguous across active request directions", false);
      return;
    }
    if (match != Match::None) {
      remember(ErrorEntry{g, h.request_id, has_context});
      end_request(match);
    } else if (request_in_use(h.request_id)) {
      fail(3, kError, "clipboard error context or request kind does not match its request", false);
      return;
    }
  }
  if (error->fatal) callbacks_.failure(error->code == 3);
}

void ClipboardSession::handle_deferred(Deferred event) {
  if (stopped_) return;
  if (auto* ready = std::get_if<SnapshotReady>(&event)) {
    on_snapshot_ready(std::move(*ready));
  } else if (auto* done = std::get_if<ApplyDone>(&event)) {
    on_apply_done(*done);
  } else if (std::holds_alternative<Pump>(event)) {
    pump_upload();
  }
  // Changed: the agent publishes only when asked.
}

}  // namespace pelm_core::clipboard::session
