#include "linux-host/facilities/wayland/xdg_output.hpp"

#include <wayland-client.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "xdg-output-unstable-v1-client-protocol.h"

namespace linux_host::wayland {

struct XdgOutputs::Entry {
  XdgOutputs* owner = nullptr;
  LogicalOutput info;
  zxdg_output_v1* xdg = nullptr;
  bool gone = false;
  // What each side said; the place and size are made from them.
  std::int32_t geometry_x = 0;
  std::int32_t geometry_y = 0;
  bool xdg_position = false;
  bool xdg_size = false;
  std::int32_t xdg_x = 0;
  std::int32_t xdg_y = 0;
  std::int32_t xdg_width = 0;
  std::int32_t xdg_height = 0;

  void recompute() {
    std::int32_t w = info.pixel_width, h = info.pixel_height;
    // A quarter turn swaps the sides.
    if ((info.transform & 1) != 0) std::swap(w, h);
    const std::int32_t integer = info.integer_scale > 0 ? info.integer_scale : 1;
    info.x = xdg_position ? xdg_x : geometry_x;
    info.y = xdg_position ? xdg_y : geometry_y;
    info.width = xdg_size ? xdg_width : w / integer;
    info.height = xdg_size ? xdg_height : h / integer;
    info.scale = output_scale(info.pixel_width, info.pixel_height, info.transform, info.width,
                              info.height, integer);
    info.logical = xdg_position && xdg_size;
  }
  void changed() const {
    if (owner->changed_) owner->changed_();
  }
};

struct XdgOutputs::Listeners {
  static Entry& of(void* data) { return *static_cast<Entry*>(data); }

  static void geometry(void* data, wl_output*, std::int32_t x, std::int32_t y, std::int32_t,
                       std::int32_t, std::int32_t, const char*, const char*,
                       std::int32_t transform) {
    Entry& e = of(data);
    e.geometry_x = x;
    e.geometry_y = y;
    e.info.transform = transform;
    e.recompute();
  }
  static void mode(void* data, wl_output*, std::uint32_t flags, std::int32_t width,
                   std::int32_t height, std::int32_t) {
    if ((flags & WL_OUTPUT_MODE_CURRENT) == 0) return;
    Entry& e = of(data);
    e.info.pixel_width = width;
    e.info.pixel_height = height;
    e.recompute();
  }
  static void done(void* data, wl_output*) { of(data).changed(); }
  static void scale(void* data, wl_output*, std::int32_t factor) {
    Entry& e = of(data);
    e.info.integer_scale = factor;
    e.recompute();
  }
  static void name(void* data, wl_output*, const char* name) {
    if (name != nullptr) of(data).info.name = name;
  }
  static void description(void* data, wl_output*, const char* text) {
    if (text != nullptr) of(data).info.description = text;
  }

