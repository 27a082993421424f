#include "linux-host/facilities/x11/x11_pasteboard.hpp"

#include "linux-host/facilities/x11/x11_pasteboard_impl.hpp"

namespace linux_host::pasteboard {

using namespace x11_selection;

void X11Pasteboard::Impl::wake() {
  const std::uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(wake_fd, &one, sizeof one);
}

xcb_atom_t X11Pasteboard::Impl::atom(std::string_view name) {
  if (auto it = atoms.find(name); it != atoms.end()) return it->second;
  xcb_intern_atom_reply_t* r = xcb_intern_atom_reply(
      c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(name.size()), name.data()), nullptr);
  const xcb_atom_t a = r ? r->atom : xcb_atom_t{XCB_ATOM_NONE};
  std::free(r);
  if (a != XCB_ATOM_NONE) atoms.emplace(std::string(name), a);
  return a;
}

std::string X11Pasteboard::Impl::atom_name(xcb_atom_t a) {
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

void X11Pasteboard::Impl::connect() {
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

void X11Pasteboard::Impl::disconnect() {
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

void X11Pasteboard::Impl::drop_kept() {
  // What is kept may remove a staged folder when released: that runs
  // here, never under the job lock.
  std::shared_ptr<const void> released = std::move(kept);
}

void X11Pasteboard::Impl::handle(xcb_generic_event_t* ev) {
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

void X11Pasteboard::Impl::drain() {
  if (c == nullptr) return;
  while (xcb_generic_event_t* ev = xcb_poll_for_event(c)) {
    handle(ev);
    std::free(ev);
  }
  expire_outgoing();
  xcb_flush(c);
  if (xcb_connection_has_error(c)) disconnect();
}

xcb_generic_event_t* X11Pasteboard::Impl::wait_event(
    const std::function<bool(xcb_generic_event_t*)>& want, std::chrono::milliseconds timeout) {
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

void X11Pasteboard::Impl::loop() {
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
