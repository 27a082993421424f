#include "linux-host/facilities/x11/x11_pasteboard.hpp"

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

namespace linux_host::pasteboard {

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kUriList = "text/uri-list";
constexpr const char* kGnomeFiles = "x-special/gnome-copied-files";

// The targets of each pasteboard type, the preferred first. Reading also
// takes STRING (Latin-1) for text.
struct TypeTargets {
  std::string_view type;
  std::vector<const char*> targets;
};

const std::vector<TypeTargets>& type_targets() {
  static const std::vector<TypeTargets> table = {
      {kTypeString, {"UTF8_STRING", "text/plain;charset=utf-8", "text/plain"}},
      {kTypeHtml, {"text/html"}},
      {kTypeRtf, {"text/rtf", "application/rtf"}},
      {kTypePng, {"image/png"}},
      {kTypeTiff, {"image/tiff"}},
  };
  return table;
}

const TypeTargets* targets_of_type(std::string_view type) {
  for (const TypeTargets& t : type_targets())
    if (t.type == type) return &t;
  return nullptr;
}

void append_utf8(std::uint32_t cp, Bytes& out) {
  if (cp < 0x80) {
    out.push_back(static_cast<std::uint8_t>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<std::uint8_t>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<std::uint8_t>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<std::uint8_t>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<std::uint8_t>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<std::uint8_t>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<std::uint8_t>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<std::uint8_t>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<std::uint8_t>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<std::uint8_t>(0x80 | (cp & 0x3F)));
  }
}

Bytes latin1_to_utf8(const Bytes& in) {
  Bytes out;
  out.reserve(in.size());
  for (std::uint8_t b : in) append_utf8(b, out);
  return out;
}

// HTML as some browsers put it on the selection: UTF-16 with a byte-order
// mark. Anything else is left as it is (the caller checks UTF-8).
Bytes html_as_utf8(Bytes in) {
  if (in.size() < 2) return in;
  const bool le = in[0] == 0xFF && in[1] == 0xFE;
  const bool be = in[0] == 0xFE && in[1] == 0xFF;
  if (!le && !be) return in;
  Bytes out;
  out.reserve(in.size());
  auto unit = [&](std::size_t i) -> std::uint32_t {
    return le ? (in[i] | in[i + 1] << 8) : (in[i] << 8 | in[i + 1]);
  };
  for (std::size_t i = 2; i + 1 < in.size(); i += 2) {
    std::uint32_t cp = unit(i);
    if (cp >= 0xD800 && cp < 0xDC00 && i + 3 < in.size()) {
      const std::uint32_t lo = unit(i + 2);
      if (lo >= 0xDC00 && lo < 0xE000) {
        cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
        i += 2;
      } else {
        cp = 0xFFFD;
      }
    } else if (cp >= 0xD800 && cp < 0xE000) {
      cp = 0xFFFD;
    }
    if (cp == 0) break;
    append_utf8(cp, out);
  }
  return out;
}

// The URLs of a text/uri-list (comments and empty lines skipped) or of the
// lines after the first of x-special/gnome-copied-files.
std::vector<std::string> url_lines(const Bytes& data, bool skip_first) {
  std::vector<std::string> out;
  std::string_view text(reinterpret_cast<const char*>(data.data()), data.size());
  bool first = true;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    while (!line.empty() && (line.back() == '\r' || line.back() == '\0')) line.remove_suffix(1);
    if (std::exchange(first, false) && skip_first) continue;
    if (line.empty() || line.front() == '#') continue;
    out.emplace_back(line);
  }
  return out;
}

}  // namespace

struct X11Pasteboard::Impl {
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

