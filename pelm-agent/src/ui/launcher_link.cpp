#include "pelm-agent/src/ui/launcher_link.hpp"

#include <unistd.h>

namespace pelm_agent {

InProcessLink::InProcessLink(InProcessLink&& other) noexcept
    : agent_instance_id(std::move(other.agent_instance_id)),
      os_session_id(std::move(other.os_session_id)),
      os_session_generation(std::move(other.os_session_generation)),
      stream_fd(other.take_fd()),
      bootstrap_timeout_ms(other.bootstrap_timeout_ms) {}

InProcessLink& InProcessLink::operator=(InProcessLink&& other) noexcept {
  if (this != &other) {
    if (stream_fd >= 0) ::close(stream_fd);
    agent_instance_id = std::move(other.agent_instance_id);
    os_session_id = std::move(other.os_session_id);
    os_session_generation = std::move(other.os_session_generation);
    stream_fd = other.take_fd();
    bootstrap_timeout_ms = other.bootstrap_timeout_ms;
  }
  return *this;
}

InProcessLink::~InProcessLink() {
  if (stream_fd >= 0) ::close(stream_fd);
}

std::pair<LauncherLinkSender, LauncherLinkReceiver> launcher_channel() {
  auto [tx, rx] = pelm_base::async::unbounded_channel<InProcessLink>();
  return {LauncherLinkSender(std::move(tx)), std::move(rx)};
}

}  // namespace pelm_agent
