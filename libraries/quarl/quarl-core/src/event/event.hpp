// Accessibility events: the record, its kinds, the unbounded channel that
// carries them from a backend's observer thread to the subscriber, and the
// subscription that owns both ends' lifetime.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "libraries/quarl/quarl-core/src/element/element.hpp"
#include "pelm-base/src/expected.hpp"

namespace quarl_core::event {

// The numbers are part of the interface; 8 is not produced by any backend
// here and has no name.
enum class EventType : std::uint8_t {
  FocusChanged = 0,
  ValueChanged = 1,
  NameChanged = 2,
  StateChanged = 3,
  ElementDestroyed = 4,
  WindowOpened = 5,
  WindowClosed = 6,
  WindowActivated = 7,
  SelectionChanged = 9,
  MenuOpened = 10,
  MenuClosed = 11,
  TextChanged = 12,
  Announcement = 13,
};

// The state flags that backends report.
enum class StateFlag : std::uint8_t {
  Checked = 3,
  Busy = 10,
  Minimized = 11,
};

// What happened; StateChanged carries the flag and its new value.
struct EventKind {
  EventType type = EventType::FocusChanged;
  StateFlag flag = StateFlag::Checked;
  bool value = false;

  static constexpr EventKind of(EventType type) {
    return EventKind{type, StateFlag::Checked, false};
  }
  static constexpr EventKind state_changed(StateFlag flag, bool value) {
    return EventKind{EventType::StateChanged, flag, value};
  }
  bool operator==(const EventKind& other) const {
    if (type != other.type) return false;
    return type != EventType::StateChanged || (flag == other.flag && value == other.value);
  }
};

struct Event {
  EventKind kind;
  // The element the event is about, read when it arrived; absent when the
  // notification carried none or reading it failed.
  std::optional<element::ElementData> target;
  // The name of the element subscribed to, copied at subscription time.
  std::string app_name;
  std::uint32_t pid = 0;
  // When this event was sent.
  std::chrono::steady_clock::time_point timestamp;
};

namespace detail {
struct Channel;
}

enum class RecvError : std::uint8_t {
  Empty,         // nothing queued yet (try_recv) or nothing within the wait
  Disconnected,  // nothing queued and no sender is left
};

// The sending end of an unbounded multi-producer channel. Copies share the
// channel; the receiver sees the end once every copy is gone. Sending never
// blocks.
class EventSender {
 public:
  EventSender(const EventSender& other);
  EventSender& operator=(const EventSender& other);
  EventSender(EventSender&& other) noexcept;
  EventSender& operator=(EventSender&& other) noexcept;
  ~EventSender();

  // False, with the event dropped, when the receiving end is gone.
  bool send(Event event) const;

 private:
  friend struct ChannelFactory;
  explicit EventSender(std::shared_ptr<detail::Channel> channel);
  void release() noexcept;
  std::shared_ptr<detail::Channel> channel_;
};

// The receiving end: events come out in the order they were sent. May be
// moved to and used on any one thread.
class EventReceiver {
 public:
  EventReceiver(EventReceiver&& other) noexcept = default;
  EventReceiver& operator=(EventReceiver&& other) noexcept;
  EventReceiver(const EventReceiver&) = delete;
  EventReceiver& operator=(const EventReceiver&) = delete;
  ~EventReceiver();

  // Blocks until an event arrives or no sender is left.
  std::expected<Event, RecvError> recv();
  std::expected<Event, RecvError> try_recv();
  std::expected<Event, RecvError> recv_for(std::chrono::nanoseconds wait);

 private:
  friend struct ChannelFactory;
  explicit EventReceiver(std::shared_ptr<detail::Channel> channel);
  void release() noexcept;
  std::shared_ptr<detail::Channel> channel_;
};

struct Channel {
  EventSender sender;
  EventReceiver receiver;
};

// A new unbounded channel with one sender.
Channel channel();

// A running subscription: the receiving end of its events and the backend's
// stop operation. `unsubscribe` runs the stop at most once and returns when
// the backend has stopped delivering; dropping the subscription
// unsubscribes too, so no observer is left running behind a forgotten
// subscription. Queued events stay readable after the stop; then the
// receiver reports Disconnected (once the backend dropped its sender).
class Subscription {
 public:
  // Runs once, must not throw, and returns only when the backend delivers
  // no more events.
  using Stop = std::move_only_function<void()>;

  Subscription(EventReceiver events, Stop stop);
  Subscription(Subscription&& other) noexcept;
  Subscription& operator=(Subscription&& other) noexcept;
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;
  ~Subscription();

  EventReceiver& events() { return *events_; }
  void unsubscribe();
  bool stopped() const { return !stop_; }

 private:
  std::optional<EventReceiver> events_;
  Stop stop_;
};

}  // namespace quarl_core::event
