#include "linux-host/facilities/x11/selection_reply.hpp"
#include "linux-host/facilities/x11/x11_pasteboard_impl.hpp"

namespace linux_host::pasteboard {

using namespace x11_selection;
using namespace formats;

std::optional<Bytes> X11Pasteboard::Impl::take_property(xcb_atom_t* type) {
  xcb_get_property_reply_t* r = xcb_get_property_reply(
      c, xcb_get_property(c, 1, win, a_property, XCB_GET_PROPERTY_TYPE_ANY, 0, UINT32_MAX / 4),
      nullptr);
  if (r == nullptr) return std::nullopt;
  Bytes out = property_value(*r);
  if (type != nullptr) *type = r->type;
  std::free(r);
  return out;
}

X11Pasteboard::Impl::Conv X11Pasteboard::Impl::convert(xcb_atom_t target, Bytes& out,
                                                       xcb_atom_t* type) {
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

X11Pasteboard::Impl::Owner X11Pasteboard::Impl::selection_owner() {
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

void X11Pasteboard::Impl::fresh_cache() {
  if (cache_count == count && targets_read) return;
  cache.clear();
  offered.clear();
  targets_read = true;
  cache_count = count;
  Bytes list;
  xcb_atom_t type = XCB_ATOM_NONE;
  targets_status = convert(a_targets, list, &type);
  if (targets_status == Conv::data) offered = target_atoms(list);
}

bool X11Pasteboard::Impl::offers(xcb_atom_t a) const {
  // An owner that refused TARGETS may still convert; one that did not
  // answer at all is not asked again.
  if (targets_status == Conv::refused) return true;
  return std::find(offered.begin(), offered.end(), a) != offered.end();
}

std::optional<Bytes> X11Pasteboard::Impl::fetch(std::string_view type) {
  fresh_cache();
  if (auto it = cache.find(type); it != cache.end()) return it->second;
  std::optional<Bytes> result;
  if (targets_status != Conv::no_answer) {
    for (const std::string& name : read_names(type)) {
      const xcb_atom_t a = atom(name);
      if (a == XCB_ATOM_NONE || !offers(a)) continue;
      Bytes data;
      const Conv got = convert(a, data);
      if (got == Conv::no_answer) break;
      if (got != Conv::data) continue;
      result = as_type(name, type, std::move(data));
      break;
    }
  }
  cache.emplace(std::string(type), result);
  return result;
}

std::optional<Bytes> X11Pasteboard::Impl::read(std::string_view type, bool keep_cached) {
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

std::vector<std::string> X11Pasteboard::Impl::read_urls(std::size_t max) {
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

}  // namespace linux_host::pasteboard
