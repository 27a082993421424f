// What a backend's session on a compositor's socket has whatever the
// compositor (wlroots', KWin): the client connection, its registry with
// the outputs (XdgOutputs) and the other globals as they are announced,
// bound by interface; opening with bounded waits; losing the connection
// with its reason; closing; and the process's one session of the backend.
// The backend binds what it needs, dispatches the connection in its own way
// (a thread of its own, or each call before it acts) and keeps its own
// objects, all under the one mutex declared here.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "linux-host/facilities/wayland/xdg_output.hpp"
#include "pelm-base/src/expected.hpp"
#include "pelm-base/src/invariant/mutex.hpp"

struct wl_display;
struct wl_registry;
struct wl_interface;

namespace linux_host::wayland {

// The longest a session's set-up waits on the compositor.
inline constexpr std::chrono::milliseconds kSetupTimeout{3000};
// How much longer the first listing of the globals is waited for when it
// did not come in that time.
inline constexpr std::chrono::milliseconds kSlowSetupTimeout{6000};

class ClientSession {
 public:
  using Logger = std::function<void(const std::string&)>;
  template <class Session>
  using Opened = std::expected<std::shared_ptr<Session>, std::string>;

  ClientSession(const ClientSession&) = delete;
  ClientSession& operator=(const ClientSession&) = delete;

  std::string lost_reason() const;
  const std::string& socket_path() const { return socket_path_; }

 protected:
  // `peer` names the compositor in the errors of the set-up ("KWin"),
  // `name` the session in the log ("kwin session"); `outputs_changed` is
  // called as XdgOutputs' `changed`.
  ClientSession(const char* peer, const char* name, Logger log,
                std::function<void()> outputs_changed = {});
  ~ClientSession();

  // A new session of `Session` on the socket of this process's environment
  // (own_endpoints), or on a given one, set up by its start(socket_path).
  template <class Session>
  static Opened<Session> open_own(typename Session::Logger log);
  template <class Session>
  static Opened<Session> open_at(const std::string& socket_path, typename Session::Logger log);

  // Connects to the socket and reads the globals the compositor announces.
  std::expected<void, std::string> connect(const std::string& socket_path) PELM_REQUIRES(mutex_);
  // The version of `interface` that the compositor announced; 0 when none.
  std::uint32_t announced(const wl_interface* interface) const PELM_REQUIRES(mutex_);
  // Binds the announced global of `interface`, at its version but at most
  // `newest` (given in `bound`); null when there is none.
  void* bind(const wl_interface* interface, std::uint32_t newest, std::uint32_t* bound = nullptr)
      PELM_REQUIRES(mutex_);
  // A round trip within kSetupTimeout; false on a time-out or a broken
  // connection.
  bool roundtrip() PELM_REQUIRES(mutex_);
  // Whether the compositor reported a protocol error.
  bool refused() const PELM_REQUIRES(mutex_);
  // A failure of the set-up, said of the compositor: "<peer> <what>".
  std::unexpected<std::string> failure(std::string_view what) const;
  // The beginning of the log's line once the session is set up: its name
  // and its outputs.
  std::string started() const PELM_REQUIRES(mutex_);
  // Marks the session lost for `why` (with the connection's error, when it
  // has one) and logs it; false when it was lost already.
  bool lose(const std::string& why) PELM_REQUIRES(mutex_);
  // Destroys the outputs and the registry and closes the connection, once
  // the backend destroyed what it bound; the session then is lost ("closed"
  // unless it was before). False when it was closed already.
  bool disconnect() PELM_REQUIRES(mutex_);

  const Logger log_;
  mutable pelm_base::Mutex mutex_;  // the connection and what hangs on it
  wl_display* display_ PELM_GUARDED_BY(mutex_) = nullptr;
  wl_registry* registry_ PELM_GUARDED_BY(mutex_) = nullptr;
  XdgOutputs outputs_ PELM_GUARDED_BY(mutex_);
  std::string lost_reason_ PELM_GUARDED_BY(mutex_);
  std::atomic<bool> lost_{false};

 private:
  struct Global {
    std::uint32_t name = 0;
    std::string interface;
    std::uint32_t version = 0;
  };
  static void on_global(void* data, wl_registry*, std::uint32_t name, const char* interface,
                        std::uint32_t version);
  static void on_global_remove(void* data, wl_registry*, std::uint32_t name);
  const Global* global(const wl_interface* interface) const PELM_REQUIRES(mutex_);
  // The socket of this process's environment; the error when it has none.
  static std::expected<std::string, std::string> own_socket();

  const char* const peer_;
  const char* const name_;
  // Written while the session is set up, before anyone else has it.
  std::string socket_path_;
  std::vector<Global> globals_ PELM_GUARDED_BY(mutex_);
};

// The process's one session of a backend, shared by its layers: the one
// made before while the compositor keeps it, else a new one (at most one
// try a second while none can be had).
template <class Session>
class ProcessSession {
 public:
  // `open` gives a new session or the error why there is none.
  template <class Open>
  std::shared_ptr<Session> get(Open open) {
    pelm_base::MutexLock lock(mutex_);
    if (session_ && !session_->lost()) return session_;
    session_.reset();
    const auto now = std::chrono::steady_clock::now();
    if (tried_ != std::chrono::steady_clock::time_point{} &&
        now - tried_ < std::chrono::seconds(1)) {
      return nullptr;
    }
    tried_ = now;
    if (auto opened = open()) session_ = std::move(*opened);
    return session_;
  }

 private:
  pelm_base::Mutex mutex_;
  std::shared_ptr<Session> session_ PELM_GUARDED_BY(mutex_);
  std::chrono::steady_clock::time_point tried_ PELM_GUARDED_BY(mutex_){};
};

template <class Session>
ClientSession::Opened<Session> ClientSession::open_own(typename Session::Logger log) {
  auto socket = own_socket();
  if (!socket) return std::unexpected(std::move(socket.error()));
  return open_at<Session>(*socket, std::move(log));
}

template <class Session>
ClientSession::Opened<Session> ClientSession::open_at(const std::string& socket_path,
                                                      typename Session::Logger log) {
  std::shared_ptr<Session> s(new Session(std::move(log)));
  if (auto started = s->start(socket_path); !started) return std::unexpected(started.error());
  return s;
}

}  // namespace linux_host::wayland