  void wake() {
    const std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_fd, &one, sizeof one);
  }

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

  xcb_atom_t atom(std::string_view name) {
    if (auto it = atoms.find(name); it != atoms.end()) return it->second;
    xcb_intern_atom_reply_t* r = xcb_intern_atom_reply(
        c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(name.size()), name.data()), nullptr);
    const xcb_atom_t a = r ? r->atom : xcb_atom_t{XCB_ATOM_NONE};
    std::free(r);
    if (a != XCB_ATOM_NONE) atoms.emplace(std::string(name), a);
    return a;
  }

  std::string atom_name(xcb_atom_t a) {
    for (const auto& [name, value] : atoms)
      if (value == a) return name;
    xcb_get_atom_name_reply_t* r = xcb_get_atom_name_reply(c, xcb_get_atom_name(c, a), nullptr);
    std::string name;
    if (r) {
      name.assign(xcb_get_atom_name_name(r), xcb_get_atom_name_name_length(r));
      std::free(r);
      atoms.emplace(name, a);
    }
    return name;
  }

  void connect() {
    const Clock::time_point now = Clock::now();
    if (c != nullptr || now < next_connect) return;
    next_connect = now + std::chrono::seconds(2);
    int screen_number = 0;
    c = xcb_connect(opt.display_name.empty() ? nullptr : opt.display_name.c_str(), &screen_number);
    if (xcb_connection_has_error(c)) {
      xcb_disconnect(c);
      c = nullptr;
      return;
    }
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c));
    for (int i = 0; i < screen_number && it.rem > 0; ++i) xcb_screen_next(&it);
    if (it.rem == 0) {
      disconnect();
      return;
    }
    win = xcb_generate_id(c);
    const std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
    xcb_create_window(c, XCB_COPY_FROM_PARENT, win, it.data->root, -10, -10, 1, 1, 0,
                      XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, &mask);
    a_clipboard = atom("CLIPBOARD");
    a_targets = atom("TARGETS");
    a_timestamp = atom("TIMESTAMP");
    a_incr = atom("INCR");
    a_atom = XCB_ATOM_ATOM;
    a_integer = XCB_ATOM_INTEGER;
    a_string = XCB_ATOM_STRING;
    a_property = atom("PELM_CLIPBOARD_DATA");
    a_time_probe = atom("PELM_CLIPBOARD_TIME");
    max_request_bytes = static_cast<std::size_t>(xcb_get_maximum_request_length(c)) * 4;
    const xcb_query_extension_reply_t* ext = xcb_get_extension_data(c, &xcb_xfixes_id);
    have_xfixes = false;
    if (ext != nullptr && ext->present) {
      xcb_xfixes_query_version_reply_t* v =
          xcb_xfixes_query_version_reply(c, xcb_xfixes_query_version(c, 5, 0), nullptr);
      if (v != nullptr) {
        have_xfixes = true;
        xfixes_event = ext->first_event;
        std::free(v);
        xcb_xfixes_select_selection_input(
            c, win, a_clipboard,
            XCB_XFIXES_SELECTION_EVENT_MASK_SET_SELECTION_OWNER |
                XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_WINDOW_DESTROY |
                XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_CLIENT_CLOSE);
      }
    }
    xcb_flush(c);
    if (xcb_connection_has_error(c) || a_clipboard == XCB_ATOM_NONE) {
      disconnect();
      return;
    }
    connected = true;
    // A new connection after a lost one may show another clipboard.
    if (std::exchange(ever_connected, true)) ++count;
  }

  void disconnect() {
    if (c == nullptr) return;
    xcb_disconnect(c);
    c = nullptr;
    atoms.clear();
    outgoing.clear();
    own_reports.clear();
    items.reset();
    own_time = 0;
    owner = false;
    if (connected.exchange(false)) ++count;
    drop_kept();
  }

  void drop_kept() {
    // What is kept may remove a staged folder when released: that runs
    // here, never under the job lock.
    std::shared_ptr<const void> released = std::move(kept);
  }

  // ---- events -----------------------------------------------------------

  void handle(xcb_generic_event_t* ev) {
    const std::uint8_t type = ev->response_type & 0x7F;
    if (type == XCB_SELECTION_REQUEST) {
      serve(*reinterpret_cast<xcb_selection_request_event_t*>(ev));
    } else if (type == XCB_SELECTION_CLEAR) {
      auto* e = reinterpret_cast<xcb_selection_clear_event_t*>(ev);
      if (e->selection == a_clipboard && e->owner == win && owner) {
        owner = false;
        items.reset();
        drop_kept();
        if (!have_xfixes) ++count;
      }
    } else if (type == XCB_PROPERTY_NOTIFY) {
      auto* e = reinterpret_cast<xcb_property_notify_event_t*>(ev);
      if (e->window != win && e->state == XCB_PROPERTY_DELETE) next_increment(e->window, e->atom);
    } else if (have_xfixes && type == xfixes_event + XCB_XFIXES_SELECTION_NOTIFY) {
      auto* e = reinterpret_cast<xcb_xfixes_selection_notify_event_t*>(ev);
      if (e->selection != a_clipboard) return;
      if (e->owner == win && own_reports.erase(e->selection_timestamp) > 0) return;
      ++count;
    }
  }

  void drain() {
    if (c == nullptr) return;
    while (xcb_generic_event_t* ev = xcb_poll_for_event(c)) {
      handle(ev);
      std::free(ev);
    }
    expire_outgoing();
    xcb_flush(c);
    if (xcb_connection_has_error(c)) disconnect();
  }

  // Waits for the first event `want` accepts, handling the others; nullptr
  // after `timeout` or when the connection breaks.
  xcb_generic_event_t* wait_event(const std::function<bool(xcb_generic_event_t*)>& want,
                                  std::chrono::milliseconds timeout) {
    const Clock::time_point deadline = Clock::now() + timeout;
    for (;;) {
      while (xcb_generic_event_t* ev = xcb_poll_for_event(c)) {
        if (want(ev)) return ev;
        handle(ev);
        std::free(ev);
      }
      expire_outgoing();
      xcb_flush(c);
      if (xcb_connection_has_error(c)) return nullptr;
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return nullptr;
      pollfd p{xcb_get_file_descriptor(c), POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 100)));
    }
  }

  // ---- owning the selection ---------------------------------------------

  // A server timestamp: the time of a property change on our window.
  xcb_timestamp_t server_time() {
    xcb_change_property(c, XCB_PROP_MODE_APPEND, win, a_time_probe, a_integer, 32, 0, nullptr);
    xcb_flush(c);
    xcb_generic_event_t* ev = wait_event(
        [&](xcb_generic_event_t* e) {
          if ((e->response_type & 0x7F) != XCB_PROPERTY_NOTIFY) return false;
          auto* p = reinterpret_cast<xcb_property_notify_event_t*>(e);
          return p->window == win && p->atom == a_time_probe;
        },
        std::chrono::milliseconds(2000));
    if (ev == nullptr) return XCB_CURRENT_TIME;
    const xcb_timestamp_t t = reinterpret_cast<xcb_property_notify_event_t*>(ev)->time;
    std::free(ev);
    return t;
  }

  std::uint64_t take_over() {
    connect();
    if (c == nullptr) return count;
    const xcb_timestamp_t t = server_time();
    if (c == nullptr || xcb_connection_has_error(c)) return count;
    xcb_set_selection_owner(c, win, a_clipboard, t);
    xcb_get_selection_owner_reply_t* r =
        xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, a_clipboard), nullptr);
    const bool ours = r != nullptr && r->owner == win;
    std::free(r);
    if (!ours) return count;
    owner = true;
    own_time = t;
    if (have_xfixes) own_reports.insert(t);
    items = std::make_shared<const std::vector<Item>>();
    drop_kept();
    return ++count;
  }

  bool add_items(std::vector<Item> more) {
    if (c == nullptr || !owner) return false;
    auto all = std::make_shared<std::vector<Item>>(*items);
    for (Item& item : more) all->push_back(std::move(item));
    items = std::move(all);
    return true;
  }

  // The data of `type` among our items, first item first.
  static const Bytes* own_data(const std::vector<Item>& list, std::string_view type) {
    for (const Item& item : list)
      if (const Bytes* d = item.find(type)) return d;
    return nullptr;
  }

  static std::vector<std::string> own_urls(const std::vector<Item>& list, std::size_t max) {
    std::vector<std::string> out;
    for (const Item& item : list) {
      if (out.size() >= max) break;
      if (const Bytes* d = item.find(kTypeFileUrl)) out.emplace_back(d->begin(), d->end());
    }
    return out;
  }

  std::vector<xcb_atom_t> offered_targets(const std::vector<Item>& list) {
    std::vector<xcb_atom_t> out{a_targets, a_timestamp};
    auto add = [&](std::string_view name) {
      const xcb_atom_t a = atom(name);
      if (a != XCB_ATOM_NONE && std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
    };
    for (const Item& item : list) {
      for (const auto& [type, data] : item.representations) {
        if (type == kTypeFileUrl) {
          add(kUriList);
          add(kGnomeFiles);
        } else if (const TypeTargets* t = targets_of_type(type)) {
          for (const char* name : t->targets) add(name);
        } else {
          add(type);
        }
      }
    }
    return out;
  }

  // What we serve for a target; none when we have nothing for it.
  std::shared_ptr<const Bytes> served_data(const std::vector<Item>& list, xcb_atom_t target) {
    const std::string name = atom_name(target);
    if (name.empty()) return nullptr;
    if (name == kUriList || name == kGnomeFiles) {
      const auto urls = own_urls(list, SIZE_MAX);
      if (urls.empty()) return nullptr;
      std::string text = name == kUriList ? "" : "copy";
      for (const std::string& u : urls) {
        if (name == kUriList) {
          text += u + "\r\n";
        } else {
          text += "\n" + u;
        }
      }
      return std::make_shared<const Bytes>(text.begin(), text.end());
    }
    for (const TypeTargets& t : type_targets()) {
      for (const char* n : t.targets) {
        if (name == n) {
          const Bytes* d = own_data(list, t.type);
          return d ? std::make_shared<const Bytes>(*d) : nullptr;
        }
      }
    }
    if (name == kTypeFileUrl) return nullptr;
    const Bytes* d = own_data(list, name);
    return d ? std::make_shared<const Bytes>(*d) : nullptr;
  }

  void serve(const xcb_selection_request_event_t& r) {
    const xcb_atom_t property = r.property != XCB_ATOM_NONE ? r.property : r.target;
    bool done = false;
    const bool ours = r.selection == a_clipboard && r.owner == win && owner && items &&
                      (r.time == XCB_CURRENT_TIME || r.time >= own_time);
    if (ours) {
      const std::shared_ptr<const std::vector<Item>> list = items;
      if (r.target == a_targets) {
        const std::vector<xcb_atom_t> t = offered_targets(*list);
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, r.requestor, property, a_atom, 32,
                            static_cast<std::uint32_t>(t.size()), t.data());
        done = true;
      } else if (r.target == a_timestamp) {
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, r.requestor, property, a_integer, 32, 1,
                            &own_time);
        done = true;
      } else if (auto data = served_data(*list, r.target)) {
        if (data->size() > chunk_size()) {
          start_increments(r.requestor, property, r.target, std::move(data));
        } else {
          xcb_change_property(c, XCB_PROP_MODE_REPLACE, r.requestor, property, r.target, 8,
                              static_cast<std::uint32_t>(data->size()), data->data());
        }
        done = true;
      }
    }
    xcb_selection_notify_event_t n{};
    n.response_type = XCB_SELECTION_NOTIFY;
    n.time = r.time;
    n.requestor = r.requestor;
    n.selection = r.selection;
    n.target = r.target;
    n.property = done ? property : xcb_atom_t{XCB_ATOM_NONE};
    xcb_send_event(c, 0, r.requestor, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&n));
    xcb_flush(c);
  }

  std::size_t chunk_size() const {
    const std::size_t room = max_request_bytes > 1024 ? max_request_bytes - 1024 : 1024;
    return std::min(opt.incr_threshold, room);
  }

  void start_increments(xcb_window_t requestor, xcb_atom_t property, xcb_atom_t type,
                        std::shared_ptr<const Bytes> data) {
    // Only one transfer per requestor property: a new request replaces an
    // abandoned one.
    std::erase_if(outgoing, [&](const Outgoing& o) {
      return o.requestor == requestor && o.property == property;
    });
    const std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
    xcb_change_window_attributes(c, requestor, XCB_CW_EVENT_MASK, &mask);
    const std::uint32_t size =
        static_cast<std::uint32_t>(std::min<std::size_t>(data->size(), UINT32_MAX));
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, requestor, property, a_incr, 32, 1, &size);
    outgoing.push_back(
        {requestor, property, type, std::move(data), 0, Clock::now() + opt.requestor_timeout});
  }

  void next_increment(xcb_window_t requestor, xcb_atom_t property) {
    auto it = std::find_if(outgoing.begin(), outgoing.end(), [&](const Outgoing& o) {
      return o.requestor == requestor && o.property == property;
    });
    if (it == outgoing.end()) return;
    const std::size_t n = std::min(chunk_size(), it->data->size() - it->offset);
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, requestor, property, it->type, 8,
                        static_cast<std::uint32_t>(n), it->data->data() + it->offset);
    it->offset += n;
    it->deadline = Clock::now() + opt.requestor_timeout;
    // The empty increment that ends the transfer has just been written.
    if (n == 0) finish(it);
    xcb_flush(c);
  }

  void finish(std::vector<Outgoing>::iterator it) {
    const xcb_window_t requestor = it->requestor;
    outgoing.erase(it);
    const bool more = std::any_of(outgoing.begin(), outgoing.end(),
                                  [&](const Outgoing& o) { return o.requestor == requestor; });
    if (!more) {
      const std::uint32_t none = 0;
      xcb_change_window_attributes(c, requestor, XCB_CW_EVENT_MASK, &none);
    }
  }

  void expire_outgoing() {
    const Clock::time_point now = Clock::now();
    for (auto it = outgoing.begin(); it != outgoing.end();) {
      if (it->deadline <= now) {
        finish(it);
        it = outgoing.begin();
      } else {
        ++it;
      }
    }
  }

  std::optional<Clock::time_point> next_deadline() const {
    std::optional<Clock::time_point> out;
    for (const Outgoing& o : outgoing)
      if (!out || o.deadline < *out) out = o.deadline;
    return out;
  }

  // ---- reading another owner --------------------------------------------

  // Reads our property off our window (deleting it), with its type.
  std::optional<Bytes> take_property(xcb_atom_t* type) {
    xcb_get_property_reply_t* r = xcb_get_property_reply(
        c, xcb_get_property(c, 1, win, a_property, XCB_GET_PROPERTY_TYPE_ANY, 0, UINT32_MAX / 4),
        nullptr);
    if (r == nullptr) return std::nullopt;
    const auto bytes = static_cast<std::size_t>(xcb_get_property_value_length(r)) * (r->format / 8);
    const auto* p = static_cast<const std::uint8_t*>(xcb_get_property_value(r));
    Bytes out(p, p + bytes);
    if (type != nullptr) *type = r->type;
    std::free(r);
    return out;
  }

  Conv convert(xcb_atom_t target, Bytes& out, xcb_atom_t* type = nullptr) {
    xcb_delete_property(c, win, a_property);
    xcb_convert_selection(c, win, a_clipboard, target, a_property, XCB_CURRENT_TIME);
    xcb_flush(c);
    xcb_generic_event_t* ev = wait_event(
        [&](xcb_generic_event_t* e) {
          if ((e->response_type & 0x7F) != XCB_SELECTION_NOTIFY) return false;
          auto* n = reinterpret_cast<xcb_selection_notify_event_t*>(e);
          return n->requestor == win && n->selection == a_clipboard && n->target == target;
        },
        opt.answer_timeout);
    if (ev == nullptr) return Conv::no_answer;
    const xcb_atom_t got = reinterpret_cast<xcb_selection_notify_event_t*>(ev)->property;
    std::free(ev);
    if (got == XCB_ATOM_NONE) return Conv::refused;
    xcb_atom_t t = XCB_ATOM_NONE;
    auto first = take_property(&t);
    if (!first) return Conv::refused;
    if (t != a_incr) {
      if (first->size() > opt.max_read_bytes) return Conv::refused;
      out = std::move(*first);
      if (type != nullptr) *type = t;
      return Conv::data;
    }
    // Incremental: each new value of the property is the next piece, an
    // empty one the end. Deleting what we read asks for the next.
    xcb_flush(c);
    Bytes all;
    for (;;) {
      xcb_generic_event_t* pe = wait_event(
          [&](xcb_generic_event_t* e) {
            if ((e->response_type & 0x7F) != XCB_PROPERTY_NOTIFY) return false;
            auto* p = reinterpret_cast<xcb_property_notify_event_t*>(e);
            return p->window == win && p->atom == a_property && p->state == XCB_PROPERTY_NEW_VALUE;
          },
          opt.answer_timeout);
      if (pe == nullptr) return Conv::no_answer;
      std::free(pe);
      auto piece = take_property(&t);
      xcb_flush(c);
      if (!piece) return Conv::no_answer;
      if (piece->empty()) break;
      if (all.size() + piece->size() > opt.max_read_bytes) {
        // Too large: the owner is left to notice that nobody asks any more.
        return Conv::refused;
      }
      all.insert(all.end(), piece->begin(), piece->end());
    }
    out = std::move(all);
    if (type != nullptr) *type = t;
    return Conv::data;
  }

  // Who owns the selection: none, us, or someone else.
  enum class Owner { none, us, other };
  Owner selection_owner() {
    connect();
    if (c == nullptr) return Owner::none;
    if (owner && items) return Owner::us;
    xcb_get_selection_owner_reply_t* r =
        xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, a_clipboard), nullptr);
    const xcb_window_t w = r ? r->owner : xcb_window_t{XCB_WINDOW_NONE};
    std::free(r);
    // Our own window without items: a take-over that was lost on the way.
    if (w == XCB_WINDOW_NONE || w == win) return Owner::none;
    return Owner::other;
  }

  void fresh_cache() {
    if (cache_count == count && targets_read) return;
    cache.clear();
    offered.clear();
    targets_read = true;
    cache_count = count;
    Bytes list;
    xcb_atom_t type = XCB_ATOM_NONE;
    targets_status = convert(a_targets, list, &type);
    if (targets_status == Conv::data) {
      const std::size_t n = list.size() / 4;
      offered.resize(n);
      std::memcpy(offered.data(), list.data(), n * 4);
    }
  }

  bool offers(xcb_atom_t a) const {
    // An owner that refused TARGETS may still convert; one that did not
    // answer at all is not asked again.
    if (targets_status == Conv::refused) return true;
    return std::find(offered.begin(), offered.end(), a) != offered.end();
  }

  // The data of a pasteboard type from the other owner, converted to what
  // the pasteboard hands out; cached until the next change.
  std::optional<Bytes> fetch(std::string_view type) {
    fresh_cache();
    if (auto it = cache.find(type); it != cache.end()) return it->second;
    std::optional<Bytes> result;
    if (targets_status != Conv::no_answer) {
      std::vector<std::string_view> names;
      if (type == kTypeFileUrl) {
        names = {kUriList, kGnomeFiles};
      } else if (const TypeTargets* t = targets_of_type(type)) {
        names.assign(t->targets.begin(), t->targets.end());
        if (type == kTypeString) names.push_back("STRING");
      } else {
        names = {type};
      }
      for (std::string_view name : names) {
        const xcb_atom_t a = atom(name);
        if (a == XCB_ATOM_NONE || !offers(a)) continue;
        Bytes data;
        const Conv got = convert(a, data);
        if (got == Conv::no_answer) break;
        if (got != Conv::data) continue;
        if (name == "STRING") data = latin1_to_utf8(data);
        if (type == kTypeHtml) data = html_as_utf8(std::move(data));
        result = std::move(data);
        break;
      }
    }
    cache.emplace(std::string(type), result);
    return result;
  }

  std::optional<Bytes> read(std::string_view type, bool keep_cached) {
    switch (selection_owner()) {
      case Owner::none:
        return std::nullopt;
      case Owner::us: {
        const Bytes* d = own_data(*items, type);
        if (d == nullptr) return std::nullopt;
        return *d;
      }
      case Owner::other:
        break;
    }
    auto out = fetch(type);
    if (!keep_cached) cache.erase(std::string(type));
    return out;
  }

  std::vector<std::string> read_urls(std::size_t max) {
    switch (selection_owner()) {
      case Owner::none:
        return {};
      case Owner::us:
        return own_urls(*items, max);
      case Owner::other:
        break;
    }
    fresh_cache();
    std::vector<std::string> urls;
    for (const char* name : {kUriList, kGnomeFiles}) {
      const xcb_atom_t a = atom(name);
      if (targets_status == Conv::no_answer || !offers(a)) continue;
      Bytes data;
      const Conv got = convert(a, data);
      if (got == Conv::no_answer) break;
      if (got != Conv::data) continue;
      urls = url_lines(data, std::string_view(name) == kGnomeFiles);
      break;
    }
    if (urls.size() > max) urls.resize(max);
    return urls;
  }

  // ---- the thread -------------------------------------------------------

  void loop() {
    pthread_setname_np(pthread_self(), "pelm-x11-clip");
    for (;;) {
      connect();
      drain();
      std::deque<std::function<void()>> batch;
      bool stop = false;
      {
        std::lock_guard lock(mu);
        batch.swap(jobs);
        stop = stopping;
      }
      for (auto& job : batch) job();
      if (stop && batch.empty()) break;
      if (!batch.empty()) continue;
      drain();
      int timeout_ms = c == nullptr ? 2000 : 1000;
      if (auto d = next_deadline()) {
        const auto ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(*d - Clock::now()).count();
        timeout_ms = static_cast<int>(std::clamp<long long>(ms + 1, 0, timeout_ms));
      }
      pollfd p[2] = {{wake_fd, POLLIN, 0}, {c ? xcb_get_file_descriptor(c) : -1, POLLIN, 0}};
      ::poll(p, c ? 2 : 1, timeout_ms);
      if (p[0].revents & POLLIN) {
        std::uint64_t v = 0;
        [[maybe_unused]] ssize_t n = ::read(wake_fd, &v, sizeof v);
      }
    }
    // What is still shown stays shown by nobody once we are gone; the kept
    // files are left in place (a clipboard manager may have taken the
    // references) for the staging area's own clean-up to bound.
    if (kept) new std::shared_ptr<const void>(std::move(kept));
    disconnect();
  }
};

