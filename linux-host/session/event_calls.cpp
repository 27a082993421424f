// The event calls over the target the chooser picks for this desktop
// (chooser.cpp), and their recorder in the tests' build. The calls are
// declared with the target's interface (desktop/cg_events.hpp); they stand
// here, above the facilities, as they post into the one the chooser picked.
#include "linux-host/desktop/cg_events.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <utility>
#include <vector>

namespace linux_host::input_events {
namespace {

std::atomic<std::size_t> g_live{0};

#ifdef PELM_TEST_HOOKS
struct Recorder {
  std::mutex mutex;
  // Whether events go to the log rather than the X server.
  bool recording = false;
  bool environment_checked = false;
  std::vector<PostedEvent> log;
  CreateFilter filter;
  Point pointer;
  std::optional<std::string> mirror;
};

Recorder& recorder() {
  static Recorder instance;
  return instance;
}

// PELM_CG_EVENT_LOG, read once, turns recording on with that mirror file;
// the caller holds the lock.
void check_environment(Recorder& r) {
  if (r.environment_checked) return;
  r.environment_checked = true;
  const char* env = std::getenv("PELM_CG_EVENT_LOG");
  if (env && *env) {
    r.recording = true;
    if (!r.mirror) r.mirror = env;
  }
}

bool recording() {
  std::lock_guard lock(recorder().mutex);
  check_environment(recorder());
  return recorder().recording;
}

bool moves_pointer(EventType type) {
  switch (type) {
    case EventType::LeftMouseDown:
    case EventType::LeftMouseUp:
    case EventType::RightMouseDown:
    case EventType::RightMouseUp:
    case EventType::MouseMoved:
    case EventType::LeftMouseDragged:
    case EventType::RightMouseDragged:
    case EventType::OtherMouseDown:
    case EventType::OtherMouseUp:
    case EventType::OtherMouseDragged:
      return true;
    default:
      return false;
  }
}

void append_line(const std::string& path, const std::string& line) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  // One write per line, so lines of several processes never interleave.
  const std::string text = line + "\n";
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
}
#endif

EventRef make(CreateCall call, Event proposed) {
#ifdef PELM_TEST_HOOKS
  if (recording()) {
    CreateFilter filter;
    {
      std::lock_guard lock(recorder().mutex);
      filter = recorder().filter;
    }
    // The filter runs unlocked so that it may itself look at the log.
    if (filter && !filter(call, proposed)) return nullptr;
    g_live.fetch_add(1, std::memory_order_relaxed);
    return new Event(std::move(proposed));
  }
#else
  (void)call;
#endif
  // Without a backend or server to post into there is no event to make.
  if (!system_target()->ready()) return nullptr;
  g_live.fetch_add(1, std::memory_order_relaxed);
  return new Event(std::move(proposed));
}

}  // namespace

EventRef create_mouse_event(EventSourceRef source, EventType type, Point location,
                            std::uint32_t button) {
  Event e;
  e.type = type;
  e.has_source = source != nullptr;
  e.location = location;
  e.mouse_button = button;
  return make(CreateCall::Mouse, std::move(e));
}

EventRef create_keyboard_event(EventSourceRef source, std::uint16_t virtual_key, bool key_down) {
  Event e;
  e.type = key_down ? EventType::KeyDown : EventType::KeyUp;
  e.has_source = source != nullptr;
  e.key_code = virtual_key;
  e.location = current_pointer_location();
  return make(CreateCall::Keyboard, std::move(e));
}

EventRef create_scroll_wheel_event(EventSourceRef source, ScrollUnit units,
                                   std::uint32_t wheel_count, std::int32_t wheel1,
                                   std::int32_t wheel2) {
  Event e;
  e.type = EventType::ScrollWheel;
  e.has_source = source != nullptr;
  e.scroll_unit = units;
  e.wheel_count = wheel_count;
  e.wheel1 = wheel1;
  e.wheel2 = wheel_count >= 2 ? wheel2 : 0;
  e.location = current_pointer_location();
  return make(CreateCall::ScrollWheel, std::move(e));
}

