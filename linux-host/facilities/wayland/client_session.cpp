#include "linux-host/facilities/wayland/client_session.hpp"

#include <wayland-client.h>

#include <algorithm>
#include <cstring>

#include "linux-host/facilities/wayland/backend_probe.hpp"
#include "linux-host/facilities/wayland/wayland_socket.hpp"

namespace linux_host::wayland {

ClientSession::ClientSession(const char* peer, const char* name, Logger log,
                             std::function<void()> outputs_changed)
    : log_(log ? std::move(log) : Logger([](const std::string&) {})),
      outputs_(std::move(outputs_changed)),
      peer_(peer),
      name_(name) {}

ClientSession::~ClientSession() = default;

std::expected<std::string, std::string> ClientSession::own_socket() {
  std::string socket = own_endpoints().wayland_socket;
  if (socket.empty()) {
    return std::unexpected(std::string("no Wayland socket (WAYLAND_DISPLAY, XDG_RUNTIME_DIR)"));
  }
  return socket;
}

void ClientSession::on_global(void* data, wl_registry* registry, std::uint32_t name,
                              const char* interface, std::uint32_t version) {
  auto* s = static_cast<ClientSession*>(data);
  s->mutex_.assert_held();  // the compositor's events are dispatched under it
  if (interface == nullptr) return;
  // Outputs come and go while the session lives; the rest is bound once.
  if (s->outputs_.add_global(registry, name, interface, version)) return;
  s->globals_.push_back(Global{name, interface, version});
}

void ClientSession::on_global_remove(void* data, wl_registry*, std::uint32_t name) {
  auto* s = static_cast<ClientSession*>(data);
  s->mutex_.assert_held();
  s->outputs_.remove_global(name);
  std::erase_if(s->globals_, [&](const Global& g) { return g.name == name; });
}

std::expected<void, std::string> ClientSession::connect(const std::string& socket_path) {
  socket_path_ = socket_path;
  DisplayPtr display = connect_display(socket_path);
  if (!display)
    return std::unexpected(std::string("cannot connect to ") + peer_ + " at " + socket_path);
  display_ = display.release();
  registry_ = wl_display_get_registry(display_);
  static const wl_registry_listener listener = {&ClientSession::on_global,
                                                &ClientSession::on_global_remove};
  wl_registry_add_listener(registry_, &listener, this);
  // A compositor that looks at a new client before it lists its globals
  // (KWin reads the client's executable and its desktop entries) can take
  // longer than that on a loaded machine: slow is not absent, so it is
  // waited for once more, longer.
  if (!roundtrip()) {
    log_(std::string(peer_) + " did not announce its globals in " +
         std::to_string(kSetupTimeout.count()) + " ms; waiting longer");
    if (!wayland::roundtrip(display_, kSlowSetupTimeout)) {
      return failure("did not announce its globals in time");
    }
  }
  return {};
}

const ClientSession::Global* ClientSession::global(const wl_interface* interface) const {
  for (const Global& g : globals_) {
    if (g.interface == interface->name) return &g;
  }
  return nullptr;
}

std::uint32_t ClientSession::announced(const wl_interface* interface) const {
  const Global* g = global(interface);
  return g != nullptr ? g->version : 0;
}

void* ClientSession::bind(const wl_interface* interface, std::uint32_t newest,
                          std::uint32_t* bound) {
  const Global* g = global(interface);
  if (g == nullptr) return nullptr;
  const std::uint32_t v = std::min(g->version, newest);
  if (bound != nullptr) *bound = v;
  return wl_registry_bind(registry_, g->name, interface, v);
}

bool ClientSession::roundtrip() { return wayland::roundtrip(display_, kSetupTimeout); }

bool ClientSession::refused() const { return wl_display_get_error(display_) != 0; }

std::unexpected<std::string> ClientSession::failure(std::string_view what) const {
  std::string text = peer_;
  text += ' ';
  text += what;
  return std::unexpected(std::move(text));
}

std::string ClientSession::started() const {
  return std::string(name_) + " started: " + std::to_string(outputs_.outputs().size()) +
         " output(s)" + (outputs_.has_manager() ? "" : " (no xdg-output: places from wl_output)");
}

bool ClientSession::lose(const std::string& why) {
  if (lost_.exchange(true)) return false;
  std::string reason = why;
  if (display_ != nullptr) {
    if (const int err = wl_display_get_error(display_); err != 0) {
      reason += std::string(": ") + std::strerror(err);
    }
  }
  lost_reason_ = reason;
  log_(std::string(name_) + " lost: " + reason);
  return true;
}

std::string ClientSession::lost_reason() const {
  pelm_base::MutexLock lock(mutex_);
  return lost_reason_;
}

bool ClientSession::disconnect() {
  if (display_ == nullptr) return false;
  outputs_.destroy();
  if (registry_ != nullptr) wl_registry_destroy(registry_);
  registry_ = nullptr;
  if (!lost_) wl_display_flush(display_);
  wl_display_disconnect(display_);
  display_ = nullptr;
  if (!lost_.exchange(true)) lost_reason_ = "closed";
  return true;
}

}  // namespace linux_host::wayland
