#include "linux-host/facilities/x11/x11_pasteboard_impl.hpp"

namespace linux_host::pasteboard {

using namespace x11_selection;
using namespace formats;

xcb_timestamp_t X11Pasteboard::Impl::server_time() {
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

std::uint64_t X11Pasteboard::Impl::take_over() {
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

bool X11Pasteboard::Impl::add_items(std::vector<Item> more) {
  if (c == nullptr || !owner) return false;
  auto all = std::make_shared<std::vector<Item>>(*items);
  for (Item& item : more) all->push_back(std::move(item));
  items = std::move(all);
  return true;
}

std::vector<xcb_atom_t> X11Pasteboard::Impl::offered_targets(const std::vector<Item>& list) {
  std::vector<xcb_atom_t> out{a_targets, a_timestamp};
  for (const std::string& name : offered_names(list)) {
    const xcb_atom_t a = atom(name);
    if (a != XCB_ATOM_NONE && std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
  }
  return out;
}

std::shared_ptr<const Bytes> X11Pasteboard::Impl::served_data(const std::vector<Item>& list,
                                                              xcb_atom_t target) {
  const std::string name = atom_name(target);
  if (name.empty()) return nullptr;
  auto data = served(list, name);
  return data ? std::make_shared<const Bytes>(std::move(*data)) : nullptr;
}

void X11Pasteboard::Impl::serve(const xcb_selection_request_event_t& r) {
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

std::size_t X11Pasteboard::Impl::chunk_size() const {
  const std::size_t room = max_request_bytes > 1024 ? max_request_bytes - 1024 : 1024;
  return std::min(opt.incr_threshold, room);
}

void X11Pasteboard::Impl::start_increments(xcb_window_t requestor, xcb_atom_t property,
                                           xcb_atom_t type, std::shared_ptr<const Bytes> data) {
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

void X11Pasteboard::Impl::next_increment(xcb_window_t requestor, xcb_atom_t property) {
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

void X11Pasteboard::Impl::finish(std::vector<Outgoing>::iterator it) {
  const xcb_window_t requestor = it->requestor;
  outgoing.erase(it);
  const bool more = std::any_of(outgoing.begin(), outgoing.end(),
                                [&](const Outgoing& o) { return o.requestor == requestor; });
  if (!more) {
    const std::uint32_t none = 0;
    xcb_change_window_attributes(c, requestor, XCB_CW_EVENT_MASK, &none);
  }
}

void X11Pasteboard::Impl::expire_outgoing() {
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

std::optional<Clock::time_point> X11Pasteboard::Impl::next_deadline() const {
  std::optional<Clock::time_point> out;
  for (const Outgoing& o : outgoing)
    if (!out || o.deadline < *out) out = o.deadline;
  return out;
}

}  // namespace linux_host::pasteboard
