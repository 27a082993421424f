#include "linux-host/facilities/wayland/backend_probe.hpp"

#include <dirent.h>
#include <grp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <systemd/sd-bus.h>
#include <unistd.h>
#include <wayland-client.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>

#include "linux-host/facilities/wayland/wayland_socket.hpp"

namespace linux_host::wayland {

namespace {

constexpr const char* kScreenCastName = "org.gnome.Mutter.ScreenCast";
constexpr const char* kScreenCastPath = "/org/gnome/Mutter/ScreenCast";
constexpr const char* kRemoteDesktopName = "org.gnome.Mutter.RemoteDesktop";
constexpr const char* kRemoteDesktopPath = "/org/gnome/Mutter/RemoteDesktop";
constexpr const char* kKWinName = "org.kde.KWin";
// RemoteDesktop's SupportedDeviceTypes bits.
constexpr std::uint32_t kDeviceKeyboard = 1;
constexpr std::uint32_t kDevicePointer = 2;

struct BusCloser {
  void operator()(sd_bus* bus) const noexcept { sd_bus_flush_close_unref(bus); }
};
using Bus = std::unique_ptr<sd_bus, BusCloser>;

bool is_socket(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

std::optional<std::string> env_value(const Environment& env, std::string_view key) {
  for (const auto& [k, v] : env) {
    if (k == key && !v.empty()) return v;
  }
  return std::nullopt;
}

// A property of mutter's interface, read within the bus's call timeout.
template <class T>
std::optional<T> property(sd_bus* bus, const char* name, const char* path, const char* member,
                          char type) {
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  const int rc = sd_bus_call_method(bus, name, path, "org.freedesktop.DBus.Properties", "Get",
                                    &error, &reply, "ss", name, member);
  sd_bus_error_free(&error);
  if (rc < 0) return std::nullopt;
  const auto value = read_property_reply(reply, type);
  sd_bus_message_unref(reply);
  if (!value) return std::nullopt;
  return static_cast<T>(*value);
}

void probe_mutter(const std::string& address, std::chrono::milliseconds timeout,
                  BackendProbe& out) {
  if (address.empty()) return;
  sd_bus* raw = nullptr;
  if (sd_bus_new(&raw) < 0) return;
  Bus bus(raw);
  const auto usec = static_cast<std::uint64_t>(timeout.count()) * 1000;
  if (sd_bus_set_address(bus.get(), address.c_str()) < 0) return;
  sd_bus_set_bus_client(bus.get(), 1);
  sd_bus_set_method_call_timeout(bus.get(), usec);
  if (sd_bus_start(bus.get()) < 0) return;
  const auto version =
      property<std::int32_t>(bus.get(), kScreenCastName, kScreenCastPath, "Version", 'i');
  const auto devices = property<std::uint32_t>(bus.get(), kRemoteDesktopName, kRemoteDesktopPath,
                                               "SupportedDeviceTypes", 'u');
  note_mutter_answers(out, version, devices);
  // KWin's name on the bus: whether someone owns it, asked of the bus.
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  if (sd_bus_call_method(bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                         "org.freedesktop.DBus", "NameHasOwner", &error, &reply, "s",
                         kKWinName) >= 0) {
    int owned = 0;
    if (sd_bus_message_read(reply, "b", &owned) >= 0) out.kwin_bus = owned != 0;
  }
  sd_bus_message_unref(reply);
  sd_bus_error_free(&error);
}

void on_global(void* data, wl_registry*, std::uint32_t, const char* interface,
               std::uint32_t version) {
  if (interface != nullptr) note_global(*static_cast<BackendProbe*>(data), interface, version);
}

void on_global_remove(void*, wl_registry*, std::uint32_t) {}

const wl_registry_listener kRegistryListener = {on_global, on_global_remove};

void probe_wlroots(const std::string& socket_path, std::chrono::milliseconds timeout,
                   BackendProbe& out) {
  if (socket_path.empty()) return;
  auto display = connect_display(socket_path);
  if (!display) return;
  out.wayland_connects = true;
  wl_registry* registry = wl_display_get_registry(display.get());
  if (registry == nullptr) return;
  wl_registry_add_listener(registry, &kRegistryListener, &out);
  // One bounded round trip delivers every global.
  if (!roundtrip(display.get(), timeout)) {
    out.wayland_timed_out = true;
    out.screencopy = out.virtual_pointer = out.virtual_keyboard = out.data_control = false;
    out.kde_globals = out.kwin_screencast = false;
    out.fake_input_version = 0;
  }
  wl_registry_destroy(registry);
}

// Fake input types keys from this version on.
constexpr std::uint32_t kFakeInputKeys = 4;

}  // namespace

std::optional<std::uint32_t> read_property_reply(sd_bus_message* reply, char type) {
  if (reply == nullptr || (type != 'i' && type != 'u')) return std::nullopt;
  const char contents[] = {type, '\0'};
  if (sd_bus_message_enter_container(reply, 'v', contents) <= 0) return std::nullopt;
  std::uint32_t value = 0;
  if (sd_bus_message_read_basic(reply, type, &value) <= 0) return std::nullopt;
  return value;
}

void note_mutter_answers(BackendProbe& out, std::optional<std::int32_t> screen_cast_version,
                         std::optional<std::uint32_t> device_types) {
  out.screen_cast = screen_cast_version.has_value();
  out.remote_desktop = device_types.has_value();
  if (device_types) {
    out.keyboard = (*device_types & kDeviceKeyboard) != 0;
    out.pointer = (*device_types & kDevicePointer) != 0;
  }
}

void note_global(BackendProbe& out, std::string_view name, std::uint32_t version) {
  if (name == "zwlr_screencopy_manager_v1") out.screencopy = true;
  if (name == "zwlr_virtual_pointer_manager_v1") out.virtual_pointer = true;
  if (name == "zwp_virtual_keyboard_manager_v1") out.virtual_keyboard = true;
  if (name == "zwlr_data_control_manager_v1") out.data_control = true;
  if (name == "org_kde_plasma_shell" || name == "kde_output_device_v2") out.kde_globals = true;
  if (name == "zkde_screencast_unstable_v1") out.kwin_screencast = true;
  if (name == "org_kde_kwin_fake_input") {
    out.fake_input_version = std::max(out.fake_input_version, version);
  }
}

bool BackendProbe::kwin_keys() const { return fake_input_version >= kFakeInputKeys; }

bool BackendProbe::kwin_granted() const { return kwin_screencast && kwin_keys(); }

std::string find_wayland_socket(std::string_view wayland_display, std::string_view runtime_dir) {
  if (!wayland_display.empty()) {
    std::string path(wayland_display);
    if (path.front() != '/') {
      if (runtime_dir.empty()) return "";
      path = std::string(runtime_dir) + "/" + path;
    }
    return is_socket(path) ? path : "";
  }
  if (runtime_dir.empty()) return "";
  DIR* dir = ::opendir(std::string(runtime_dir).c_str());
  if (dir == nullptr) return "";
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(dir)) {
    const std::string_view name(e->d_name);
    if (name.starts_with("wayland-") && !name.ends_with(".lock")) names.emplace_back(name);
  }
  ::closedir(dir);
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    const std::string path = std::string(runtime_dir) + "/" + name;
    if (is_socket(path)) return path;
  }
  return "";
}

