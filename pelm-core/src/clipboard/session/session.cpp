#include "pelm-core/src/clipboard/session/session.hpp"

#include <algorithm>
#include <limits>

#include "pelm-base/src/text/utf8.hpp"
#include "pelm-core/src/clipboard/session/payload_valid.hpp"
#include "pelm-core/src/clipboard/sha256.hpp"

namespace pelm_core::clipboard::session {

namespace {

using namespace protocol;

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint64_t kChunkHeaderOverhead = 152;  // frame header and DataChunk header
constexpr std::uint32_t kAgentChunkBytes = 16384;
constexpr std::uint64_t kBufferedHighWater = 65536;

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

// ---- publishing -----------------------------------------------------------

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

// ---- receiving ------------------------------------------------------------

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
