// Event subscriptions: an observer of sixteen notifications of one
// application, run on a thread of its own with its own run loop, turning
// each notification into events on an unbounded channel.
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <future>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "libraries/quarl/quarl-macos/src/ax/provider.hpp"
#include "libraries/quarl/quarl-macos/src/ax/read.hpp"
#include "pelm-base/src/async/thread_keeper.hpp"
#include "pelm-base/src/invariant/mutex.hpp"

namespace quarl_macos::ax {

namespace error = quarl_core::error;
namespace event = quarl_core::event;
using namespace std::chrono_literals;

namespace {

constexpr std::array<std::string_view, 16> kNotifications = {
    "AXFocusedUIElementChanged", "AXValueChanged",        "AXTitleChanged",
    "AXElementBusyChanged",      "AXWindowCreated",       "AXUIElementDestroyed",
    "AXFocusedWindowChanged",    "AXWindowMiniaturized",  "AXWindowDeminiaturized",
    "AXSelectedTextChanged",     "AXSelectedRowsChanged", "AXSelectedCellsChanged",
    "AXSelectedChildrenChanged", "AXMenuOpened",          "AXMenuClosed",
    "AXAnnouncementRequested",
};

struct SubscriptionContext {
  std::optional<event::EventSender> sender;  // the channel's only one
  std::string app_name;
  std::uint32_t pid = 0;
};

// What the subscription and its observer thread share. The thread holds a
// reference of its own, so the observer and the context outlive every call
// of the callback even when subscribe gave up on a thread still starting.
struct ObserverState {
  SubscriptionContext context;
  Ref observer;

