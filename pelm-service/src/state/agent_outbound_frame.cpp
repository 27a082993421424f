#include "pelm-service/src/state/agent_outbound_frame.hpp"

#include <utility>

#include "pelm-base/src/secret/secret.hpp"

namespace pelm_service::state {

AgentOutboundFrame::AgentOutboundFrame(std::string&& encoded) : buffer_(std::move(encoded)) {
  pelm_base::secret::wipe(encoded);
}

AgentOutboundFrame::AgentOutboundFrame(AgentOutboundFrame&& other) noexcept
    : buffer_(std::move(other.buffer_)) {
  other.wipe();
}

AgentOutboundFrame& AgentOutboundFrame::operator=(AgentOutboundFrame&& other) noexcept {
  if (this != &other) {
    wipe();
    buffer_ = std::move(other.buffer_);
    other.wipe();
  }
  return *this;
}

AgentOutboundFrame::~AgentOutboundFrame() { wipe(); }

void AgentOutboundFrame::wipe() noexcept { pelm_base::secret::wipe(buffer_); }

std::span<const std::uint8_t> AgentOutboundFrame::bytes() const {
  return {reinterpret_cast<const std::uint8_t*>(buffer_.data()), buffer_.size()};
}

std::string RegistryError::to_string() const {
  switch (code_) {
    case Code::missing_agent:
      return "unknown or expired agent instance";
    case Code::reservation_conflict:
      return "agent identity conflicts with the pending reservation";
  }
  return "unknown or expired agent instance";
}

}  // namespace pelm_service::state
