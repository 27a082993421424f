#include "libraries/quarl/quarl-core/src/event/event.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <utility>

namespace quarl_core::event {
namespace detail {

struct Channel {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<Event> queue;
  std::size_t senders = 0;
  bool receiver_alive = true;
};

}  // namespace detail

struct ChannelFactory {
  static event::Channel make() {
    auto ch = std::make_shared<detail::Channel>();
    ch->senders = 1;
    return event::Channel{EventSender(ch), EventReceiver(ch)};
  }
};

event::Channel channel() { return ChannelFactory::make(); }

EventSender::EventSender(std::shared_ptr<detail::Channel> channel) : channel_(std::move(channel)) {}

EventSender::EventSender(const EventSender& other) : channel_(other.channel_) {
  if (channel_) {
    std::lock_guard lock(channel_->mutex);
    ++channel_->senders;
  }
}

EventSender& EventSender::operator=(const EventSender& other) {
  if (this != &other) {
    EventSender copy(other);
    *this = std::move(copy);
  }
  return *this;
}

EventSender::EventSender(EventSender&& other) noexcept : channel_(std::move(other.channel_)) {}

EventSender& EventSender::operator=(EventSender&& other) noexcept {
  if (this != &other) {
    release();
    channel_ = std::move(other.channel_);
  }
  return *this;
}

EventSender::~EventSender() { release(); }

void EventSender::release() noexcept {
  if (!channel_) return;
  {
    std::lock_guard lock(channel_->mutex);
    --channel_->senders;
  }
  channel_->ready.notify_all();
  channel_.reset();
}

bool EventSender::send(Event event) const {
  if (!channel_) return false;
  {
    std::lock_guard lock(channel_->mutex);
    if (!channel_->receiver_alive) return false;
    channel_->queue.push_back(std::move(event));
  }
  channel_->ready.notify_one();
  return true;
}

EventReceiver::EventReceiver(std::shared_ptr<detail::Channel> channel)
    : channel_(std::move(channel)) {}

EventReceiver& EventReceiver::operator=(EventReceiver&& other) noexcept {
  if (this != &other) {
    release();
    channel_ = std::move(other.channel_);
  }
  return *this;
}

EventReceiver::~EventReceiver() { release(); }

void EventReceiver::release() noexcept {
  if (!channel_) return;
  std::deque<Event> dropped;
  {
    std::lock_guard lock(channel_->mutex);
    channel_->receiver_alive = false;
    dropped.swap(channel_->queue);
  }
  channel_.reset();
}

std::expected<Event, RecvError> EventReceiver::try_recv() {
  if (!channel_) return std::unexpected(RecvError::Disconnected);
  std::lock_guard lock(channel_->mutex);
  if (!channel_->queue.empty()) {
    Event e = std::move(channel_->queue.front());
    channel_->queue.pop_front();
    return e;
  }
  return std::unexpected(channel_->senders == 0 ? RecvError::Disconnected : RecvError::Empty);
}

std::expected<Event, RecvError> EventReceiver::recv() {
  if (!channel_) return std::unexpected(RecvError::Disconnected);
  std::unique_lock lock(channel_->mutex);
  channel_->ready.wait(lock, [&] { return !channel_->queue.empty() || channel_->senders == 0; });
  if (channel_->queue.empty()) return std::unexpected(RecvError::Disconnected);
  Event e = std::move(channel_->queue.front());
  channel_->queue.pop_front();
  return e;
}

std::expected<Event, RecvError> EventReceiver::recv_for(std::chrono::nanoseconds wait) {
  if (!channel_) return std::unexpected(RecvError::Disconnected);
  // A wait of years is as good as forever, and keeps now() + wait from
  // overflowing the clock inside the wait.
  wait = std::min<std::chrono::nanoseconds>(wait, std::chrono::hours(24 * 365));
  std::unique_lock lock(channel_->mutex);
  channel_->ready.wait_for(lock, wait,
                           [&] { return !channel_->queue.empty() || channel_->senders == 0; });
  if (!channel_->queue.empty()) {
    Event e = std::move(channel_->queue.front());
    channel_->queue.pop_front();
    return e;
  }
  return std::unexpected(channel_->senders == 0 ? RecvError::Disconnected : RecvError::Empty);
}

Subscription::Subscription(EventReceiver events, Stop stop)
    : events_(std::move(events)), stop_(std::move(stop)) {}

Subscription::Subscription(Subscription&& other) noexcept
    : events_(std::move(other.events_)), stop_(std::move(other.stop_)) {
  other.stop_ = nullptr;
}

Subscription& Subscription::operator=(Subscription&& other) noexcept {
  if (this != &other) {
    unsubscribe();
    events_ = std::move(other.events_);
    stop_ = std::move(other.stop_);
    other.stop_ = nullptr;
  }
  return *this;
}

Subscription::~Subscription() { unsubscribe(); }

void Subscription::unsubscribe() {
  if (!stop_) return;
  Stop stop = std::move(stop_);
  stop_ = nullptr;
  stop();
}

}  // namespace quarl_core::event
