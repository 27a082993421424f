// The agent's end of the file clipboard (FCP1) for one remote-control
// attempt: publishing the files selected on the local clipboard when the
// client asks for them (OfferRequest -> Offer -> OfferAccept -> ranges ->
// FileResult/OfferComplete) and receiving the client's files into a private
// staging directory that is then put on the clipboard.
//
// Every operation runs on the owner's one task; file work runs on the
// session's I/O worker and platform work on the platform's thread, and their
// results come back as Deferred events through the deferred sink.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string_view>
#include <vector>

#include "pelm-agent/src/clipboard/fileclip_session/deferred.hpp"
#include "pelm-agent/src/clipboard/fileclip_session/io_worker.hpp"
#include "pelm-core/src/clipboard/session/session.hpp"

namespace pelm_agent::clipboard::fileclip_session {

using pelm_core::clipboard::ClipboardPolicy;
using pelm_core::clipboard::Frame;
using pelm_core::clipboard::Generation;

struct FileclipCallbacks {
  std::function<bool(Bytes)> send;
  // Optional: the channel's message limit; 16,384 without it.
  std::function<std::uint32_t()> message_limit;
  // Optional: bytes queued on the channel.
  std::function<std::uint64_t()> buffered_amount;
  std::function<void(bool fail_attempt)> failure;
  DeferredSink deferred_sink;
};

class FileclipSession {
 public:
  // Starts the I/O worker and the platform. An empty staging root means the
  // default one.
  FileclipSession(ClipboardPolicy policy, std::string_view connection_id,
                  std::string_view attempt_id, std::string_view agent_instance_id,
                  FileclipCallbacks callbacks,
                  std::unique_ptr<pelm_core::clipboard::platform::ClipboardPlatform> platform,
                  std::filesystem::path staging_root = {});
  ~FileclipSession();
  FileclipSession(const FileclipSession&) = delete;
  FileclipSession& operator=(const FileclipSession&) = delete;

  void on_channel_open();
  void on_message(std::span<const std::uint8_t> bytes);
  void handle_deferred(Deferred event);
  void pump_ranges();
  void stop();

  bool stopped() const { return stopped_; }
  const Uuid& local_endpoint() const { return local_endpoint_; }

 private:
  struct OutgoingOffer {
    fcp::Manifest manifest;
    std::vector<LocalEntry> entries;
    Generation generation;
    Lease lease;
  };
  struct SenderState {
    std::set<std::uint32_t> accepted;
    std::set<std::uint32_t> completed;
    std::uint64_t accept_request_id = 0;
  };
  struct ServedRange {
    Bytes data;
    std::uint64_t request_id = 0;
    std::uint32_t entry_id = 0;
    std::uint64_t offset = 0;
    std::uint32_t length = 0;
    std::uint32_t chunk_size = 0;
    std::uint32_t chunk_count = 0;
    std::uint32_t next_chunk = 0;
    Digest sha256{};
    bool read_pending = true;
    int phase = 0;  // 0 RangeBegin not sent, 1 chunks, 2 all chunks sent, 3 done
  };
  struct IncomingOffer {
    std::vector<fcp::ManifestEntry> entries;
    Uuid offer_id{};
    std::uint64_t total_bytes = 0;
    Generation generation;
  };
  struct IncomingTransfer {
    std::vector<std::uint32_t> accepted_ids;
    std::vector<std::filesystem::path> root_paths;
    std::uint64_t accept_request_id = 0;
    std::size_t next_index = 0;
    std::uint32_t files_done = 0;
    std::uint64_t bytes_done = 0;
    bool applying = false;
    Lease lease;
  };
  struct CurrentFile {
    std::filesystem::path partial;
    std::filesystem::path final_path;
    std::uint64_t size = 0;
    std::uint64_t modified = 0;
    Digest sha256{};
    std::uint32_t entry_id = 0;
    fcp::EntryKind kind = fcp::EntryKind::File;
    std::uint64_t bytes_written = 0;
    int retries = 0;
    bool busy = false;
    std::uint64_t busy_request_id = 0;
  };
  struct CurrentRange {
    Bytes buffer;
    std::uint64_t request_id = 0;
    std::uint64_t offset = 0;
    Digest sha256{};
    std::uint32_t length = 0;
    std::uint32_t max_chunk = fcp::kMaxChunkBytes;
    std::uint32_t chunk_size = 0;
    std::uint32_t chunk_count = 0;
    std::uint32_t chunks_received = 0;
    std::uint32_t bytes_received = 0;
    bool begun = false;
  };