  pelm_base::Mutex mutex;
  std::condition_variable ready;
  sys::RunLoopRef loop PELM_GUARDED_BY(mutex) = nullptr;
  bool reported PELM_GUARDED_BY(mutex) = false;   // the thread reported its loop
  bool ended PELM_GUARDED_BY(mutex) = false;      // the thread is done (or never ran the loop)
  bool cancelled PELM_GUARDED_BY(mutex) = false;  // subscribe gave up: do not run the loop
};

std::vector<event::EventKind> kinds_for(std::string_view name,
                                        const std::optional<std::string>& role,
                                        const std::optional<ElementData>& target,
                                        NativeRef element) {
  using event::EventKind;
  using event::EventType;
  using event::StateFlag;
  if (name == "AXFocusedUIElementChanged") return {EventKind::of(EventType::FocusChanged)};
  if (name == "AXValueChanged") {
    std::vector<EventKind> kinds = {EventKind::of(EventType::ValueChanged)};
    if (role == "AXCheckBox" || role == "AXRadioButton") {
      const bool on = target && target->checked == quarl_core::element::CheckState::On;
      kinds.push_back(EventKind::state_changed(StateFlag::Checked, on));
    } else if (role == "AXTextField" || role == "AXTextArea" || role == "AXSearchField") {
      kinds.push_back(EventKind::of(EventType::TextChanged));
    }
    return kinds;
  }
  if (name == "AXTitleChanged") return {EventKind::of(EventType::NameChanged)};
  if (name == "AXElementBusyChanged") {
    const bool busy = element && read_bool(element, "AXElementBusy") == Flag::Yes;
    return {EventKind::state_changed(StateFlag::Busy, busy)};
  }
  if (name == "AXWindowCreated") return {EventKind::of(EventType::WindowOpened)};
  if (name == "AXUIElementDestroyed")
    return {
        EventKind::of(role == "AXWindow" ? EventType::WindowClosed : EventType::ElementDestroyed)};
  if (name == "AXFocusedWindowChanged") return {EventKind::of(EventType::WindowActivated)};
  if (name == "AXWindowMiniaturized") return {EventKind::state_changed(StateFlag::Minimized, true)};
  if (name == "AXWindowDeminiaturized")
    return {EventKind::state_changed(StateFlag::Minimized, false)};
  if (name == "AXSelectedTextChanged" || name == "AXSelectedRowsChanged" ||
      name == "AXSelectedCellsChanged" || name == "AXSelectedChildrenChanged")
    return {EventKind::of(EventType::SelectionChanged)};
  if (name == "AXMenuOpened") return {EventKind::of(EventType::MenuOpened)};
  if (name == "AXMenuClosed") return {EventKind::of(EventType::MenuClosed)};
  if (name == "AXAnnouncementRequested") return {EventKind::of(EventType::Announcement)};
  return {};
}

void notification_callback(sys::ObserverRef, sys::ElementRef element, sys::StringRef notification,
                           void* raw_context) {
  auto* context = static_cast<SubscriptionContext*>(raw_context);
  if (!context || !context->sender) return;
  const std::string name = text_of(notification);
  std::optional<std::string> role;
  std::optional<ElementData> target;
  if (element) {
    role = read_string(element, "AXRole");
    auto record = read_element(element, context->pid, 0);
    if (record) {
      target = std::move(*record);
    } else {
      const std::string line = fmt::format("AX notification target snapshot failed ({}): {}\n",
                                           context->pid, record.error().debug_string());
      std::fputs(line.c_str(), stderr);
    }
  }
  for (const event::EventKind& kind : kinds_for(name, role, target, element)) {
    event::Event e;
    e.kind = kind;
    e.target = target;
    e.app_name = context->app_name;
    e.pid = context->pid;
    e.timestamp = std::chrono::steady_clock::now();
    context->sender->send(std::move(e));  // a gone receiver drops it
  }
}

void observer_thread(std::shared_ptr<ObserverState> state) {
  sys::RunLoopSourceRef source = safe_ax_observer_get_run_loop_source(state->observer.get());
  bool run = false;
  if (source) {
    safe_cf_run_loop_add_source(source);
    pelm_base::MutexLock lock(state->mutex);
    if (!state->cancelled) {
      state->loop = safe_cf_run_loop_get_current();
      state->reported = true;
      run = true;
    }
  }
  state->ready.notify_all();
  if (run) safe_cf_run_loop_run();
  {
    pelm_base::MutexLock lock(state->mutex);
    state->ended = true;
  }
  state->ready.notify_all();
}

// Stops the loop until the thread has ended: a stop that arrives before
// the thread entered its loop has no effect, so it is repeated.
void stop_and_join(const std::shared_ptr<ObserverState>& state, std::thread& thread) {
  pelm_base::MutexLock lock(state->mutex);
  while (!state->ended) {
    sys::RunLoopRef loop = state->loop;
    lock.unlock();
    safe_cf_run_loop_stop(loop);
    lock.lock();
    lock.wait_for(state->ready, 10ms, [&]() PELM_REQUIRES(state->mutex) { return state->ended; });
  }
  lock.unlock();
  if (thread.joinable()) thread.join();
}

error::Error platform(std::int64_t code, std::string message) {
  return error::Platform{code, std::move(message)};
}

}  // namespace

Result<event::Subscription> MacOSProvider::subscribe(const ElementData& element) {
  if (!element.pid) return std::unexpected(platform(-1, "Element has no PID for subscribe"));
  const std::uint32_t pid = *element.pid;
  auto channel = event::channel();
  auto state = std::make_shared<ObserverState>();
  state->context.sender.emplace(std::move(channel.sender));
  state->context.app_name = element.name.value_or(std::string());
  state->context.pid = pid;

  const AxError created = safe_ax_observer_create(static_cast<std::int32_t>(pid),
                                                  &notification_callback, state->observer.out());
  if (created != kSuccess || !state->observer)
    return std::unexpected(platform(created, "AXObserverCreate failed"));
  Ref app = Ref::adopt(safe_ax_create_application(static_cast<std::int32_t>(pid)));
  if (!app) {
    quarl_core::error::Diagnosis diagnosis;
    diagnosis.last_observed = "AXUIElementCreateApplication returned NULL while subscribing";
    return std::unexpected(
        error::Error(error::SelectorNotMatched{fmt::format("application[pid={}]", pid), nullptr})
            .diagnose(std::move(diagnosis)));
  }

  std::vector<Ref> names;
  for (std::string_view n : kNotifications) names.push_back(make_string(n));
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    std::size_t registered = 0;
    AxError failure = kSuccess;
    for (; registered < names.size(); ++registered) {
      failure = safe_ax_observer_add_notification(state->observer.get(), app.get(),
                                                  names[registered].get(), &state->context);
      if (failure != kSuccess) break;
    }
    if (failure == kSuccess) break;
    for (std::size_t i = 0; i < registered; ++i)
      safe_ax_observer_remove_notification(state->observer.get(), app.get(), names[i].get());
    const bool retry = (failure == kInvalidElement || failure == kCannotComplete) &&
                       std::chrono::steady_clock::now() - start < 2s;
    if (!retry) {
      return std::unexpected(platform(failure, fmt::format("AXObserverAddNotification({}) failed",
                                                           kNotifications[registered])));
    }
    std::this_thread::sleep_for(100ms);
  }
  app.reset();

  std::thread thread;
  try {
    thread = std::thread(observer_thread, state);
  } catch (const std::system_error&) {
    return std::unexpected(platform(-1, "Failed to start observer RunLoop"));
  }
  bool reported = false;
  {
    pelm_base::MutexLock lock(state->mutex);
    lock.wait_for(state->ready, 5s,
                  [&]() PELM_REQUIRES(state->mutex) { return state->reported || state->ended; });
    reported = state->reported;
    if (!reported) state->cancelled = true;
  }
  if (!reported) {
    // The thread never runs its loop now: one that ended is joined, one
    // still starting (stuck in a call) goes to the thread keeper and leaves
    // when it sees the cancellation; it holds its own share of the observer
    // and context.
    bool ended = false;
    {
      pelm_base::MutexLock lock(state->mutex);
      ended = state->ended;
    }
    if (ended) {
      thread.join();
    } else {
      pelm_base::async::ThreadKeeper::instance().adopt(std::move(thread), [state] {
        pelm_base::MutexLock lock(state->mutex);
        return state->ended;
      });
    }
    return std::unexpected(platform(-1, "Failed to start observer RunLoop"));
  }

  auto stop = [state, thread = std::move(thread)]() mutable {
    stop_and_join(state, thread);
    state->context.sender.reset();  // the stream ends once drained
    state->observer.reset();
  };
  return event::Subscription(std::move(channel.receiver), std::move(stop));
}

}  // namespace quarl_macos::ax