X11Pasteboard::X11Pasteboard(X11PasteboardOptions options) : impl_(std::make_shared<Impl>()) {
  impl_->opt = std::move(options);
  impl_->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (impl_->wake_fd < 0) return;
  {
    std::lock_guard lock(impl_->mu);
    impl_->thread = std::thread([impl = impl_.get()] { impl->loop(); });
  }
  // The first connection is made before anyone reads the change count, so
  // that every change after that is seen.
  impl_->call<bool>([] { return true; }, false, std::chrono::seconds(5));
}

X11Pasteboard::~X11Pasteboard() {
  {
    std::lock_guard lock(impl_->mu);
    impl_->stopping = true;
  }
  if (impl_->wake_fd >= 0) impl_->wake();
  if (impl_->thread.joinable()) impl_->thread.join();
}

bool X11Pasteboard::available() const {
  return impl_->call<bool>(
      [impl = impl_.get()] {
        impl->connect();
        return impl->c != nullptr;
      },
      false);
}

std::uint64_t X11Pasteboard::change_count() const { return impl_->count.load(); }

std::optional<std::size_t> X11Pasteboard::length_for_type(std::string_view type) const {
  return impl_->call<std::optional<std::size_t>>(
      [impl = impl_.get(), t = std::string(type)]() -> std::optional<std::size_t> {
        auto d = impl->read(t, true);
        if (!d) return std::nullopt;
        return d->size();
      },
      std::nullopt);
}

