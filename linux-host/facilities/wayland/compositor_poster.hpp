// The platform's event posting (desktop/event_poster.hpp) into a Wayland
// desktop through its compositor's backend: absolute motion, buttons as
// evdev codes, scrolls as discrete wheel steps (one per 40 pixels, at least
// one, at most ten), keys as evdev key codes (evdev_keys.hpp), and text
// typed through the keys of the session's keyboard layout
// (keyboard_layout.hpp): a character that is on no key is reported, and
// nothing of that text is typed. The backends (MutterPoster,
// WlrootsPoster, KWin's) give the session of each call and its primitive
// events; a backend whose session gives them under the same names is a
// SessionPoster, which holds the session of the call and passes them on.
//
// A key press whose flags (the platform's event flags) name a modifier
// that none of our events holds has that modifier pressed just before it
// and released just after, as the platform's event would carry it; one the
// operator holds with a key of its own is left as it is.
//
// Two habits of compositors are worked around where a backend asks for it:
// - a press sent right behind the motion that brought the pointer onto a
//   new surface is lost: a press goes at least press_gap after the last
//   motion;
// - the first key after a surface gets the keyboard focus is lost: before
//   the first key of a session, and before the first key after a click
//   (which may move the focus), a modifier that is not held is tapped.
//
// Beyond the platform's posting, the event calls (desktop/cg_events.hpp)
// use wheel steps on both axes, typed text, the pointer's place (the
// compositor does not tell it: where our events put it) and which keys our
// events hold.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "linux-host/desktop/event_poster.hpp"

namespace linux_host::wayland {

class KeyboardLayout;

// How a backend's seat keyboard is waited for: each reading of the keymap
// takes at most `timeout`. A seat with no keyboard yet gets one with the
// backend's first key: then a modifier is tapped, the keymap looked for
// every `look` until `appears` passed and, once it came so, the
// applications get `settle` to take that keyboard (keys sent before one
// took it never reach it).
struct KeyboardAppears {
  std::chrono::milliseconds timeout, appears, look, settle;
};

class CompositorPoster : public input::EventPoster {
 public:
  // After the modifier tap, before the key it makes way for.
  static constexpr std::chrono::milliseconds kFocusGap{20};

  bool post_mouse(int type, double x, double y, int button, std::int64_t click_count) override;
  bool post_scroll_pixels(std::int32_t amount) override;
  bool post_key(std::uint16_t key_code, bool down, std::uint64_t flags) override;
  std::int32_t post_legacy_mouse(double x, double y, bool left, bool right, bool middle) override;
  std::int32_t post_legacy_key(std::uint16_t key_code, bool down) override;
  std::int32_t post_legacy_scroll(std::int32_t lines) override;

  // Makes sure the process has a session of the backend for the event
  // calls, which no capture run may hold; false when none can be had.
  virtual bool hold() = 0;
  // Wheel steps on each axis; positive scrolls up and to the left.
  bool post_wheel_steps(std::int32_t vertical, std::int32_t horizontal);
  // The first character the session's layout has no key for.
  std::optional<char32_t> untypable(std::u32string_view text);
  // False, with nothing typed, when the layout cannot type all of it.
  bool type_text(std::u32string_view text);
  // Where our last motion put the pointer; nothing before the first.
  std::optional<std::pair<double, double>> pointer_location();
  // Whether our events hold this key of the key table down.
  bool key_held(std::uint16_t key_code);
  // Presses the modifiers that `flags` name and our events do not hold:
  // the keys pressed, which release_modifiers lets go, the last first.
  std::vector<std::uint32_t> press_flag_modifiers(std::uint64_t flags);
  void release_modifiers(const std::vector<std::uint32_t>& pressed);

 protected:
  struct Habits {
    std::chrono::milliseconds press_gap{0};
    bool settle_focus = false;
  };
  explicit CompositorPoster(Habits habits);
  ~CompositorPoster() override;

  // Takes the backend's session for the call that follows (under the
  // poster's lock) and gives its identity; null when there is none. The
  // primitives act on it until release().
  virtual const void* acquire() = 0;
  virtual void release() = 0;
  virtual bool motion(double x, double y) = 0;
  virtual bool button(std::int32_t evdev_button, bool down) = 0;
  // Axis 0 vertical, 1 horizontal; positive steps go down (or right).
  virtual bool wheel(std::uint32_t axis, std::int32_t steps) = 0;
  virtual bool key(std::uint32_t evdev_key, bool down) = 0;
  // The session's keyboard layout; null when it is not known.
  virtual const KeyboardLayout* layout() = 0;
  // Before the first key of a session: makes sure that the keys that follow
  // reach the applications (a backend whose keyboard appears only with its
  // first key waits for it here).
  virtual void prepare_keyboard() {}

  // For a backend that reads the layout from the seat's keymap, again for
  // each session (the person may have changed the layout in between): the
  // layout read for `session`, null when none was; the layout of `keymap`,
  // now that of `session` (null when there is none).
  const KeyboardLayout* known_layout(const void* session) const;
  const KeyboardLayout* read_layout(const void* session, const std::string& keymap);
  // The keymap of the first seat of the compositor at `socket` (see
  // KeyboardAppears); empty when there is none.
  std::string seat_keymap_made(const std::string& socket, const KeyboardAppears& wait);

 private:
  class Call;
  void follow(const void* session);
  bool move(double x, double y);
  bool press(int platform_button, bool down);
  bool key_down_up(std::uint32_t evdev, bool down);
  std::vector<std::uint32_t> press_flags_locked(std::uint64_t flags);
  void release_locked(const std::vector<std::uint32_t>& pressed);
  void settle_focus(std::uint32_t next_key);

  Habits habits_;
  std::mutex mutex_;
  const void* session_seen_ = nullptr;  // the session the state below is of
  bool moved_ = false;
  double last_x_ = 0, last_y_ = 0;
  std::chrono::steady_clock::time_point last_motion_{};
  bool keyboard_prepared_ = false;
  bool key_focus_settled_ = false;
  std::set<std::uint32_t> keys_down_;
  bool legacy_buttons_[3] = {false, false, false};
  const void* layout_of_ = nullptr;  // the session the layout was read for
  std::unique_ptr<KeyboardLayout> layout_;
};

// A backend's poster whose session gives the primitive events as
// pointer_motion (in the global logical space), pointer_button,
// pointer_axis_discrete and keyboard_key: `current` is the process's
// session of the backend (null without one), taken for each call.
template <class Session, std::shared_ptr<Session> (*current)()>
class SessionPoster : public CompositorPoster {
 public:
  bool available() override { return current() != nullptr; }
  bool hold() override { return current() != nullptr; }

 protected:
  using CompositorPoster::CompositorPoster;
  const void* acquire() override {
    call_ = current();
    return call_.get();
  }
  void release() override { call_.reset(); }
  bool motion(double x, double y) override { return call_->pointer_motion(x, y); }
  bool button(std::int32_t evdev_button, bool down) override {
    return call_->pointer_button(evdev_button, down);
  }
  bool wheel(std::uint32_t axis, std::int32_t steps) override {
    return call_->pointer_axis_discrete(axis, steps);
  }
  bool key(std::uint32_t evdev_key, bool down) override {
    return call_->keyboard_key(evdev_key, down);
  }

  std::shared_ptr<Session> call_;  // the session of the call being made
};

}  // namespace linux_host::wayland
