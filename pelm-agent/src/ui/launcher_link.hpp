// The in-process link between a user-mode service and the launcher window
// of the same process: the service side offers one connected stream per
// link, the launcher serves each over the same hello and bootstrap as a
// socket link.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "pelm-base/src/async/channel.hpp"

namespace pelm_agent {

// One link offer. The launcher's end of the stream travels as a descriptor
// so that the launcher's own run time adopts it; it is closed with the item
// when nobody took it.
struct InProcessLink {
  std::string agent_instance_id;
  std::string os_session_id;
  std::string os_session_generation;
  int stream_fd = -1;
  std::uint64_t bootstrap_timeout_ms = 0;

  InProcessLink() = default;
  InProcessLink(std::string instance, std::string session, std::string generation, int fd,
                std::uint64_t timeout_ms)
      : agent_instance_id(std::move(instance)),
        os_session_id(std::move(session)),
        os_session_generation(std::move(generation)),
        stream_fd(fd),
        bootstrap_timeout_ms(timeout_ms) {}
  InProcessLink(InProcessLink&& other) noexcept;
  InProcessLink& operator=(InProcessLink&& other) noexcept;
  InProcessLink(const InProcessLink&) = delete;
  InProcessLink& operator=(const InProcessLink&) = delete;
  ~InProcessLink();

  // The descriptor, now owned by the caller.
  int take_fd() { return std::exchange(stream_fd, -1); }
};

class LauncherLinkSender {
 public:
  explicit LauncherLinkSender(pelm_base::async::UnboundedSender<InProcessLink> tx)
      : tx_(std::move(tx)) {}
  // False (the item dropped) once the launcher's end is gone.
  bool send(InProcessLink item) { return tx_.send(std::move(item)).has_value(); }

 private:
  pelm_base::async::UnboundedSender<InProcessLink> tx_;
};

using LauncherLinkReceiver = pelm_base::async::Receiver<InProcessLink>;

std::pair<LauncherLinkSender, LauncherLinkReceiver> launcher_channel();

}  // namespace pelm_agent
