#include "pelm-agent/src/clipboard/sidecar/sidecar.hpp"

namespace pelm_agent::clipboard::sidecar {

Sidecar::Sidecar(std::unique_ptr<pelm_core::clipboard::session::ClipboardSession> clipboard,
                 std::unique_ptr<fileclip_session::FileclipSession> file, std::string connection_id,
                 std::string attempt_id)
    : clipboard_(std::move(clipboard)),
      file_(std::move(file)),
      connection_id_(std::move(connection_id)),
      attempt_id_(std::move(attempt_id)) {}

Sidecar::~Sidecar() { stop(); }

bool Sidecar::serves(std::string_view connection_id, std::string_view attempt_id) const {
  return connection_id == connection_id_ && attempt_id == attempt_id_;
}

void Sidecar::handle_deferred(channels::ClipboardEvent event) {
  if (stopped_.load()) return;
  if (auto* d = std::get_if<channels::ClipboardDeferred>(&event)) {
    if (clipboard_) clipboard_->handle_deferred(std::move(d->event));
  } else if (auto* f = std::get_if<channels::FileclipDeferred>(&event)) {
    if (file_) file_->handle_deferred(std::move(f->event));
  }
}

void Sidecar::stop() {
  if (stopped_.exchange(true)) return;
  clipboard_state_ = 3;
  file_state_ = 3;
  if (auto f = std::move(file_)) f->stop();
  if (auto c = std::move(clipboard_)) c->stop();
}

}  // namespace pelm_agent::clipboard::sidecar