Endpoints endpoints_of(const Environment& env) {
  Endpoints out;
  const std::string runtime = env_value(env, "XDG_RUNTIME_DIR").value_or("");
  if (auto bus = env_value(env, "DBUS_SESSION_BUS_ADDRESS")) {
    out.bus_address = *bus;
  } else if (!runtime.empty() && is_socket(runtime + "/bus")) {
    out.bus_address = "unix:path=" + runtime + "/bus";
  }
  out.wayland_socket = find_wayland_socket(env_value(env, "WAYLAND_DISPLAY").value_or(""), runtime);
  return out;
}

Endpoints own_endpoints() {
  Environment env;
  for (const char* key : {"XDG_RUNTIME_DIR", "DBUS_SESSION_BUS_ADDRESS", "WAYLAND_DISPLAY"}) {
    if (const char* v = std::getenv(key)) env.emplace_back(key, v);
  }
  return endpoints_of(env);
}

BackendProbe probe(const Endpoints& where, std::chrono::milliseconds timeout) {
  BackendProbe out;
  probe_wlroots(where.wayland_socket, timeout, out);
  probe_mutter(where.bus_address, timeout, out);
  return out;
}

BackendProbe probe_as(uid_t uid, gid_t gid, const Endpoints& where,
                      std::chrono::milliseconds timeout) {
  if (::geteuid() == uid) return probe(where, timeout);
  BackendProbe out;
  // The raw system calls change this thread's credentials alone (the C
  // library's wrappers would change every thread's). The thread ends with
  // them, so they are never taken back.
  out.own_grants = false;
  std::thread worker([&] {
    const gid_t groups[] = {gid};
    if (::syscall(SYS_setgroups, 1, groups) != 0) return;
    if (::syscall(SYS_setresgid, gid, gid, gid) != 0) return;
    if (::syscall(SYS_setresuid, uid, uid, uid) != 0) return;
    out = probe(where, timeout);
    out.own_grants = false;
  });
  worker.join();
  return out;
}

}  // namespace linux_host::wayland
