// Peer connections: creation with the fixed configuration shape, the
// observer bridge, offers, descriptions, remote candidates and the SCTP size.
#include <memory>
#include <string>

#include "api/jsep.h"
#include "api/make_ref_counted.h"
#include "native/src/webrtc/internal.hpp"

namespace pelm_native {

// ---- observer bridge ------------------------------------------------------

PcObserverBridge::~PcObserverBridge() {
  if (callbacks_.on_release != nullptr) callbacks_.on_release(callbacks_.user_data);
}

void PcObserverBridge::OnSignalingChange(webrtc::PeerConnectionInterface::SignalingState state) {
  if (callbacks_.on_signaling_change != nullptr) {
    callbacks_.on_signaling_change(callbacks_.user_data, clamp_to_closed(static_cast<int>(state)));
  }
}

void PcObserverBridge::OnConnectionChange(
    webrtc::PeerConnectionInterface::PeerConnectionState state) {
  if (callbacks_.on_connection_change != nullptr) {
    callbacks_.on_connection_change(callbacks_.user_data, clamp_to_closed(static_cast<int>(state)));
  }
}

void PcObserverBridge::OnIceGatheringChange(
    webrtc::PeerConnectionInterface::IceGatheringState state) {
  if (callbacks_.on_ice_gathering_change != nullptr) {
    callbacks_.on_ice_gathering_change(callbacks_.user_data,
                                       gathering_state_number(static_cast<int>(state)));
  }
}

void PcObserverBridge::OnIceCandidate(const webrtc::IceCandidateInterface* candidate) {
  if (candidate == nullptr || callbacks_.on_ice_candidate == nullptr) return;
  guarded("OnIceCandidate", [&] {
    std::string line;
    candidate->ToString(&line);
    const std::string mid = candidate->sdp_mid();
    callbacks_.on_ice_candidate(callbacks_.user_data, line.c_str(), mid.c_str(),
                                candidate->sdp_mline_index());
  });
}

void PcObserverBridge::OnDataChannel(rtc::scoped_refptr<webrtc::DataChannelInterface> channel) {
  if (callbacks_.on_data_channel == nullptr || !channel) return;
  pelm_dc* handle = guarded(
      "OnDataChannel", [&] { return make_channel_handle(factory_, std::move(channel), limit_); });
  callbacks_.on_data_channel(callbacks_.user_data, handle);
}

void PcObserverBridge::OnRenegotiationNeeded() {
  if (callbacks_.on_renegotiation_needed != nullptr) {
    callbacks_.on_renegotiation_needed(callbacks_.user_data);
  }
}

// ---- SDP observers ----------------------------------------------------------

webrtc::SdpType sdp_type_from_number(std::int32_t number) {
  switch (normalize_sdp_type(number)) {
    case 1:
      return webrtc::SdpType::kPrAnswer;
    case 2:
      return webrtc::SdpType::kAnswer;
    case 3:
      return webrtc::SdpType::kRollback;
    default:
      return webrtc::SdpType::kOffer;
  }
}

std::int32_t sdp_type_number(webrtc::SdpType type) {
  switch (type) {
    case webrtc::SdpType::kPrAnswer:
      return 1;
    case webrtc::SdpType::kAnswer:
      return 2;
    case webrtc::SdpType::kRollback:
      return 3;
    default:
      return 0;
  }
}

namespace {

// Holds one copied SDP table; its destruction is the table's on_release.
class SdpTable {
 public:
  explicit SdpTable(const pelm_sdp_callbacks& callbacks) : callbacks_(callbacks) {}
  ~SdpTable() {
    if (callbacks_.on_release != nullptr) callbacks_.on_release(callbacks_.user_data);
  }
  SdpTable(const SdpTable&) = delete;
  SdpTable& operator=(const SdpTable&) = delete;

