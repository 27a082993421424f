#include "linux-host/input_events/cg_events.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <utility>

namespace linux_host::input_events {
namespace {

struct Recorder {
  std::mutex mutex;
  std::vector<PostedEvent> log;
  CreateFilter filter;
  Point pointer;
  std::optional<std::string> mirror;
  bool mirror_from_environment_checked = false;
};

Recorder& recorder() {
  static Recorder instance;
  return instance;
}

std::atomic<std::size_t> g_live{0};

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

EventRef make(CreateCall call, Event proposed) {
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
  {
    std::lock_guard lock(recorder().mutex);
    e.location = recorder().pointer;
  }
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
  {
    std::lock_guard lock(recorder().mutex);
    e.location = recorder().pointer;
  }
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
  std::lock_guard lock(recorder().mutex);
  return recorder().pointer;
}

void post(Tap tap, EventRef event) {
  if (!event) return;
  PostedEvent p{tap, *event};
  std::optional<std::string> mirror;
  {
    std::lock_guard lock(recorder().mutex);
    Recorder& r = recorder();
    if (moves_pointer(event->type)) r.pointer = event->location;
#ifdef PELM_TEST_HOOKS
    if (!r.mirror_from_environment_checked) {
      r.mirror_from_environment_checked = true;
      const char* env = std::getenv("PELM_CG_EVENT_LOG");
      if (!r.mirror && env && *env) r.mirror = env;
    }
#endif
    mirror = r.mirror;
    r.log.push_back(p);
    // The mirror is written under the lock so its lines keep the log's order.
    if (mirror) append_line(*mirror, mirror_line(p));
  }
}

void release(EventRef event) {
  if (!event) return;
  delete event;
  g_live.fetch_sub(1, std::memory_order_relaxed);
}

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
  recorder().mirror_from_environment_checked = true;
}

void reset() {
  std::lock_guard lock(recorder().mutex);
  Recorder& r = recorder();
  r.log.clear();
  r.filter = nullptr;
  r.pointer = Point{};
  r.mirror.reset();
  r.mirror_from_environment_checked = true;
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

}  // namespace linux_host::input_events
