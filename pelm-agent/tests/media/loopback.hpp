// Test support for the media streams: an agent-side peer (the offerer, made
// through the wrapper as the sessions make theirs) and an operator-side peer
// in the same process, connected over loopback, with the agent's channels.
#pragma once

#include <gtest/gtest.h>

#include <future>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "pelm-webrtc/src/detail/trampolines.hpp"
#include "pelm-webrtc/tests/support.hpp"

namespace pelm_test::media {

using pelm_webrtc::DataChannelInit;
using pelm_webrtc::testing::Peer;
using namespace std::chrono_literals;

struct ChannelSpec {
  std::string label;
  DataChannelInit init;
};

inline const ChannelSpec kControl{"pelm-control", {.ordered = true}};
inline const ChannelSpec kVideo{"pelm-video", {.ordered = false, .max_retransmits = 2}};
inline const ChannelSpec kAudio{"pelm-audio", {.ordered = false, .max_retransmits = 0}};

class LoopbackPeers {
 public:
  // `answer_max_message_size`: when set, the operator side's answer
  // advertises this SCTP maximum message size instead of its own.
  bool connect(const std::vector<ChannelSpec>& channels,
               std::optional<int> answer_max_message_size = std::nullopt) {
    pelm_test_set_loopback_only(1);
    auto fa = pelm_webrtc::Factory::create(3);
    auto fb = pelm_webrtc::Factory::create(0);
    if (!fa || !fb) return false;
    agent_factory_.emplace(std::move(*fa));
    operator_factory_.emplace(std::move(*fb));
    auto pa = pelm_webrtc::PeerConnection::create(agent_factory_->raw(), {}, agent.observer());
    auto pb = pelm_webrtc::PeerConnection::create(operator_factory_->raw(), {}, op.observer());
    if (!pa || !pb) return false;
    agent.pc.emplace(std::move(*pa));
    op.pc.emplace(std::move(*pb));
    for (const auto& spec : channels) {
      auto channel = agent.pc->create_data_channel(spec.label, spec.init);
      if (!channel) return false;
      agent.watch(spec.label, std::move(*channel));
    }
    auto offer = pelm_webrtc::testing::run(agent.pc->create_offer());
    if (!offer) return false;
    if (!pelm_webrtc::testing::run(agent.pc->set_local_description(offer->type, offer->sdp))) {
      return false;
    }
    if (!apply_remote(*op.pc, pelm_webrtc::SdpType::Offer, offer->sdp)) return false;
    auto answer = pelm_webrtc::testing::run(create_answer(*op.pc));
    if (!answer) return false;
    if (!pelm_webrtc::testing::run(op.pc->set_local_description(answer->type, answer->sdp))) {
      return false;
    }
    std::string sdp = answer->sdp;
    if (answer_max_message_size) {
      sdp = std::regex_replace(sdp, std::regex("a=max-message-size:[0-9]+"),
                               "a=max-message-size:" + std::to_string(*answer_max_message_size));
    }
    if (!apply_remote(*agent.pc, pelm_webrtc::SdpType::Answer, sdp)) return false;
    return pump([&] {
      if (op.channels.size() < channels.size()) return false;
      for (const auto& spec : channels) {
        if (agent.channel_states[spec.label] != 1) return false;
      }
      return true;
    });
  }

  ~LoopbackPeers() {
    agent.channels.clear();
    op.channels.clear();
    agent.pc.reset();
    op.pc.reset();
    agent_factory_.reset();
    operator_factory_.reset();
    pelm_test_set_loopback_only(0);
  }

  bool pump(const std::function<bool()>& done, std::chrono::milliseconds limit = 30000ms) {
    return pelm_webrtc::testing::pump_until(
        {&agent, &op}, [this] { forward_candidates(); }, done, limit);
  }

  Peer agent;
  Peer op;

 private:
  static pelm_webrtc::Task<std::expected<pelm_webrtc::SessionDescription, std::string>>
  create_answer(pelm_webrtc::PeerConnection& pc) {
    auto slot = std::make_shared<pelm_webrtc::detail::OneShot<pelm_webrtc::SessionDescription>>();
    const pelm_sdp_callbacks table = pelm_webrtc::detail::offer_callbacks(slot);
    pelm_test_pc_create_answer(pc.raw(), &table);
    auto result = co_await slot->receive();
    if (!result) co_return std::unexpected(std::string("canceled"));
    co_return std::move(*result);
  }

  static bool apply_remote(pelm_webrtc::PeerConnection& pc, pelm_webrtc::SdpType type,
                           const std::string& sdp) {
    std::promise<std::expected<void, std::string>> done;
    pc.set_remote_description(type, sdp,
                              [&](std::expected<void, std::string> r) { done.set_value(r); });
    return done.get_future().get().has_value();
  }

  void forward_candidates() {
    for (Peer* from : {&agent, &op}) {
      Peer* to = from == &agent ? &op : &agent;
      for (const auto& c : from->candidates) {
        (void)to->pc->add_ice_candidate(c.candidate, c.sdp_mid, c.sdp_mline_index);
      }
      from->candidates.clear();
    }
  }

  std::optional<pelm_webrtc::Factory> agent_factory_;
  std::optional<pelm_webrtc::Factory> operator_factory_;
};

}  // namespace pelm_test::media