  void offer(std::int32_t type, const char* sdp) const {
    if (callbacks_.on_success.offer != nullptr) {
      callbacks_.on_success.offer(callbacks_.user_data, type, sdp);
    }
  }
  void done() const {
    if (callbacks_.on_success.done != nullptr) callbacks_.on_success.done(callbacks_.user_data);
  }
  void failure(const std::string& message) const {
    if (callbacks_.on_failure != nullptr) {
      callbacks_.on_failure(callbacks_.user_data, message.c_str());
    }
  }

 private:
  pelm_sdp_callbacks callbacks_;
};

// Fails a request on the calling thread: on_failure, then on_release.
void fail_now(const pelm_sdp_callbacks* callbacks, const char* message) {
  if (callbacks == nullptr) return;
  SdpTable table(*callbacks);
  table.failure(message);
}

class OfferObserverBridge : public webrtc::CreateSessionDescriptionObserver {
 public:
  explicit OfferObserverBridge(const pelm_sdp_callbacks& callbacks) : table_(callbacks) {}

  void OnSuccess(webrtc::SessionDescriptionInterface* description) override {
    std::unique_ptr<webrtc::SessionDescriptionInterface> owned(description);
    guarded("CreateOffer success", [&] {
      if (!owned) {
        table_.failure("null session description");
        return;
      }
      std::string sdp;
      owned->ToString(&sdp);
      table_.offer(sdp_type_number(owned->GetType()), sdp.c_str());
    });
  }
  void OnFailure(webrtc::RTCError error) override {
    guarded("CreateOffer failure", [&] { table_.failure(error.message()); });
  }

 private:
  SdpTable table_;
};

class LocalDescriptionObserverBridge : public webrtc::SetLocalDescriptionObserverInterface {
 public:
  explicit LocalDescriptionObserverBridge(const pelm_sdp_callbacks& callbacks)
      : table_(callbacks) {}
  void OnSetLocalDescriptionComplete(webrtc::RTCError error) override {
    guarded("SetLocalDescription", [&] {
      if (error.ok()) {
        table_.done();
      } else {
        table_.failure(error.message());
      }
    });
  }

 private:
  SdpTable table_;
};

class RemoteDescriptionObserverBridge : public webrtc::SetRemoteDescriptionObserverInterface {
 public:
  explicit RemoteDescriptionObserverBridge(const pelm_sdp_callbacks& callbacks)
      : table_(callbacks) {}
  void OnSetRemoteDescriptionComplete(webrtc::RTCError error) override {
    guarded("SetRemoteDescription", [&] {
      if (error.ok()) {
        table_.done();
      } else {
        table_.failure(error.message());
      }
    });
  }

 private:
  SdpTable table_;
};

bool usable(const pelm_pc* pc) { return pc != nullptr && pc->pc && pc->factory != nullptr; }

// Parses the description or fails the request on the calling thread.
std::unique_ptr<webrtc::SessionDescriptionInterface> parse_description(
    pelm_pc* pc, std::int32_t type, const char* sdp, const pelm_sdp_callbacks* callbacks) {
  if (!usable(pc) || sdp == nullptr) {
    fail_now(callbacks, "invalid arguments");
    return nullptr;
  }
  webrtc::SdpParseError error;
  std::unique_ptr<webrtc::SessionDescriptionInterface> description =
      webrtc::CreateSessionDescription(sdp_type_from_number(type), sdp, &error);
  if (!description) fail_now(callbacks, "failed to parse SDP");
  return description;
}

pelm_sdp_callbacks table_or_empty(const pelm_sdp_callbacks* callbacks) {
  return callbacks != nullptr ? *callbacks : pelm_sdp_callbacks{};
}

}  // namespace
}  // namespace pelm_native

using pelm_native::guarded;
using pelm_native::on_signaling;

