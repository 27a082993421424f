// One encoded frame waiting in the bounded outbound queue of a local peer,
// and the errors of the agent registry's operations.
//
// Frames can carry attach tickets and relay credentials, so a frame's whole
// buffer (spare capacity included) is overwritten with zeros whenever the
// frame goes away: after it was written, or dropped unsent with its queue.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace pelm_service::state {

class AgentOutboundFrame {
 public:
  AgentOutboundFrame() = default;
  // Takes over the encoded text (without the length prefix). What is left in
  // the moved-from text, such as a short string's inline buffer, is wiped.
  explicit AgentOutboundFrame(std::string&& encoded);
  AgentOutboundFrame(AgentOutboundFrame&& other) noexcept;
  AgentOutboundFrame& operator=(AgentOutboundFrame&& other) noexcept;
  AgentOutboundFrame(const AgentOutboundFrame&) = delete;
  AgentOutboundFrame& operator=(const AgentOutboundFrame&) = delete;
  ~AgentOutboundFrame();

  std::span<const std::uint8_t> bytes() const;
  std::size_t size() const { return buffer_.size(); }
  bool empty() const { return buffer_.empty(); }

 private:
  void wipe() noexcept;

  std::string buffer_;
};

class RegistryError {
 public:
  enum class Code : std::uint8_t { missing_agent, reservation_conflict };

  constexpr RegistryError(Code code) : code_(code) {}  // NOLINT(google-explicit-constructor)
  constexpr Code code() const { return code_; }
  // "unknown or expired agent instance" /
  // "agent identity conflicts with the pending reservation".
  std::string to_string() const;

  friend bool operator==(const RegistryError&, const RegistryError&) = default;

 private:
  Code code_;
};

}  // namespace pelm_service::state
