// The CLP1 state machine of one remote-control attempt, on the agent's side
// of the "pelm-clipboard" data channel: Hello exchange, publishing the local
// clipboard when the client asks (MetadataRequest -> FormatList ->
// DataRequest -> DataBegin/DataChunk/DataEnd -> ApplyResult) and taking the
// client's clipboard when it offers one (FormatList -> DataRequest -> the
// client's data -> write -> ApplyResult).
//
// The session owns no thread and no socket: its owner calls every operation
// on one task, in the order events arrive; frames leave through the send
// callback; platform results come back as Deferred events that the owner
// hands to handle_deferred.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "pelm-core/src/clipboard/platform/platform.hpp"
#include "pelm-core/src/clipboard/protocol/protocol.hpp"
#include "pelm-core/src/clipboard/wire/wire.hpp"
#include "pelm-rmm-proto/src/agent_link/clipboard_policy.hpp"

namespace pelm_core::clipboard {
// The attempt's clipboard policy, as the service's start_attempt carried it;
// the sessions check it themselves before they serve a channel.
using ClipboardPolicy = pelm_rmm_proto::agent_link::ClipboardPolicy;
}  // namespace pelm_core::clipboard

namespace pelm_core::clipboard::session {

struct Changed {
  std::uint64_t change_count = 0;
};
struct SnapshotReady {
  platform::PlatformOutcome outcome;
  std::vector<platform::NativeFormat> formats;
  std::vector<platform::NativeFile> files;
  std::uint64_t change_count = 0;
  std::uint64_t request_id = 0;
};
struct ApplyDone {
  platform::PlatformOutcome outcome;
  std::uint64_t request_id = 0;
  Generation generation;
  std::uint64_t byte_count = 0;
  std::uint32_t format_id = 0;
};
struct Pump {};

using Deferred = std::variant<Changed, SnapshotReady, ApplyDone, Pump>;
// Posts to the owner's queue; callable from any thread.
using DeferredSink = std::shared_ptr<const std::function<void(Deferred)>>;

struct SessionCallbacks {
  // One whole frame to the data channel; true when it was accepted.
  std::function<bool(Bytes)> send;
  DeferredSink deferred_sink;
  // Asks the owner to end the channel; true for a context mismatch.
  std::function<void(bool fail_attempt)> failure;
  // Optional: the transport's current largest message.
  std::function<std::uint32_t()> message_limit;
  // Optional: bytes queued in the channel and not yet sent.
  std::function<std::uint64_t()> buffered_amount;
};

class ClipboardSession {
 public:
  ClipboardSession(std::string_view connection_id, std::string_view attempt_id,
                   std::string_view agent_instance_id, ClipboardPolicy policy,
                   SessionCallbacks callbacks,
                   std::unique_ptr<platform::ClipboardPlatform> platform,
                   std::uint64_t static_message_limit);
  static std::unique_ptr<ClipboardSession> create(
      std::string_view connection_id, std::string_view attempt_id,
      std::string_view agent_instance_id, ClipboardPolicy policy, SessionCallbacks callbacks,
      std::unique_ptr<platform::ClipboardPlatform> platform, std::uint64_t static_message_limit);
  ~ClipboardSession();
  ClipboardSession(const ClipboardSession&) = delete;
  ClipboardSession& operator=(const ClipboardSession&) = delete;

  void start();
  void stop();
  void on_channel_open();
  void on_message(std::span<const std::uint8_t> bytes);
  void handle_deferred(Deferred event);
  void pump_upload();

  bool stopped() const { return stopped_; }
  bool is_open() const { return open_; }
  const Uuid& local_endpoint() const { return local_endpoint_; }

