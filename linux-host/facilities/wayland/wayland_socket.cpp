#include "linux-host/facilities/wayland/wayland_socket.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <wayland-client.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace linux_host::wayland {

namespace {

void on_done(void* data, wl_callback*, std::uint32_t) { *static_cast<bool*>(data) = true; }

const wl_callback_listener kSyncListener = {on_done};

constexpr std::uint32_t kKeymapFormatXkb = 1;

void on_keymap(void* data, wl_keyboard*, std::uint32_t format, std::int32_t fd,
               std::uint32_t size) {
  auto& text = *static_cast<std::string*>(data);
  if (format == kKeymapFormatXkb && size > 0 && size < (64u << 20)) {
    void* map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (map != MAP_FAILED) {
      text.assign(static_cast<const char*>(map), size);
      ::munmap(map, size);
    }
  }
  ::close(fd);
}
void on_enter(void*, wl_keyboard*, std::uint32_t, wl_surface*, wl_array*) {}
void on_leave(void*, wl_keyboard*, std::uint32_t, wl_surface*) {}
void on_key(void*, wl_keyboard*, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t) {}
void on_modifiers(void*, wl_keyboard*, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t,
                  std::uint32_t) {}
void on_repeat(void*, wl_keyboard*, std::int32_t, std::int32_t) {}
const wl_keyboard_listener kKeyboardListener = {on_keymap, on_enter,     on_leave,
                                                on_key,    on_modifiers, on_repeat};

struct FirstSeat {
  std::uint32_t name = 0;
  std::uint32_t version = 0;
  std::uint32_t caps = 0;
};

void on_global(void* data, wl_registry*, std::uint32_t name, const char* interface,
               std::uint32_t version) {
  auto& seat = *static_cast<FirstSeat*>(data);
  if (seat.name == 0 && std::strcmp(interface, wl_seat_interface.name) == 0) {
    seat.name = name;
    seat.version = version;
  }
}
void on_global_remove(void*, wl_registry*, std::uint32_t) {}
const wl_registry_listener kRegistryListener = {on_global, on_global_remove};

void on_capabilities(void* data, wl_seat*, std::uint32_t caps) {
  static_cast<FirstSeat*>(data)->caps = caps;
}
void on_name(void*, wl_seat*, const char*) {}
const wl_seat_listener kSeatListener = {on_capabilities, on_name};

}  // namespace

std::string seat_keymap(wl_display* display, wl_seat* seat, std::chrono::milliseconds timeout) {
  std::string text;
  wl_keyboard* kb = wl_seat_get_keyboard(seat);
  if (kb == nullptr) return text;
  wl_keyboard_add_listener(kb, &kKeyboardListener, &text);
  if (!roundtrip(display, timeout)) text.clear();
  if (wl_keyboard_get_version(kb) >= WL_KEYBOARD_RELEASE_SINCE_VERSION) {
    wl_keyboard_release(kb);
  } else {
    wl_keyboard_destroy(kb);
  }
  return text;
}

std::string seat_keymap_at(const std::string& path, std::chrono::milliseconds timeout) {
  DisplayPtr display = connect_display(path);
  if (!display) return "";
  FirstSeat first;
  wl_registry* registry = wl_display_get_registry(display.get());
  wl_registry_add_listener(registry, &kRegistryListener, &first);
  std::string text;
  if (roundtrip(display.get(), timeout) && first.name != 0) {
    auto* seat = static_cast<wl_seat*>(wl_registry_bind(registry, first.name, &wl_seat_interface,
                                                        std::min<std::uint32_t>(first.version, 5)));
    wl_seat_add_listener(seat, &kSeatListener, &first);
    if (roundtrip(display.get(), timeout) && (first.caps & WL_SEAT_CAPABILITY_KEYBOARD) != 0) {
      text = seat_keymap(display.get(), seat, timeout);
    }
    wl_seat_destroy(seat);
  }
  wl_registry_destroy(registry);
  return text;
}

void DisplayCloser::operator()(wl_display* d) const noexcept { wl_display_disconnect(d); }

DisplayPtr connect_display(const std::string& path) {
  sockaddr_un addr{};
  if (path.empty() || path.size() >= sizeof addr.sun_path) return nullptr;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return nullptr;
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return nullptr;
  }
  // libwayland owns the descriptor from here on, also when it fails.
  return DisplayPtr(wl_display_connect_to_fd(fd));
}

Dispatch dispatch_until(wl_display* display, const std::function<bool()>& done,
                        std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  const int fd = wl_display_get_fd(display);
  while (true) {
    while (wl_display_prepare_read(display) != 0) {
      if (wl_display_dispatch_pending(display) < 0) return Dispatch::broken;
    }
    if (done()) {
      wl_display_cancel_read(display);
      return Dispatch::done;
    }
    if (wl_display_flush(display) < 0 && errno != EAGAIN) {
      wl_display_cancel_read(display);
      return Dispatch::broken;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    const int n = ::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
    if (n <= 0) {
      wl_display_cancel_read(display);
      if (n < 0 && errno == EINTR) continue;
      return n < 0 ? Dispatch::broken : Dispatch::timed_out;
    }
    if (wl_display_read_events(display) < 0 || wl_display_dispatch_pending(display) < 0) {
      return Dispatch::broken;
    }
  }
}

bool roundtrip(wl_display* display, std::chrono::milliseconds timeout) {
  bool done = false;
  wl_callback* callback = wl_display_sync(display);
  if (callback == nullptr) return false;
  wl_callback_add_listener(callback, &kSyncListener, &done);
  const Dispatch d = dispatch_until(
      display, [&] { return done; }, timeout);
  wl_callback_destroy(callback);
  return d == Dispatch::done;
}

}  // namespace linux_host::wayland
