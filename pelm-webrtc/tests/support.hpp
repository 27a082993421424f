// Test support: observers that only post what they hear into a queue (as the
// session's observers do), a peer record that keeps what a test needs to
// know, and a runner for the wrapper's coroutines.
#pragma once

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "native/src/webrtc/pelm_webrtc.h"
#include "pelm-webrtc/src/peer_connection.hpp"

namespace pelm_webrtc::testing {

using namespace std::chrono_literals;

template <class T>
class Queue {
 public:
  void push(T value) {
    {
      std::lock_guard lock(mu_);
      items_.push_back(std::move(value));
    }
    cv_.notify_all();
  }
  std::optional<T> pop_for(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, timeout, [&] { return !items_.empty(); })) return std::nullopt;
    T value = std::move(items_.front());
    items_.pop_front();
    return value;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> items_;
};

struct Event {
  enum class Kind {
    Signaling,
    Connection,
    Gathering,
    Candidate,
    RemoteChannel,
    ChannelState,
    Message,
    BufferedAmount,
    MaxMessageSize,
  };
  Kind kind;
  std::int32_t state = 0;
  std::string candidate;
  std::string sdp_mid;
  std::int32_t sdp_mline_index = 0;
  DataChannel channel;
  std::string label;
  std::vector<std::uint8_t> bytes;
  bool binary = false;
  std::uint64_t value = 0;
};

using EventQueue = Queue<Event>;

class QueuePcObserver : public PcObserver {
 public:
  QueuePcObserver(std::shared_ptr<EventQueue> events, std::shared_ptr<std::atomic<int>> dropped)
      : events_(std::move(events)), dropped_(std::move(dropped)) {}
  ~QueuePcObserver() override {
    if (dropped_) ++*dropped_;
  }
  void on_signaling_change(std::int32_t state) override {
    events_->push(Event{.kind = Event::Kind::Signaling, .state = state});
  }
  void on_connection_change(std::int32_t state) override {
    events_->push(Event{.kind = Event::Kind::Connection, .state = state});
  }
  void on_ice_gathering_change(std::int32_t state) override {
    events_->push(Event{.kind = Event::Kind::Gathering, .state = state});
  }
  void on_ice_candidate(std::string candidate, std::string sdp_mid,
                        std::int32_t sdp_mline_index) override {
    events_->push(Event{.kind = Event::Kind::Candidate,
                        .candidate = std::move(candidate),
                        .sdp_mid = std::move(sdp_mid),
                        .sdp_mline_index = sdp_mline_index});
  }
  void on_data_channel(DataChannel channel) override {
    events_->push(Event{.kind = Event::Kind::RemoteChannel, .channel = std::move(channel)});
  }

 private:
  std::shared_ptr<EventQueue> events_;
  std::shared_ptr<std::atomic<int>> dropped_;
};

class QueueDcObserver : public DcObserver {
 public:
  QueueDcObserver(std::string label, std::shared_ptr<EventQueue> events,
                  std::shared_ptr<std::atomic<int>> dropped = nullptr)
      : label_(std::move(label)), events_(std::move(events)), dropped_(std::move(dropped)) {}
  ~QueueDcObserver() override {
    if (dropped_) ++*dropped_;
  }
  void on_state_change(std::int32_t state) override {
    events_->push(Event{.kind = Event::Kind::ChannelState, .state = state, .label = label_});
  }
  void on_message(std::span<const std::uint8_t> bytes, bool is_binary) override {
    events_->push(Event{.kind = Event::Kind::Message,
                        .label = label_,
                        .bytes = std::vector<std::uint8_t>(bytes.begin(), bytes.end()),
                        .binary = is_binary});
  }
  void on_buffered_amount_change(std::uint64_t sent) override {
    events_->push(Event{.kind = Event::Kind::BufferedAmount, .label = label_, .value = sent});
  }
  void on_max_message_size(std::uint64_t size) override {
    events_->push(Event{.kind = Event::Kind::MaxMessageSize, .label = label_, .value = size});
  }

 private:
  std::string label_;
  std::shared_ptr<EventQueue> events_;
  std::shared_ptr<std::atomic<int>> dropped_;
};

// Runs one of the wrapper's coroutines to its end on a private io_context.
template <class T>
T run(Task<T> task) {
  boost::asio::io_context io;
  auto future = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
  io.run();
  return future.get();
}

struct Message {
  std::string label;
  std::vector<std::uint8_t> bytes;
  bool binary;
};

// One side of a connection as a test sees it: what its observers reported.
struct Peer {
  std::shared_ptr<EventQueue> events = std::make_shared<EventQueue>();
  std::shared_ptr<std::atomic<int>> pc_observer_dropped = std::make_shared<std::atomic<int>>(0);
  std::optional<PeerConnection> pc;
  std::map<std::string, DataChannel> channels;
  std::map<std::string, std::int32_t> channel_states;
  std::map<std::string, std::uint64_t> max_sizes;
  std::vector<Message> messages;
  std::vector<Event> candidates;  // local candidates not yet handed on
  std::int32_t connection_state = 0;
  bool gathering_complete = false;

  std::unique_ptr<PcObserver> observer() {
    return std::make_unique<QueuePcObserver>(events, pc_observer_dropped);
  }
  void watch(const std::string& label, DataChannel channel) {
    channel.set_observer(std::make_unique<QueueDcObserver>(label, events));
    channels[label] = std::move(channel);
  }

  // Takes every event that is waiting, or waits up to `timeout` for one.
  void drain(std::chrono::milliseconds timeout) {
    std::optional<Event> e = events->pop_for(timeout);
    while (e) {
      handle(std::move(*e));
      e = events->pop_for(0ms);
    }
  }

  void handle(Event e) {
    switch (e.kind) {
      case Event::Kind::Connection:
        connection_state = e.state;
        break;
      case Event::Kind::Gathering:
        if (e.state == 2) gathering_complete = true;
        break;
      case Event::Kind::Candidate:
        candidates.push_back(std::move(e));
        break;
      case Event::Kind::RemoteChannel: {
        const std::string label = e.channel.label();
        watch(label, std::move(e.channel));
        // The channel is open by the time the peer announces it.
        channel_states[label] = channels[label].state();
        break;
      }
      case Event::Kind::ChannelState:
        channel_states[e.label] = e.state;
        break;
      case Event::Kind::Message:
        messages.push_back(Message{e.label, std::move(e.bytes), e.binary});
        break;
      case Event::Kind::MaxMessageSize:
        max_sizes[e.label] = e.value;
        break;
      default:
        break;
    }
  }
};

// Waits until `done` holds, draining the peers' events and passing local
// candidates on through `forward`.
inline bool pump_until(std::vector<Peer*> peers, const std::function<void()>& forward,
                       const std::function<bool()>& done,
                       std::chrono::milliseconds limit = 30000ms) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    for (Peer* p : peers) p->drain(peers.size() > 1 ? 5ms : 20ms);
    if (forward) forward();
    if (done()) return true;
  }
  return done();
}

}  // namespace pelm_webrtc::testing