extern "C" {

pelm_pc* pelm_factory_create_pc(pelm_factory* factory, const pelm_ice_config* config,
                                const pelm_pc_callbacks* callbacks, char** error) {
  return guarded("pelm_factory_create_pc", [&]() -> pelm_pc* {
    if (factory == nullptr || !factory->factory || !factory->signaling) {
      pelm_native::set_error(error, "factory not initialized");
      return nullptr;
    }
    webrtc::PeerConnectionInterface::RTCConfiguration rtc_config;
    rtc_config.sdp_semantics = webrtc::SdpSemantics::kUnifiedPlan;
    if (config != nullptr) {
      if (config->transport_policy == 1) {
        rtc_config.type = webrtc::PeerConnectionInterface::kRelay;
      }
      for (uint64_t i = 0; config->servers != nullptr && i < config->count; ++i) {
        const pelm_ice_server& entry = config->servers[i];
        webrtc::PeerConnectionInterface::IceServer server;
        if (entry.url != nullptr) server.urls.push_back(entry.url);
        if (entry.username != nullptr) server.username = entry.username;
        if (entry.password != nullptr) server.password = entry.password;
        rtc_config.servers.push_back(std::move(server));
      }
    }

    auto limit = std::make_shared<pelm_native::SctpLimit>();
    auto observer = std::make_unique<pelm_native::PcObserverBridge>(
        callbacks != nullptr ? *callbacks : pelm_pc_callbacks{}, factory, limit);
    webrtc::RTCError failure(webrtc::RTCErrorType::INTERNAL_ERROR, "uninitialized");
    rtc::scoped_refptr<webrtc::PeerConnectionInterface> connection;
    on_signaling(factory, "pelm_factory_create_pc", [&] {
      webrtc::PeerConnectionDependencies deps(observer.get());
      auto result = factory->factory->CreatePeerConnectionOrError(rtc_config, std::move(deps));
      if (result.ok()) {
        connection = result.MoveValue();
      } else {
        failure = result.MoveError();
      }
    });
    if (!connection) {
      pelm_native::set_error(error, failure.message());
      observer.reset();  // on_release
      return nullptr;
    }
    limit->pc = connection;  // read and cleared on the signaling thread only
    auto* handle = new pelm_pc();
    handle->pc = std::move(connection);
    handle->observer = std::move(observer);
    handle->factory = pelm_factory_addref(factory);
    handle->limit = std::move(limit);
    return handle;
  });
}

pelm_pc* pelm_pc_addref(pelm_pc* pc) {
  if (pc != nullptr) pc->refs.fetch_add(1, std::memory_order_relaxed);
  return pc;
}

void pelm_pc_release(pelm_pc* pc) {
  if (pc == nullptr) return;
  if (pc->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  guarded("pelm_pc_release", [&] {
    pelm_factory* factory = pc->factory;
    if (factory != nullptr && factory->signaling) {
      on_signaling(factory, "pelm_pc_release", [&] {
#ifdef PELM_TEST_HOOKS
        if (pc->received_video) pelm_native::stop_watching(*pc->received_video);
#endif
        if (pc->pc) pc->pc->Close();
        // Every reference to the connection goes before the observer does:
        // the library keeps a plain pointer to it.
        if (pc->limit) pc->limit->pc = nullptr;
        pc->pc = nullptr;
        pc->observer.reset();  // on_release
        pc->limit.reset();
      });
    }
    delete pc;
    pelm_factory_release(factory);
  });
}

double pelm_pc_sctp_max_message_size(pelm_pc* pc) {
  return guarded("pelm_pc_sctp_max_message_size", [&]() -> double {
    if (!pelm_native::usable(pc) || !pc->limit) return -1.0;
    return on_signaling(pc->factory, "pelm_pc_sctp_max_message_size",
                        [&] { return pelm_native::refresh_sctp_limit(*pc->limit); });
  });
}

void pelm_pc_create_offer(pelm_pc* pc, const pelm_offer_options* options,
                          const pelm_sdp_callbacks* callbacks) {
  guarded("pelm_pc_create_offer", [&] {
    if (!pelm_native::usable(pc)) {
      pelm_native::fail_now(callbacks, "peer connection not initialized");
      return;
    }
    webrtc::PeerConnectionInterface::RTCOfferAnswerOptions offer_options;
    if (options != nullptr) {
      offer_options.voice_activity_detection = options->voice_activity_detection != 0;
      offer_options.ice_restart = options->ice_restart != 0;
      offer_options.use_rtp_mux = options->use_rtp_mux != 0;
    }
    auto bridge = rtc::make_ref_counted<pelm_native::OfferObserverBridge>(
        pelm_native::table_or_empty(callbacks));
    on_signaling(pc->factory, "pelm_pc_create_offer",
                 [&] { pc->pc->CreateOffer(bridge.get(), offer_options); });
    // The library holds its own reference until it completes or drops the
    // request; the last one runs on_release.
  });
}

void pelm_pc_set_local_description(pelm_pc* pc, int32_t sdp_type, const char* sdp,
                                   const pelm_sdp_callbacks* callbacks) {
  guarded("pelm_pc_set_local_description", [&] {
    auto description = pelm_native::parse_description(pc, sdp_type, sdp, callbacks);
    if (!description) return;
    auto bridge = rtc::make_ref_counted<pelm_native::LocalDescriptionObserverBridge>(
        pelm_native::table_or_empty(callbacks));
    on_signaling(pc->factory, "pelm_pc_set_local_description",
                 [&] { pc->pc->SetLocalDescription(std::move(description), bridge); });
  });
}

void pelm_pc_set_remote_description(pelm_pc* pc, int32_t sdp_type, const char* sdp,
                                    const pelm_sdp_callbacks* callbacks) {
  guarded("pelm_pc_set_remote_description", [&] {
    auto description = pelm_native::parse_description(pc, sdp_type, sdp, callbacks);
    if (!description) return;
    auto bridge = rtc::make_ref_counted<pelm_native::RemoteDescriptionObserverBridge>(
        pelm_native::table_or_empty(callbacks));
    on_signaling(pc->factory, "pelm_pc_set_remote_description",
                 [&] { pc->pc->SetRemoteDescription(std::move(description), bridge); });
  });
}

int32_t pelm_pc_add_ice_candidate(pelm_pc* pc, const char* candidate, const char* sdp_mid,
                                  int32_t sdp_mline_index, char** error) {
  return guarded("pelm_pc_add_ice_candidate", [&]() -> int32_t {
    if (!pelm_native::usable(pc) || candidate == nullptr) {
      pelm_native::set_error(error, "invalid arguments");
      return 1;
    }
    webrtc::SdpParseError parse_error;
    std::unique_ptr<webrtc::IceCandidateInterface> parsed(webrtc::CreateIceCandidate(
        sdp_mid != nullptr ? sdp_mid : "", sdp_mline_index, candidate, &parse_error));
    if (!parsed) {
      pelm_native::set_error(error, parse_error.description);
      return 1;
    }
    const bool added = on_signaling(pc->factory, "pelm_pc_add_ice_candidate",
                                    [&] { return pc->pc->AddIceCandidate(parsed.get()); });
    if (!added) {
      pelm_native::set_error(error, "AddIceCandidate failed");
      return 2;
    }
    return 0;
  });
}

#ifdef PELM_TEST_HOOKS
void pelm_test_pc_create_answer(pelm_pc* pc, const pelm_sdp_callbacks* callbacks) {
  guarded("pelm_test_pc_create_answer", [&] {
    if (!pelm_native::usable(pc)) {
      pelm_native::fail_now(callbacks, "peer connection not initialized");
      return;
    }
    auto bridge = rtc::make_ref_counted<pelm_native::OfferObserverBridge>(
        pelm_native::table_or_empty(callbacks));
    on_signaling(pc->factory, "pelm_test_pc_create_answer", [&] {
      pc->pc->CreateAnswer(bridge.get(), webrtc::PeerConnectionInterface::RTCOfferAnswerOptions());
    });
  });
}
#endif

}  // extern "C"
