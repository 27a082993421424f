// The platform's event posting into a GNOME Wayland desktop, through the
// live mutter session (mutter_session.hpp): absolute motion in the global
// logical space, which the session turns into the stream pixels of the
// recorded monitor under the point, the rest as CompositorPoster says.
// Nothing waits on mutter: each event is sent and the call returns; without
// a live session every call fails. Both of the habits that CompositorPoster
// knows are mutter's.
//
// Text is typed through the keys of the layout that mutter's seat has (read
// over the session's Wayland socket). mutter makes the session's keyboard
// with its first key, and its seat has none before (headless, no keyboard
// at all): before the first key of a session a modifier is tapped, and the
// keys wait until the seat has announced the keyboard to the applications.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "linux-host/facilities/wayland/compositor_poster.hpp"
#include "linux-host/facilities/wayland/mutter_session.hpp"

namespace linux_host::wayland {

class MutterPoster final : public SessionPoster<MutterSession, &MutterSession::live> {
 public:
  static constexpr std::chrono::milliseconds kPressGap{30};

  MutterPoster();
  bool hold() override;

 protected:
  const KeyboardLayout* layout() override;
  void prepare_keyboard() override;

 private:
  // The seat's keymap, read once per session (with its keyboard made and
  // announced first); empty without one.
  std::string seat_keymap_now();

  std::mutex hold_mutex_;
  std::shared_ptr<MutterSession> held_;  // the event calls' own
  const void* keymap_of_ = nullptr;      // the session the keymap was read for
  std::string keymap_;
};

}  // namespace linux_host::wayland