  // Link.
  std::uint64_t channel_limit() const;
  std::uint64_t frame_limit() const;
  std::uint64_t buffered() const;
  bool send_frame(std::uint16_t type, const Generation& generation, std::uint64_t request_id,
                  std::span<const std::uint8_t> payload);
  void send_error(std::uint16_t code, bool fatal, std::uint16_t related_type,
                  const Generation& generation, std::uint64_t request_id, std::string_view message);
  void fatal(std::uint16_t code, std::uint16_t related_type, std::string_view message);
  std::optional<std::uint64_t> next_request_id();
  std::uint8_t direction_bits() const;
  bool publishes() const;
  bool receives() const;
  bool request_open(std::uint64_t request_id) const;
  void post(Deferred event) const;
  void drop(Lease lease);

  void on_hello(const Frame& frame);
  void on_status(const Frame& frame);
  void on_error(const Frame& frame);
  void on_cancel(const Frame& frame);

  // Publishing.
  void on_offer_request(const Frame& frame);
  void on_native_snapshot(NativeSnapshot result);
  void on_snapshot_built(SnapshotBuilt result);
  void on_offer_accept(const Frame& frame);
  void on_range_request(const Frame& frame);
  void on_range_read(RangeRead result);
  void on_file_result(const Frame& frame);
  void on_offer_complete(const Frame& frame);
  void drop_served();

  // Receiving.
  void on_offer(const Frame& frame);
  void on_staging_prepared(StagingPrepared result);
  void next_entry();
  void request_range(bool retry);
  void on_range_begin(const Frame& frame);
  void on_range_chunk(const Frame& frame);
  void on_range_end(const Frame& frame);
  void on_range_written(const RangeWritten& result);
  void finalize_current();
  void on_file_finalized(const FileFinalized& result);
  void on_files_applied(const FilesApplied& result);
  void fail_incoming(std::uint16_t code, std::uint16_t related_type, std::uint64_t request_id,
                     std::string_view text, bool with_file_result);
  void abort_incoming();
  bool incoming_frame_ok(const Frame& frame) const;

  ClipboardPolicy policy_;
  Uuid connection_id_{};
  Uuid attempt_id_{};
  Uuid agent_instance_id_{};
  Uuid local_endpoint_{};
  std::filesystem::path staging_root_;
  FileclipCallbacks callbacks_;
  std::unique_ptr<pelm_core::clipboard::platform::ClipboardPlatform> platform_;
  std::unique_ptr<IoWorker> io_;

  std::uint64_t local_sequence_ = 0;
  std::uint64_t peer_sequence_ = 0;
  std::uint64_t request_counter_ = 0;
  std::uint64_t generation_high_ = 1;
  std::uint64_t generation_low_ = 0;
  Uuid peer_endpoint_{};
  std::optional<fcp::Hello> peer_hello_;
  bool platform_started_ = false;
  bool open_ = false;
  bool hello_seen_ = false;
  bool stopped_ = false;

  std::uint64_t pending_offer_request_ = 0;
  std::uint64_t snapshot_building_ = 0;
  std::optional<OutgoingOffer> outgoing_;
  std::optional<SenderState> sender_;
  std::optional<ServedRange> served_;

  std::optional<IncomingOffer> incoming_offer_;
  std::optional<IncomingTransfer> incoming_;
  std::optional<CurrentFile> current_file_;
  std::optional<CurrentRange> current_range_;
};

}  // namespace pelm_agent::clipboard::fileclip_session
