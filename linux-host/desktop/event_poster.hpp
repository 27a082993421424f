// Stand-in for the platform's event posting: mouse, scroll and key events of
// the user session, and the older posting calls used at the login window.
//
// Event types and mouse-button numbers are the platform's (below). Key codes
// are the platform's virtual key codes (kVK_ANSI_A = 0, kVK_Return = 36, ...).
//
// The session's chooser (linux-host/session/chooser.hpp) gives the poster of
// the desktop (system_poster); in the tests' build RecordingPoster
// (linux-host/test_doubles/recording_poster.hpp) stands in through the
// chooser's seam.
#pragma once

#include <cstdint>
#include <memory>

namespace linux_host::input {

inline constexpr int kLeftMouseDown = 1;
inline constexpr int kLeftMouseUp = 2;
inline constexpr int kRightMouseDown = 3;
inline constexpr int kRightMouseUp = 4;
inline constexpr int kMouseMoved = 5;
inline constexpr int kLeftMouseDragged = 6;
inline constexpr int kRightMouseDragged = 7;
inline constexpr int kOtherMouseDown = 25;
inline constexpr int kOtherMouseUp = 26;
inline constexpr int kOtherMouseDragged = 27;

// The platform's generic failure of the older posting calls.
inline constexpr std::int32_t kErrorFailure = 1000;

class EventPoster {
 public:
  virtual ~EventPoster() = default;
  // One mouse event at a point in global display coordinates; `button` is
  // the platform's number (0 left, 1 right, 2 middle); a click count of 0 is
  // not set on the event. False when the event cannot be made.
  virtual bool post_mouse(int type, double x, double y, int button, std::int64_t click_count) = 0;
  // One scroll of the first wheel by `amount` pixels (positive: up).
  virtual bool post_scroll_pixels(std::int32_t amount) = 0;
  // One key event; `flags` are the platform's modifier flags of the event.
  virtual bool post_key(std::uint16_t key_code, bool down, std::uint64_t flags) = 0;
  // The login window's calls; 0 or an error number.
  virtual std::int32_t post_legacy_mouse(double x, double y, bool left, bool right,
                                         bool middle) = 0;
  virtual std::int32_t post_legacy_key(std::uint16_t key_code, bool down) = 0;
  virtual std::int32_t post_legacy_scroll(std::int32_t lines) = 0;
  // Whether this poster can reach a session at all.
  virtual bool available() = 0;
};

// How many wheel steps a scroll of `amount` makes at `per_step` each: at
// least one, at most ten.
int wheel_steps(std::int32_t amount, int per_step);

// The poster of this process's desktop, as the session's chooser picks it
// (linux-host/session/).
std::shared_ptr<EventPoster> system_poster();

}  // namespace linux_host::input
