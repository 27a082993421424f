#include "pelm-webrtc/src/peer_connection.hpp"

#include <boost/asio/this_coro.hpp>
#include <stdexcept>
#include <vector>

#include "native/src/webrtc/pelm_webrtc.h"
#include "pelm-base/src/text/utf8.hpp"
#include "pelm-webrtc/src/detail/trampolines.hpp"

namespace pelm_webrtc {

namespace detail {
namespace {

constexpr const char* kCallbackPanic = "panic in pelm-webrtc observer callback — aborting";

// The user data of a connection's table. While the connection is being
// created, `released` points at the creator's flag, so that it can tell
// whether a failed creation already gave the observer back.
struct PcBox {
  PcObserver* observer;
  bool* released = nullptr;
};

PcObserver* pc_observer(void* user_data) { return static_cast<PcBox*>(user_data)->observer; }

void pc_on_signaling_change(void* user_data, int32_t state) noexcept {
  try {
    pc_observer(user_data)->on_signaling_change(state);
  } catch (...) {
    abort_with(kCallbackPanic);
  }
}

void pc_on_connection_change(void* user_data, int32_t state) noexcept {
  try {
    pc_observer(user_data)->on_connection_change(state);
  } catch (...) {
    abort_with(kCallbackPanic);
  }
}

void pc_on_ice_gathering_change(void* user_data, int32_t state) noexcept {
  try {
    pc_observer(user_data)->on_ice_gathering_change(state);
  } catch (...) {
    abort_with(kCallbackPanic);
  }
}

void pc_on_ice_candidate(void* user_data, const char* candidate, const char* sdp_mid,
                         int32_t sdp_mline_index) noexcept {
  try {
    pc_observer(user_data)->on_ice_candidate(
        pelm_base::text::to_utf8_lossy(candidate != nullptr ? candidate : ""),
        pelm_base::text::to_utf8_lossy(sdp_mid != nullptr ? sdp_mid : ""), sdp_mline_index);
  } catch (...) {
    abort_with(kCallbackPanic);
  }
}

void pc_on_data_channel(void* user_data, pelm_dc* channel) noexcept {
  try {
    pc_observer(user_data)->on_data_channel(DataChannel::adopt(channel));
  } catch (...) {
    abort_with(kCallbackPanic);
  }
}

void pc_on_renegotiation_needed(void* user_data) noexcept {
  try {
    pc_observer(user_data)->on_renegotiation_needed();
  } catch (...) {
    abort_with(kCallbackPanic);
  }
}

void pc_on_release(void* user_data) noexcept {
  auto* box = static_cast<PcBox*>(user_data);
  if (box->released != nullptr) *box->released = true;
  try {
    delete box->observer;
  } catch (...) {
    abort_with("panic in pelm-webrtc observer drop — aborting");
  }
  delete box;
}

pelm_pc_callbacks pc_table(PcBox* box) {
  return pelm_pc_callbacks{pc_on_signaling_change,
                           pc_on_connection_change,
                           pc_on_ice_gathering_change,
                           pc_on_ice_candidate,
                           pc_on_data_channel,
                           pc_on_renegotiation_needed,
                           pc_on_release,
                           box};
}

// ---- SDP records ----------------------------------------------------------

template <class T>
struct SlotRecord {
  bool armed = true;
  std::shared_ptr<OneShot<T>> sender;

