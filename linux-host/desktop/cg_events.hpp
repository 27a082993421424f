// The platform's Quartz event calls over the session's display server:
// creating mouse, scroll and keyboard events, reading and setting their
// flags and fields, attaching typed text, and posting them into the
// session's event stream. The events go to the session's EventTarget (below),
// which the session's chooser picks (linux-host/session/chooser.hpp): in a
// Wayland desktop whose compositor offers a backend that backend's input,
// else the XTest extension of the X server of DISPLAY. A create call fails
// (returns null) when the target cannot be reached, as the platform's does
// without a window server.
//
// Builds with test hooks can record instead: reset() (or PELM_CG_EVENT_LOG
// naming a file, read at the first call) makes a posted event go to an
// in-memory log (and, when a mirror file is set, one JSON line per event to
// that file, so a test can read what a child process posted), and a
// creation filter lets tests make any create call fail.
//
// Event type numbers, field numbers and tap numbers are the platform's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace linux_host::input_events {

enum class EventType : std::uint32_t {
  Null = 0,
  LeftMouseDown = 1,
  LeftMouseUp = 2,
  RightMouseDown = 3,
  RightMouseUp = 4,
  MouseMoved = 5,
  LeftMouseDragged = 6,
  RightMouseDragged = 7,
  KeyDown = 10,
  KeyUp = 11,
  ScrollWheel = 22,
  OtherMouseDown = 25,
  OtherMouseUp = 26,
  OtherMouseDragged = 27,
};

enum class ScrollUnit : std::uint32_t { Pixel = 0, Line = 1 };

// Where an event enters the stream; the HID tap is where hardware events do.
enum class Tap : std::uint32_t { Hid = 0, Session = 1, AnnotatedSession = 2 };

// The integer field that carries a mouse event's click state.
inline constexpr std::uint32_t kFieldMouseClickState = 1;

struct Point {
  double x = 0.0;
  double y = 0.0;
  bool operator==(const Point&) const = default;
};

// One event. Fields that do not apply to the event's kind stay 0 or empty.
struct Event {
  EventType type = EventType::Null;
  // The event source it was made with; always null for our callers.
  bool has_source = false;
  Point location;
  std::uint32_t mouse_button = 0;
  std::uint64_t flags = 0;
  std::uint16_t key_code = 0;
  std::int64_t click_state = 0;
  std::u16string unicode;
  ScrollUnit scroll_unit = ScrollUnit::Pixel;
  std::uint32_t wheel_count = 0;
  std::int32_t wheel1 = 0;
  std::int32_t wheel2 = 0;
  bool operator==(const Event&) const = default;
};

using EventRef = Event*;
// The opaque event source; our callers always pass null.
using EventSourceRef = const void*;

// The creation calls. Null when the creation filter refuses the call.
EventRef create_mouse_event(EventSourceRef source, EventType type, Point location,
                            std::uint32_t button);
EventRef create_keyboard_event(EventSourceRef source, std::uint16_t virtual_key, bool key_down);
EventRef create_scroll_wheel_event(EventSourceRef source, ScrollUnit units,
                                   std::uint32_t wheel_count, std::int32_t wheel1,
                                   std::int32_t wheel2);

std::uint64_t get_flags(EventRef event);
void set_flags(EventRef event, std::uint64_t flags);
void set_integer_field(EventRef event, std::uint32_t field, std::int64_t value);
std::int64_t get_integer_field(EventRef event, std::uint32_t field);
// Replaces the event's typed text with `length` UTF-16 units.
void keyboard_set_unicode_string(EventRef event, std::size_t length, const char16_t* units);

// Where the pointer stands: the server's pointer (when recording, the
// location of the last posted mouse event: moves, presses, releases and
// drags all move it; (0, 0) at first).
Point current_pointer_location();

// Posts a copy of the event; the caller still owns and releases it.
void post(Tap tap, EventRef event);

// The first character of the text that the session's keyboard cannot type:
// in a Wayland desktop text is typed through the keys of the session's
// layout, and a posted event whose text has a character on no key types
// none of it. Nothing when all can be typed (the X server types any
// character: a spare keycode is borrowed for one that is on no key; the
// recorder takes any text).
std::optional<char32_t> untypable_character(const std::u16string& units);

// The Unicode scalars of typed text (an unpaired surrogate is dropped).
std::u32string scalars_of(const std::u16string& units);
// A scroll event's wheel value in wheel clicks: lines as they are, pixels a
// click per 40 (at least one).
std::int64_t wheel_clicks(const Event& event, std::int64_t value);
// Frees an event made by a create call; null is ignored.
void release(EventRef event);

// Where the calls above post: the input of the session's display server.
class EventTarget {
 public:
  virtual ~EventTarget() = default;
  // Whether an event can be made now: the server, or a session of the
  // backend, can be reached.
  virtual bool ready() = 0;
  // Where the pointer stands; nothing when that is not known.
  virtual std::optional<Point> pointer_location() = 0;
  virtual void post(const Event& event) = 0;
  // The first character of `text` that the session's keyboard cannot type;
  // nothing when all can be typed.
  virtual std::optional<char32_t> untypable(std::u32string_view text) = 0;
};

// The target of this process's desktop, as the session's chooser picks it
// (linux-host/session/).
std::shared_ptr<EventTarget> system_target();

// The three create calls.
enum class CreateCall { Mouse, Keyboard, ScrollWheel };

#ifdef PELM_TEST_HOOKS
// ---- The recorder ----

struct PostedEvent {
  Tap tap = Tap::Hid;
  Event event;
  bool operator==(const PostedEvent&) const = default;
};

// Decides whether a create call succeeds; it sees the event it would make.
using CreateFilter = std::function<bool(CreateCall call, const Event& proposed)>;

std::vector<PostedEvent> posted();
std::vector<PostedEvent> take_posted();
// Events created and not yet released.
std::size_t live_events();
// nullptr lets every creation succeed.
void set_create_filter(CreateFilter filter);
// A file that receives one JSON line per posted event (appended, created
// private); nothing stops the mirror. Builds with test hooks also take the
// path from PELM_CG_EVENT_LOG at the first post.
void set_mirror_file(std::optional<std::string> path);
// Records from now on: empties the log, drops the filter and the mirror,
// puts the pointer at (0, 0).
void reset();
// Posts into the X server of DISPLAY again, as the product does (a mirror
// file stays unset).
void use_x_server();

// The JSON line written to the mirror for one posted event (no line break):
// {"tap":0,"type":5,"x":1,"y":2,"button":0,"flags":0,"key_code":0,
//  "click_state":0,"unicode":[97],"scroll_unit":0,"wheel_count":0,"wheel1":0,"wheel2":0}
std::string mirror_line(const PostedEvent& posted);
#endif

}  // namespace linux_host::input_events
