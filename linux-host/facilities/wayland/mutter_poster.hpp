// The platform's event posting (desktop/event_poster.hpp) into a GNOME
// Wayland desktop, through the live mutter session (mutter_session.hpp):
// absolute motion in the coordinates of the recorded monitor under the
// point, buttons as evdev codes, scrolls as discrete wheel steps (one per 40
// pixels, at least one, at most ten), keys as evdev key codes
// (evdev_keys.hpp). Nothing waits on mutter: each event is sent and the
// call returns; without a live session every call fails.
//
// Two of mutter's habits are worked around:
// - a press sent right behind the motion that brought the pointer onto a
//   new surface is lost: a press goes at least kPressGap after the last
//   motion, with a motion to its own point first;
// - the first key after a surface gets the keyboard focus is lost: before
//   the first key of a session, and before the first key after a click
//   (which may move the focus), a modifier that is not held is tapped.
#pragma once

#include <chrono>
#include <mutex>
#include <set>

#include "linux-host/desktop/event_poster.hpp"

namespace linux_host::wayland {

class MutterSession;

class MutterPoster final : public input::EventPoster {
 public:
  static constexpr std::chrono::milliseconds kPressGap{30};
  // After the modifier tap, before the key it makes way for.
  static constexpr std::chrono::milliseconds kFocusGap{20};

  bool post_mouse(int type, double x, double y, int button, std::int64_t click_count) override;
  bool post_scroll_pixels(std::int32_t amount) override;
  bool post_key(std::uint16_t key_code, bool down, std::uint64_t flags) override;
  std::int32_t post_legacy_mouse(double x, double y, bool left, bool right, bool middle) override;
  std::int32_t post_legacy_key(std::uint16_t key_code, bool down) override;
  std::int32_t post_legacy_scroll(std::int32_t lines) override;
  bool available() override;

 private:
  void follow(const MutterSession& session);
  bool move(MutterSession& session, double x, double y);
  bool button(MutterSession& session, int platform_button, bool down);
  bool scroll(MutterSession& session, std::int32_t amount, int per_step);

  std::mutex mutex_;
  const void* session_seen_ = nullptr;  // the session the state below is of
  bool moved_ = false;
  double last_x_ = 0, last_y_ = 0;
  std::chrono::steady_clock::time_point last_motion_{};
  bool key_focus_settled_ = false;
  std::set<std::uint32_t> keys_down_;
  bool legacy_buttons_[3] = {false, false, false};
};

}  // namespace linux_host::wayland