  void send(typename OneShot<T>::Value value) {
    if (!armed) return;
    armed = false;
    std::shared_ptr<OneShot<T>> slot = std::move(sender);
    if (slot) slot->send(std::move(value));
  }
};

void offer_on_success(void* user_data, int32_t type, const char* sdp) noexcept {
  try {
    static_cast<SlotRecord<SessionDescription>*>(user_data)->send(SessionDescription{
        sdp_type_from_native(type), pelm_base::text::to_utf8_lossy(sdp != nullptr ? sdp : "")});
  } catch (...) {
    abort_with(kCallbackPanic);
  }
}

void offer_on_failure(void* user_data, const char* message) noexcept {
  try {
    OneShot<SessionDescription>::Value failure(
        std::unexpect, pelm_base::text::to_utf8_lossy(message != nullptr ? message : ""));
    static_cast<SlotRecord<SessionDescription>*>(user_data)->send(std::move(failure));
  } catch (...) {
    abort_with(kCallbackPanic);
  }
}

template <class T>
void slot_on_release(void* user_data) noexcept {
  auto* record = static_cast<SlotRecord<T>*>(user_data);
  if (record->sender) record->sender->close();
  delete record;
}

void set_on_success(void* user_data) noexcept {
  try {
    static_cast<SlotRecord<void>*>(user_data)->send({});
  } catch (...) {
    abort_with(kCallbackPanic);
  }
}

void set_on_failure(void* user_data, const char* message) noexcept {
  try {
    static_cast<SlotRecord<void>*>(user_data)->send(
        std::unexpected(pelm_base::text::to_utf8_lossy(message != nullptr ? message : "")));
  } catch (...) {
    abort_with(kCallbackPanic);
  }
}

struct CompletionRecord {
  PeerConnection::Completion completion;
  void finish(std::expected<void, std::string> result) {
    PeerConnection::Completion run = std::move(completion);
    completion = nullptr;
    if (run) run(std::move(result));
  }
};

void completion_on_success(void* user_data) noexcept {
  try {
    static_cast<CompletionRecord*>(user_data)->finish({});
  } catch (...) {
    abort_with(kCallbackPanic);
  }
}

void completion_on_failure(void* user_data, const char* message) noexcept {
  try {
    static_cast<CompletionRecord*>(user_data)->finish(
        std::unexpected(pelm_base::text::to_utf8_lossy(message != nullptr ? message : "")));
  } catch (...) {
    abort_with(kCallbackPanic);
  }
}

void completion_on_release(void* user_data) noexcept {
  try {
    delete static_cast<CompletionRecord*>(user_data);
  } catch (...) {
    abort_with(kCallbackPanic);
  }
}

bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

}  // namespace

pelm_pc_callbacks pc_callbacks(PcObserver* observer) { return pc_table(new PcBox{observer}); }

pelm_sdp_callbacks offer_callbacks(std::shared_ptr<OneShot<SessionDescription>> slot) {
  pelm_sdp_callbacks table{};
  table.on_success.offer = offer_on_success;
  table.on_failure = offer_on_failure;
  table.on_release = slot_on_release<SessionDescription>;
  table.user_data = new SlotRecord<SessionDescription>{true, std::move(slot)};
  return table;
}

pelm_sdp_callbacks set_callbacks(std::shared_ptr<OneShot<void>> slot) {
  pelm_sdp_callbacks table{};
  table.on_success.done = set_on_success;
  table.on_failure = set_on_failure;
  table.on_release = slot_on_release<void>;
  table.user_data = new SlotRecord<void>{true, std::move(slot)};
  return table;
}

pelm_sdp_callbacks completion_callbacks(PeerConnection::Completion completion) {
  pelm_sdp_callbacks table{};
  table.on_success.done = completion_on_success;
  table.on_failure = completion_on_failure;
  table.on_release = completion_on_release;
  table.user_data = new CompletionRecord{std::move(completion)};
  return table;
}

}  // namespace detail

// ---- Factory ----------------------------------------------------------------

std::expected<Factory, Error> Factory::create(std::int32_t codec_mode) {
  pelm_factory* handle = pelm_factory_create(codec_mode);
  if (handle == nullptr) return std::unexpected(Error::factory_create_failed());
  return Factory(handle);
}

Factory& Factory::operator=(Factory&& other) noexcept {
  if (this != &other) {
    pelm_factory_release(handle_);
    handle_ = std::exchange(other.handle_, nullptr);
  }
  return *this;
}

Factory::~Factory() { pelm_factory_release(handle_); }

// ---- PeerConnection -----------------------------------------------------------

std::expected<PeerConnection, Error> PeerConnection::create(pelm_factory* factory,
                                                            const RtcConfiguration& configuration,
                                                            std::unique_ptr<PcObserver> observer) {
  for (const IceServer& server : configuration.servers) {
    if (detail::has_nul(server.url)) {
      return std::unexpected(Error::invalid_argument("ICE URL contains NUL"));
    }
  }
  for (const IceServer& server : configuration.servers) {
    if (server.username && detail::has_nul(*server.username)) {
      return std::unexpected(Error::invalid_argument("ICE username contains NUL"));
    }
  }
  for (const IceServer& server : configuration.servers) {
    if (server.credential && detail::has_nul(server.credential->expose())) {
      return std::unexpected(Error::invalid_argument("ICE credential contains NUL"));
    }
  }
  std::vector<pelm_ice_server> servers;
  servers.reserve(configuration.servers.size());
  for (const IceServer& server : configuration.servers) {
    servers.push_back(
        pelm_ice_server{server.url.c_str(), server.username ? server.username->c_str() : nullptr,
                        // The secret's own buffer is a string and so ends in NUL.
                        server.credential ? server.credential->expose().data() : nullptr});
  }
  const pelm_ice_config config{servers.empty() ? nullptr : servers.data(), servers.size(),
                               configuration.ice_transport_policy};

  bool released = false;
  auto* box = new detail::PcBox{observer.release(), &released};
  const pelm_pc_callbacks table = detail::pc_table(box);
  char* error = nullptr;
  pelm_pc* handle = pelm_factory_create_pc(factory, &config, &table, &error);
  if (handle == nullptr) {
    // A refused connection has released the table; a missing factory never
    // took it.
    if (!released) detail::pc_on_release(box);
    return std::unexpected(Error::pc_create_failed(shim_string(error)));
  }
  box->released = nullptr;
  return PeerConnection(handle);
}

PeerConnection& PeerConnection::operator=(PeerConnection&& other) noexcept {
  if (this != &other) {
    pelm_pc_release(handle_);
    handle_ = std::exchange(other.handle_, nullptr);
  }
  return *this;
}

PeerConnection::~PeerConnection() { pelm_pc_release(handle_); }

Task<std::expected<SessionDescription, std::string>> PeerConnection::create_offer() {
  auto slot = std::make_shared<detail::OneShot<SessionDescription>>();
  const pelm_sdp_callbacks table = detail::offer_callbacks(slot);
  pelm_pc_create_offer(handle_, nullptr, &table);
  std::optional<std::expected<SessionDescription, std::string>> result = co_await slot->receive();
  if (!result) co_return std::unexpected(std::string("create_offer canceled"));
  co_return std::move(*result);
}

Task<std::expected<void, std::string>> PeerConnection::set_local_description(SdpType type,
                                                                             std::string sdp) {
  if (detail::has_nul(sdp)) co_return std::unexpected(std::string("SDP contains NUL"));
  auto slot = std::make_shared<detail::OneShot<void>>();
  const pelm_sdp_callbacks table = detail::set_callbacks(slot);
  pelm_pc_set_local_description(handle_, static_cast<int32_t>(type), sdp.c_str(), &table);
  std::optional<std::expected<void, std::string>> result = co_await slot->receive();
  if (!result) co_return std::unexpected(std::string("set_local_description canceled"));
  co_return std::move(*result);
}

void PeerConnection::set_remote_description(SdpType type, std::string_view sdp,
                                            Completion completion) {
  if (detail::has_nul(sdp)) {
    if (completion) completion(std::unexpected(std::string("SDP contains NUL")));
    return;
  }
  const std::string text(sdp);
  const pelm_sdp_callbacks table = detail::completion_callbacks(std::move(completion));
  pelm_pc_set_remote_description(handle_, static_cast<int32_t>(type), text.c_str(), &table);
}

std::expected<void, Error> PeerConnection::add_ice_candidate(std::string_view candidate,
                                                             std::string_view sdp_mid,
                                                             std::int32_t sdp_mline_index) {
  if (detail::has_nul(candidate) || detail::has_nul(sdp_mid)) {
    return std::unexpected(Error::invalid_argument("NUL"));
  }
  const std::string line(candidate);
  const std::string mid(sdp_mid);
  char* error = nullptr;
  const int32_t code =
      pelm_pc_add_ice_candidate(handle_, line.c_str(), mid.c_str(), sdp_mline_index, &error);
  return map_code(code, error);
}

std::expected<DataChannel, Error> PeerConnection::create_data_channel(std::string_view label,
                                                                      const DataChannelInit& init) {
  if (detail::has_nul(label)) return std::unexpected(Error::invalid_argument("label has NUL"));
  if (init.protocol && detail::has_nul(*init.protocol)) {
    // The callers pass fixed protocols: this is a programming error.
    throw std::logic_error("protocol NUL");
  }
  const std::string name(label);
  const pelm_dc_init native{init.ordered ? 1 : 0,
                            init.max_retransmits.value_or(-1),
                            init.max_packet_life_time.value_or(-1),
                            init.protocol ? init.protocol->c_str() : nullptr,
                            init.negotiated ? 1 : 0,
                            init.id.value_or(-1)};
  char* error = nullptr;
  pelm_dc* handle = pelm_pc_create_data_channel(handle_, name.c_str(), &native, &error);
  if (handle == nullptr) {
    return std::unexpected(Error::data_channel_create_failed(shim_string(error)));
  }
  pelm_string_free(error);
  return DataChannel::adopt(handle);
}

std::expected<void, Error> PeerConnection::add_video_track(
    pelm_video_source* source, std::string_view track_id, std::string_view stream_id,
    std::optional<std::pair<std::int32_t, std::int32_t>> max_resolution) {
  if (detail::has_nul(track_id))
    return std::unexpected(Error::invalid_argument("track_id has NUL"));
  if (detail::has_nul(stream_id)) {
    return std::unexpected(Error::invalid_argument("stream_id has NUL"));
  }
  const std::string track(track_id);
  const std::string stream(stream_id);
  const auto [width, height] = max_resolution.value_or(std::pair<std::int32_t, std::int32_t>{0, 0});
  char* error = nullptr;
  const int32_t code = pelm_pc_add_video_track(handle_, source, track.c_str(), stream.c_str(),
                                               width, height, &error);
  return map_code(code, error);
}

std::expected<void, Error> PeerConnection::set_video_bitrate(std::int32_t min_bps,
                                                             std::int32_t start_bps,
                                                             std::int32_t max_bps) {
  char* error = nullptr;
  const int32_t code = pelm_pc_set_video_bitrate(handle_, min_bps, start_bps, max_bps, &error);
  return map_code(code, error);
}

double PeerConnection::sctp_max_message_size() const {
  return pelm_pc_sctp_max_message_size(handle_);
}

}  // namespace pelm_webrtc
