// Internal to the X server's pasteboard (x11_pasteboard.hpp): the state of
// the thread that owns the connection, and how pasteboard types map onto
// selection targets (the names and conversions it shares with the Wayland
// compositors' clipboards are desktop/pasteboard_formats.hpp's). The
// thread's work is split by what it does: x11_pasteboard.cpp the jobs, the
// connection, its events and the thread; x11_pasteboard_owner.cpp owning the
// selection and serving requestors; x11_pasteboard_reader.cpp reading the
// selection of another owner.
#pragma once

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>
#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "linux-host/desktop/pasteboard_formats.hpp"
#include "linux-host/facilities/x11/x11_pasteboard.hpp"

namespace linux_host::pasteboard {

namespace x11_selection {

using Clock = std::chrono::steady_clock;

}  // namespace x11_selection

struct X11Pasteboard::Impl {
  using Clock = x11_selection::Clock;

  X11PasteboardOptions opt;
  std::atomic<std::uint64_t> count{1};
  std::atomic<bool> connected{false};
  std::atomic<bool> owner{false};

  std::mutex mu;
  std::deque<std::function<void()>> jobs;
  bool stopping = false;
  int wake_fd = -1;
  std::thread thread;

  // Everything below belongs to the thread.
  xcb_connection_t* c = nullptr;
  xcb_window_t win = 0;
  bool have_xfixes = false;
  bool ever_connected = false;
  std::uint8_t xfixes_event = 0;
  std::size_t max_request_bytes = 0;
  Clock::time_point next_connect{};
  std::map<std::string, xcb_atom_t, std::less<>> atoms;
  xcb_atom_t a_clipboard = 0, a_targets = 0, a_timestamp = 0, a_incr = 0, a_atom = 0, a_integer = 0,
             a_string = 0, a_property = 0, a_time_probe = 0;

  // What we show while we own the selection.
  std::shared_ptr<const std::vector<Item>> items;
  xcb_timestamp_t own_time = 0;
  // Timestamps of our own take-overs whose XFixes report is still to come.
  std::set<xcb_timestamp_t> own_reports;
  std::shared_ptr<const void> kept;

  // What was read from another owner, for the change count it was read at.
  std::uint64_t cache_count = 0;
  bool targets_read = false;
  enum class Conv { data, refused, no_answer };
  Conv targets_status = Conv::no_answer;
  std::vector<xcb_atom_t> offered;
  std::map<std::string, std::optional<Bytes>, std::less<>> cache;

  struct Outgoing {
    xcb_window_t requestor;
    xcb_atom_t property;
    xcb_atom_t type;
    std::shared_ptr<const Bytes> data;
    std::size_t offset = 0;
    Clock::time_point deadline;
  };
  std::vector<Outgoing> outgoing;

  ~Impl() {
    if (wake_fd >= 0) ::close(wake_fd);
  }

  // ---- jobs -------------------------------------------------------------

  void wake();

  template <class R>
  R call(std::function<R()> f, R fallback, std::chrono::seconds limit = std::chrono::seconds(120)) {
    auto promise = std::make_shared<std::promise<R>>();
    auto future = promise->get_future();
    {
      std::lock_guard lock(mu);
      if (stopping || !thread.joinable()) return fallback;
      jobs.push_back([promise, f = std::move(f)] { promise->set_value(f()); });
    }
    wake();
    // Every wait inside is bounded; this bound only guards against a
    // server that stops answering our own connection.
    if (future.wait_for(limit) != std::future_status::ready) return fallback;
    return future.get();
  }

  // ---- connection -------------------------------------------------------

  xcb_atom_t atom(std::string_view name);

  std::string atom_name(xcb_atom_t a);

  void connect();

  void disconnect();

  void drop_kept();

  // ---- events -----------------------------------------------------------

  void handle(xcb_generic_event_t* ev);

  void drain();

  // Waits for the first event `want` accepts, handling the others; nullptr
  // after `timeout` or when the connection breaks.
  xcb_generic_event_t* wait_event(const std::function<bool(xcb_generic_event_t*)>& want,
                                  std::chrono::milliseconds timeout);

  // ---- owning the selection ---------------------------------------------

  // A server timestamp: the time of a property change on our window.
  xcb_timestamp_t server_time();

  std::uint64_t take_over();

  bool add_items(std::vector<Item> more);

  std::vector<xcb_atom_t> offered_targets(const std::vector<Item>& list);

  // What we serve for a target; none when we have nothing for it.
  std::shared_ptr<const Bytes> served_data(const std::vector<Item>& list, xcb_atom_t target);

  void serve(const xcb_selection_request_event_t& r);

  std::size_t chunk_size() const;

  void start_increments(xcb_window_t requestor, xcb_atom_t property, xcb_atom_t type,
                        std::shared_ptr<const Bytes> data);

  void next_increment(xcb_window_t requestor, xcb_atom_t property);

  void finish(std::vector<Outgoing>::iterator it);

  void expire_outgoing();

  std::optional<Clock::time_point> next_deadline() const;

  // ---- reading another owner --------------------------------------------

  // Reads our property off our window (deleting it), with its type.
  std::optional<Bytes> take_property(xcb_atom_t* type);

  Conv convert(xcb_atom_t target, Bytes& out, xcb_atom_t* type = nullptr);

  // `convert` for a pasteboard type: an answer its owner declares as
  // another type is refused. An owner's list of targets is not proof that
  // it converts to them: some answer every target with their one offer, and
  // some send a list with stray atoms after the real ones.
  Conv convert_to(xcb_atom_t target, std::string_view type, Bytes& out);

  // Who owns the selection: none, us, or someone else.
  enum class Owner { none, us, other };
  Owner selection_owner();

  void fresh_cache();

  bool offers(xcb_atom_t a) const;

  // The data of a pasteboard type from the other owner, converted to what
  // the pasteboard hands out; cached until the next change.
  std::optional<Bytes> fetch(std::string_view type);

  std::optional<Bytes> read(std::string_view type, bool keep_cached);

  std::vector<std::string> read_urls(std::size_t max);

  // ---- the thread -------------------------------------------------------

  void loop();
};

}  // namespace linux_host::pasteboard