std::uint64_t get_flags(EventRef event) { return event ? event->flags : 0; }

void set_flags(EventRef event, std::uint64_t flags) {
  if (event) event->flags = flags;
}

void set_integer_field(EventRef event, std::uint32_t field, std::int64_t value) {
  if (event && field == kFieldMouseClickState) event->click_state = value;
}

std::int64_t get_integer_field(EventRef event, std::uint32_t field) {
  if (event && field == kFieldMouseClickState) return event->click_state;
  return 0;
}

void keyboard_set_unicode_string(EventRef event, std::size_t length, const char16_t* units) {
  if (!event) return;
  event->unicode.assign(units ? units : u"", units ? length : 0);
}

Point current_pointer_location() {
#ifdef PELM_TEST_HOOKS
  if (recording()) {
    std::lock_guard lock(recorder().mutex);
    return recorder().pointer;
  }
#endif
  return system_target()->pointer_location().value_or(Point{});
}

void post(Tap tap, EventRef event) {
  if (!event) return;
#ifdef PELM_TEST_HOOKS
  if (recording()) {
    PostedEvent p{tap, *event};
    std::lock_guard lock(recorder().mutex);
    Recorder& r = recorder();
    if (moves_pointer(event->type)) r.pointer = event->location;
    r.log.push_back(p);
    // The mirror is written under the lock so its lines keep the log's order.
    if (r.mirror) append_line(*r.mirror, mirror_line(p));
    return;
  }
#endif
  // Every tap is the session's input here: the backend and XTest have one.
  (void)tap;
  system_target()->post(*event);
}

std::optional<char32_t> untypable_character(const std::u16string& units) {
#ifdef PELM_TEST_HOOKS
  if (recording()) return std::nullopt;
#endif
  return system_target()->untypable(scalars_of(units));
}

void release(EventRef event) {
  if (!event) return;
  delete event;
  g_live.fetch_sub(1, std::memory_order_relaxed);
}

#ifdef PELM_TEST_HOOKS
std::vector<PostedEvent> posted() {
  std::lock_guard lock(recorder().mutex);
  return recorder().log;
}

std::vector<PostedEvent> take_posted() {
  std::lock_guard lock(recorder().mutex);
  return std::exchange(recorder().log, {});
}

std::size_t live_events() { return g_live.load(std::memory_order_relaxed); }

void set_create_filter(CreateFilter filter) {
  std::lock_guard lock(recorder().mutex);
  recorder().filter = std::move(filter);
}

void set_mirror_file(std::optional<std::string> path) {
  std::lock_guard lock(recorder().mutex);
  recorder().mirror = std::move(path);
  recorder().environment_checked = true;
}

void reset() {
  std::lock_guard lock(recorder().mutex);
  Recorder& r = recorder();
  r.recording = true;
  r.log.clear();
  r.filter = nullptr;
  r.pointer = Point{};
  r.mirror.reset();
  r.environment_checked = true;
}

void use_x_server() {
  std::lock_guard lock(recorder().mutex);
  Recorder& r = recorder();
  r.recording = false;
  r.log.clear();
  r.filter = nullptr;
  r.mirror.reset();
  r.environment_checked = true;
}

std::string mirror_line(const PostedEvent& p) {
  const Event& e = p.event;
  std::string unicode;
  for (char16_t u : e.unicode) {
    if (!unicode.empty()) unicode += ',';
    unicode += fmt::format("{}", static_cast<unsigned>(u));
  }
  return fmt::format(
      R"({{"tap":{},"type":{},"x":{},"y":{},"button":{},"flags":{},"key_code":{},)"
      R"("click_state":{},"unicode":[{}],"scroll_unit":{},"wheel_count":{},"wheel1":{},"wheel2":{}}})",
      static_cast<unsigned>(p.tap), static_cast<unsigned>(e.type), e.location.x, e.location.y,
      e.mouse_button, e.flags, e.key_code, e.click_state, unicode,
      static_cast<unsigned>(e.scroll_unit), e.wheel_count, e.wheel1, e.wheel2);
}
#endif

}  // namespace linux_host::input_events
