// A peer connection handle over the native interface, its observer, and the
// factory it is made from.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "pelm-base/src/async/executor.hpp"
#include "pelm-base/src/expected.hpp"
#include "pelm-webrtc/src/data_channel.hpp"
#include "pelm-webrtc/src/error.hpp"
#include "pelm-webrtc/src/types.hpp"

struct pelm_factory;
struct pelm_pc;
struct pelm_video_source;

namespace pelm_webrtc {

// A coroutine of the agent's asynchronous runtime.
template <class T>
using Task = pelm_base::async::Task<T>;

// Notifications of one peer connection, all on the "pelm-signaling" thread.
// The same rules as for DcObserver apply.
class PcObserver {
 public:
  virtual ~PcObserver() = default;
  virtual void on_signaling_change(std::int32_t state) = 0;      // 0..5
  virtual void on_connection_change(std::int32_t state) = 0;     // 0..5
  virtual void on_ice_gathering_change(std::int32_t state) = 0;  // 0..2
  virtual void on_ice_candidate(std::string candidate, std::string sdp_mid,
                                std::int32_t sdp_mline_index) = 0;
  // A channel the peer opened; the value owns the channel's reference.
  virtual void on_data_channel(DataChannel channel) = 0;
  virtual void on_renegotiation_needed() {}
};

// The session's own factory reference. A session releases its channels,
// then its connection, then its factory.
class Factory {
 public:
  // FactoryCreateFailed when the native factory cannot be made.
  static std::expected<Factory, Error> create(std::int32_t codec_mode);
  Factory(Factory&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
  Factory& operator=(Factory&& other) noexcept;
  Factory(const Factory&) = delete;
  Factory& operator=(const Factory&) = delete;
  ~Factory();
  pelm_factory* raw() const { return handle_; }

 private:
  explicit Factory(pelm_factory* handle) : handle_(handle) {}
  pelm_factory* handle_ = nullptr;
};

struct SessionDescription {
  SdpType type = SdpType::Offer;
  std::string sdp;
};

class PeerConnection {
 public:
  // Converts the servers' texts (all URLs, then user names, then
  // credentials; a NUL in any is InvalidArgument and nothing native is made)
  // and creates the native connection; PcCreateFailed with the native text
  // when it is refused.
  static std::expected<PeerConnection, Error> create(pelm_factory* factory,
                                                     const RtcConfiguration& configuration,
                                                     std::unique_ptr<PcObserver> observer);

  PeerConnection(PeerConnection&& other) noexcept
      : handle_(std::exchange(other.handle_, nullptr)) {}
  PeerConnection& operator=(PeerConnection&& other) noexcept;
  PeerConnection(const PeerConnection&) = delete;
  PeerConnection& operator=(const PeerConnection&) = delete;
  // Closes the connection (on the signaling thread) and releases its
  // observer.
  ~PeerConnection();

  pelm_pc* raw() const { return handle_; }

  // A new offer, or the failure text ("create_offer canceled" when the
  // request ended without an answer).
  Task<std::expected<SessionDescription, std::string>> create_offer();
  // "SDP contains NUL" at once for such a text; "set_local_description
  // canceled" when the request ended without an answer.
  Task<std::expected<void, std::string>> set_local_description(SdpType type, std::string sdp);
  // Not awaited: `completion` runs exactly once on the signaling thread, or
  // at once on this thread with "SDP contains NUL"; when the native layer
  // drops the request without completing it, the completion is dropped
  // uncalled.
  using Completion = std::function<void(std::expected<void, std::string>)>;
  void set_remote_description(SdpType type, std::string_view sdp, Completion completion);

  std::expected<void, Error> add_ice_candidate(std::string_view candidate, std::string_view sdp_mid,
                                               std::int32_t sdp_mline_index);
  std::expected<DataChannel, Error> create_data_channel(std::string_view label,
                                                        const DataChannelInit& init);
  // A send-only video track over the source; no resolution limit when
  // `max_resolution` is absent.
  std::expected<void, Error> add_video_track(
      pelm_video_source* source, std::string_view track_id, std::string_view stream_id,
      std::optional<std::pair<std::int32_t, std::int32_t>> max_resolution);
  // The video's bitrate from its first frame: the estimate's start and
  // range, and the senders' maximum (pelm_pc_set_video_bitrate).
  std::expected<void, Error> set_video_bitrate(std::int32_t min_bps, std::int32_t start_bps,
                                               std::int32_t max_bps);
  // The SCTP transport's maximum message size; -1 when not known.
  double sctp_max_message_size() const;

 private:
  explicit PeerConnection(pelm_pc* handle) : handle_(handle) {}
  pelm_pc* handle_ = nullptr;
};

}  // namespace pelm_webrtc