 private:
  struct LocalSnapshot {
    std::vector<platform::NativeFormat> formats;
    std::uint64_t high = 0;
    std::uint64_t low = 0;
  };
  struct PeerOffer {
    std::vector<protocol::Format> formats;
    Generation generation;
  };
  struct ReceiveTransfer {
    std::string mime;
    Bytes buffer;
    Generation generation;
    std::uint64_t request_id = 0;
    std::uint32_t format_id = 0;
    bool begun = false;
    std::uint64_t total_bytes = 0;
    std::uint32_t chunk_bytes = 0;
    std::uint32_t chunk_count = 0;
    Digest sha256{};
    std::uint32_t chunks_received = 0;
    std::uint64_t bytes_received = 0;
  };
  struct ApplySlot {
    Generation generation;
    std::uint64_t request_id = 0;
  };
  struct Upload {
    Bytes data;
    Generation generation;
    std::uint64_t request_id = 0;
    Digest sha256{};
    std::uint32_t format_id = 0;
    std::uint32_t chunk_bytes = 0;
    std::uint32_t chunk_count = 0;
    std::uint32_t chunks_sent = 0;
    int state = 0;  // 0 descriptor not sent, 1 chunks, 2 all chunks sent, 3 DataEnd sent
  };
  struct ErrorEntry {
    Generation generation;
    std::uint64_t request_id = 0;
    bool has_context = false;
    friend bool operator==(const ErrorEntry&, const ErrorEntry&) = default;
  };
  enum class Match { None, Snapshot, Receive, Upload, Apply, Ambiguous };

  // Link.
  bool send_frame(std::uint16_t type, const Generation& generation, std::uint64_t request_id,
                  std::span<const std::uint8_t> payload);
  void send_error(std::uint16_t code, bool fatal, std::uint16_t related_type,
                  const Generation& generation, std::uint64_t request_id, std::string_view message);
  // A fatal error without context, then the failure callback.
  void fail(std::uint16_t code, std::uint16_t related_type, std::string_view message,
            bool fail_attempt);
  std::uint64_t transport_limit() const;
  std::uint64_t frame_limit() const;
  std::uint64_t buffered() const;
  bool policy_valid() const;
  std::uint8_t clipboard_state() const;
  std::uint8_t direction_code() const;
  std::uint64_t policy_limit(std::string_view mime) const;
  bool policy_lists(std::string_view mime) const;
  bool remembered(const Generation& generation, std::uint64_t request_id) const;
  bool remembered_exactly(const ErrorEntry& entry) const;
  void remember(const ErrorEntry& entry);
  Match match_request(const Generation& generation, std::uint64_t request_id, bool with_context,
                      bool without_context_snapshot) const;
  bool request_in_use(std::uint64_t request_id) const;
  void end_request(Match match);

  // Handlers.
  void on_hello(const Frame& frame);
  void on_status(const Frame& frame);
  void on_metadata_request(const Frame& frame);
  void on_data_request(const Frame& frame);
  void on_apply_result(const Frame& frame);
  void on_format_list(const Frame& frame);
  void on_data_begin(const Frame& frame);
  void on_data_chunk(const Frame& frame);
  void on_data_end(const Frame& frame);
  void on_cancel(const Frame& frame);
  void on_error(const Frame& frame);
  void on_snapshot_ready(SnapshotReady ready);
  void on_apply_done(const ApplyDone& done);
  void start_request();
  void post(Deferred event) const;

  Uuid connection_id_{};
  Uuid attempt_id_{};
  Uuid agent_instance_id_{};
  Uuid local_endpoint_{};
  Uuid peer_endpoint_{};
  ClipboardPolicy policy_;
  SessionCallbacks callbacks_;
  std::unique_ptr<platform::ClipboardPlatform> platform_;
  std::uint64_t static_limit_ = 0;

  std::uint64_t local_sequence_ = 0;
  std::uint64_t peer_sequence_ = 0;
  bool started_ = false;
  bool open_ = false;
  bool peer_hello_seen_ = false;
  bool stopped_ = false;
  std::optional<protocol::Hello> peer_hello_;
  std::uint64_t generation_high_ = 1;
  std::uint64_t generation_low_ = 0;
  std::uint64_t request_counter_ = 0;
  std::uint64_t pending_snapshot_ = 0;
  std::optional<LocalSnapshot> local_snapshot_;
  std::optional<PeerOffer> peer_offer_;
  std::optional<ReceiveTransfer> receive_;
  std::optional<ApplySlot> apply_slot_;
  std::optional<Upload> upload_;
  std::array<std::optional<ErrorEntry>, 16> error_memory_{};
  std::size_t error_next_ = 0;
};

}  // namespace pelm_core::clipboard::session
