// Window managers for tests on a private X server (xvfb.hpp):
// - Openbox: Debian's openbox, a small window manager that follows the
//   EWMH conventions, with a home of its own so that no configuration of the
//   developer's reaches it. Dropping it ends it and removes that home.
// - DeafWindowManager: one that names itself as EWMH asks and lists the
//   hints it would honour, takes the screen's redirection (and clears the
//   client lists an earlier manager left), and then answers
//   nothing: every request of a client (map, configure, the client
//   messages) is left unanswered, as a window manager that ignores them
//   would. Dropping it closes its connection and its properties go.
#pragma once

#include <X11/Xlib.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "pelm-base/src/process/process.hpp"

namespace linux_host::display::testing {

class Openbox {
 public:
  // Starts openbox on `display` and waits up to 30 s for it to manage the
  // screen. Nothing (with the reason and its log in `why`) when it is
  // missing or does not come up.
  static std::optional<Openbox> start(const std::string& display, std::string* why = nullptr);

  Openbox(Openbox&& other) noexcept
      : child_(std::move(other.child_)), home_(std::exchange(other.home_, std::string())) {}
  Openbox& operator=(Openbox&&) = delete;
  Openbox(const Openbox&) = delete;
  ~Openbox();

 private:
  Openbox(pelm_base::process::Child child, std::string home)
      : child_(std::move(child)), home_(std::move(home)) {}
  pelm_base::process::Child child_;
  std::string home_;
};

class DeafWindowManager {
 public:
  // Nothing (with the reason in `why`) when the display does not open.
  static std::optional<DeafWindowManager> start(const std::string& display,
                                                std::string* why = nullptr);

  DeafWindowManager(DeafWindowManager&& other) noexcept;
  DeafWindowManager& operator=(DeafWindowManager&&) = delete;
  DeafWindowManager(const DeafWindowManager&) = delete;
  ~DeafWindowManager();

 private:
  explicit DeafWindowManager(Display* dpy) : dpy_(dpy) {}
  Display* dpy_ = nullptr;
};

}  // namespace linux_host::display::testing
