// The outputs of a Wayland compositor as its global (logical) space places
// them, for any backend with a client connection of its own (wlroots, KWin):
// wl_output says an output's mode in pixels, its transform and an integer
// scale, but a compositor that scales by a fraction (sway's 1.5) rounds that
// scale up, and where the output lies in the space it says in
// zxdg_output_v1 alone (wl_output.geometry is (0,0) for every output of
// sway). XdgOutputs binds both for every output and gives each one's place
// and size in the global space, its name, and its scale: the pixels of its
// frames per logical unit, fractional where the compositor's is.
//
// Without the xdg-output manager (a compositor that lacks it), the place is
// wl_output.geometry's and the size the mode divided by the integer scale.
//
// The caller feeds it its registry's events and dispatches the connection;
// it has no lock of its own: the caller serializes every call with its
// dispatching (as WlrSession does under its mutex). Outputs that go stay
// (marked gone) until destroy(), so that a proxy handed out is never
// destroyed under a request that names it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

struct wl_registry;
struct wl_output;
struct zxdg_output_manager_v1;
struct zxdg_output_v1;

namespace linux_host::wayland {

struct LogicalOutput {
  std::uint32_t global = 0;  // the wl_output's name in the registry
  wl_output* proxy = nullptr;
  std::string name;  // "HEADLESS-1", "DP-1", ...; "output-<global>" until said
  std::string description;
  // The place and size in the global space (logical units).
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
  // The current mode in pixels (before the transform), the transform, and
  // wl_output's integer scale.
  std::int32_t pixel_width = 0;
  std::int32_t pixel_height = 0;
  std::int32_t transform = 0;
  std::int32_t integer_scale = 1;
  // Pixels of the output's frame per logical unit.
  double scale = 1.0;
  // Whether the place and size came from xdg-output.
  bool logical = false;
};

class XdgOutputs {
 public:
  // `changed` is called (on the dispatching thread) when an output has been
  // described anew (wl_output.done, xdg_output.done) or went.
  explicit XdgOutputs(std::function<void()> changed = {});
  ~XdgOutputs();
  XdgOutputs(const XdgOutputs&) = delete;
  XdgOutputs& operator=(const XdgOutputs&) = delete;

  // From the registry's global event: binds a wl_output (up to version 4)
  // or the xdg-output manager (up to version 3); false for any other
  // interface. Either may come first.
  bool add_global(wl_registry* registry, std::uint32_t name, const char* interface,
                  std::uint32_t version);
  // From the registry's global_remove event: true when it was an output.
  bool remove_global(std::uint32_t name);

  // The outputs that have a mode, in the order the compositor announced
  // them, gone ones left out.
  std::vector<LogicalOutput> outputs() const;
  bool has_manager() const { return manager_ != nullptr; }

  // Destroys every proxy it made; before the connection is closed.
  void destroy();

  struct Entry;
  struct Listeners;

 private:
  void attach(Entry& e);
  std::function<void()> changed_;
  zxdg_output_manager_v1* manager_ = nullptr;
  std::uint32_t manager_global_ = 0;
  std::vector<std::unique_ptr<Entry>> entries_;
};

// The scale of an output whose mode is `pixel_width` x `pixel_height`
// pixels (before `transform`) and `logical_width` x `logical_height` in the
// global space; `integer_scale` when the logical size is not known.
double output_scale(std::int32_t pixel_width, std::int32_t pixel_height, std::int32_t transform,
                    std::int32_t logical_width, std::int32_t logical_height,
                    std::int32_t integer_scale);

}  // namespace linux_host::wayland
