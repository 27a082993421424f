// The identity of one session agent in the agent registry.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

namespace pelm_service::state {

struct AgentKey {
  std::string os_session_generation;
  std::string role;  // "rc", "clipboard", "launcher", "permissions" or "registration"

  friend bool operator==(const AgentKey&, const AgentKey&) = default;
};

struct AgentKeyHash {
  std::size_t operator()(const AgentKey& key) const noexcept {
    const std::size_t a = std::hash<std::string>{}(key.os_session_generation);
    const std::size_t b = std::hash<std::string>{}(key.role);
    return a ^ (b + 0x9e3779b97f4a7c15ULL + (a << 6) + (a >> 2));
  }
};

}  // namespace pelm_service::state

template <>
struct std::hash<pelm_service::state::AgentKey> : pelm_service::state::AgentKeyHash {};