  static void logical_position(void* data, zxdg_output_v1*, std::int32_t x, std::int32_t y) {
    Entry& e = of(data);
    e.xdg_position = true;
    e.xdg_x = x;
    e.xdg_y = y;
    e.recompute();
  }
  static void logical_size(void* data, zxdg_output_v1*, std::int32_t width, std::int32_t height) {
    Entry& e = of(data);
    e.xdg_size = width > 0 && height > 0;
    e.xdg_width = width;
    e.xdg_height = height;
    e.recompute();
  }
  static void xdg_done(void* data, zxdg_output_v1*) { of(data).changed(); }
  static void xdg_name(void* data, zxdg_output_v1*, const char* name) {
    if (name != nullptr) of(data).info.name = name;
  }
  static void xdg_description(void* data, zxdg_output_v1*, const char* text) {
    if (text != nullptr) of(data).info.description = text;
  }
};

namespace {

const wl_output_listener kOutputListener = {
    XdgOutputs::Listeners::geometry, XdgOutputs::Listeners::mode,
    XdgOutputs::Listeners::done,     XdgOutputs::Listeners::scale,
    XdgOutputs::Listeners::name,     XdgOutputs::Listeners::description};
const zxdg_output_v1_listener kXdgOutputListener = {
    XdgOutputs::Listeners::logical_position, XdgOutputs::Listeners::logical_size,
    XdgOutputs::Listeners::xdg_done, XdgOutputs::Listeners::xdg_name,
    XdgOutputs::Listeners::xdg_description};

}  // namespace

double output_scale(std::int32_t pixel_width, std::int32_t pixel_height, std::int32_t transform,
                    std::int32_t logical_width, std::int32_t logical_height,
                    std::int32_t integer_scale) {
  if ((transform & 1) != 0) std::swap(pixel_width, pixel_height);
  if (logical_width > 0 && pixel_width > 0) {
    return static_cast<double>(pixel_width) / logical_width;
  }
  if (logical_height > 0 && pixel_height > 0) {
    return static_cast<double>(pixel_height) / logical_height;
  }
  return integer_scale > 0 ? integer_scale : 1.0;
}

XdgOutputs::XdgOutputs(std::function<void()> changed) : changed_(std::move(changed)) {}

XdgOutputs::~XdgOutputs() = default;

bool XdgOutputs::add_global(wl_registry* registry, std::uint32_t name, const char* interface,
                            std::uint32_t version) {
  if (interface == nullptr) return false;
  if (std::strcmp(interface, zxdg_output_manager_v1_interface.name) == 0) {
    if (manager_ != nullptr) return true;
    manager_ = static_cast<zxdg_output_manager_v1*>(wl_registry_bind(
        registry, name, &zxdg_output_manager_v1_interface, std::min<std::uint32_t>(version, 3)));
    manager_global_ = name;
    // The outputs bound before the manager came.
    for (auto& e : entries_) {
      if (!e->gone) attach(*e);
    }
    return true;
  }
  if (std::strcmp(interface, wl_output_interface.name) != 0) return false;
  auto e = std::make_unique<Entry>();
  e->owner = this;
  e->info.global = name;
  e->info.name = "output-" + std::to_string(name);
  e->info.proxy = static_cast<wl_output*>(
      wl_registry_bind(registry, name, &wl_output_interface, std::min<std::uint32_t>(version, 4)));
  if (e->info.proxy == nullptr) return true;
  wl_output_add_listener(e->info.proxy, &kOutputListener, e.get());
  attach(*e);
  entries_.push_back(std::move(e));
  return true;
}

void XdgOutputs::attach(Entry& e) {
  if (manager_ == nullptr || e.xdg != nullptr) return;
  e.xdg = zxdg_output_manager_v1_get_xdg_output(manager_, e.info.proxy);
  if (e.xdg != nullptr) zxdg_output_v1_add_listener(e.xdg, &kXdgOutputListener, &e);
}

bool XdgOutputs::remove_global(std::uint32_t name) {
  if (manager_ != nullptr && name == manager_global_) {
    // The manager went: the places known stay as they were last said.
    zxdg_output_manager_v1_destroy(manager_);
    manager_ = nullptr;
    manager_global_ = 0;
    return false;
  }
  for (auto& e : entries_) {
    if (e->info.global == name && !e->gone) {
      e->gone = true;
      e->changed();
      return true;
    }
  }
  return false;
}

std::vector<LogicalOutput> XdgOutputs::outputs() const {
  std::vector<LogicalOutput> out;
  for (const auto& e : entries_) {
    if (!e->gone && e->info.pixel_width > 0) out.push_back(e->info);
  }
  return out;
}

void XdgOutputs::destroy() {
  for (auto& e : entries_) {
    if (e->xdg != nullptr) zxdg_output_v1_destroy(e->xdg);
    if (e->info.proxy == nullptr) continue;
    if (wl_output_get_version(e->info.proxy) >= WL_OUTPUT_RELEASE_SINCE_VERSION) {
      wl_output_release(e->info.proxy);
    } else {
      wl_output_destroy(e->info.proxy);
    }
  }
  entries_.clear();
  if (manager_ != nullptr) zxdg_output_manager_v1_destroy(manager_);
  manager_ = nullptr;
  manager_global_ = 0;
}

}  // namespace linux_host::wayland