std::optional<Bytes> X11Pasteboard::data_for_type(std::string_view type) const {
  return impl_->call<std::optional<Bytes>>(
      [impl = impl_.get(), t = std::string(type)] { return impl->read(t, false); }, std::nullopt);
}

std::vector<std::string> X11Pasteboard::file_urls(std::size_t max) const {
  return impl_->call<std::vector<std::string>>(
      [impl = impl_.get(), max] { return impl->read_urls(max); }, {});
}

std::uint64_t X11Pasteboard::clear_contents() {
  return impl_->call<std::uint64_t>([impl = impl_.get()] { return impl->take_over(); },
                                    impl_->count.load());
}

bool X11Pasteboard::write_items(std::vector<Item> items) {
  auto shared = std::make_shared<std::vector<Item>>(std::move(items));
  return impl_->call<bool>(
      [impl = impl_.get(), shared] { return impl->add_items(std::move(*shared)); }, false);
}

void X11Pasteboard::keep_while_shown(std::shared_ptr<const void> keep) {
  // Not taken (nothing of ours is shown), it is released with the job.
  impl_->call<bool>(
      [impl = impl_.get(), keep = std::move(keep)]() mutable {
        if (impl->owner && impl->items) {
          impl->kept = std::move(keep);
        } else {
          keep.reset();
        }
        return true;
      },
      false);
}

bool X11Pasteboard::owns_selection() const { return impl_->owner.load(); }

}  // namespace linux_host::pasteboard
