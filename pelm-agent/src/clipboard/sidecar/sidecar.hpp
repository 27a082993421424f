// The pair of clipboard sessions for the agent role "clipboard", which has
// no data channels of its own. Nothing in this system creates one; the agent
// only routes deferred results to it and stops it.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <string_view>

#include "pelm-agent/src/clipboard/channels/channels.hpp"

namespace pelm_agent::clipboard::sidecar {

class Sidecar {
 public:
  Sidecar(std::unique_ptr<pelm_core::clipboard::session::ClipboardSession> clipboard,
          std::unique_ptr<fileclip_session::FileclipSession> file, std::string connection_id,
          std::string attempt_id);
  ~Sidecar();

  // Whether results of this attempt belong here.
  bool serves(std::string_view connection_id, std::string_view attempt_id) const;
  void handle_deferred(channels::ClipboardEvent event);
  void stop();

  // The states of the two bridged channels (0..3).
  std::int32_t clipboard_state() const { return clipboard_state_.load(); }
  std::int32_t file_state() const { return file_state_.load(); }

 private:
  std::unique_ptr<pelm_core::clipboard::session::ClipboardSession> clipboard_;
  std::unique_ptr<fileclip_session::FileclipSession> file_;
  std::atomic<std::int32_t> clipboard_state_{0};
  std::atomic<std::int32_t> file_state_{0};
  std::string connection_id_;
  std::string attempt_id_;
  std::atomic<bool> stopped_{false};
};

}  // namespace pelm_agent::clipboard::sidecar
