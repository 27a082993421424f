// The displays of a Wayland backend as its session lists them: numbered in
// the session's order, the main display the monitor that says it is primary
// (a compositor's outputs say nothing of it: then the first), first among
// the active ones; none without a session. A stand-in session lists them.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "linux-host/facilities/wayland/compositor_displays.hpp"
#include "linux-host/facilities/wayland/xdg_output.hpp"

namespace {

namespace wl = linux_host::wayland;
using linux_host::display::Rect;

// A recorded monitor that may be primary, as mutter's are.
struct Recorded {
  std::int32_t x = 0, y = 0, width = 0, height = 0;
  bool primary = false;
};

template <class Monitor>
struct StandIn {
  std::vector<Monitor> list;
  std::vector<Monitor> monitors() const { return list; }
  static std::shared_ptr<StandIn> current() { return held; }
  static inline std::shared_ptr<StandIn> held;
};

using Outputs = StandIn<wl::LogicalOutput>;
using Monitors = StandIn<Recorded>;
using OutputDisplays = wl::SessionDisplays<&Outputs::current, &Outputs::monitors>;
using MonitorDisplays = wl::SessionDisplays<&Monitors::current, &Monitors::monitors>;

wl::LogicalOutput output(std::int32_t x, std::int32_t y, std::int32_t width, std::int32_t height) {
  wl::LogicalOutput o;
  o.x = x;
  o.y = y;
  o.width = width;
  o.height = height;
  return o;
}

struct Expected {
  std::uint32_t main;
  std::vector<std::uint32_t> active;
  std::vector<Rect> bounds;  // of 1, 2, ...
};

void expect_displays(linux_host::display::DisplayLayer& d, const Expected& e, const char* what) {
  EXPECT_EQ(d.main_display(), e.main) << what;
  EXPECT_EQ(d.active_displays(), e.active) << what;
  for (std::uint32_t id = 1; id <= e.bounds.size(); ++id) {
    EXPECT_TRUE(d.is_active(id)) << what << " " << id;
    EXPECT_EQ(d.bounds(id), e.bounds[id - 1]) << what << " " << id;
  }
  // Numbers past the list, and 0, are no display.
  const auto past = static_cast<std::uint32_t>(e.bounds.size() + 1);
  EXPECT_FALSE(d.is_active(0)) << what;
  EXPECT_FALSE(d.is_active(past)) << what;
  EXPECT_EQ(d.bounds(0), Rect{}) << what;
  EXPECT_EQ(d.bounds(past), Rect{}) << what;
}

TEST(SessionDisplays, OutputsAreNumberedInOrderAndTheFirstIsMain) {
  struct Case {
    const char* what;
    std::vector<wl::LogicalOutput> outputs;
    Expected expected;
  };
  const Case cases[] = {
      {"two side by side, the second scaled",
       {output(0, 0, 1280, 720), output(1280, 0, 960, 540)},
       {1, {1, 2}, {{0, 0, 1280, 720}, {1280, 0, 960, 540}}}},
      {"one left of the origin",
       {output(-1920, 0, 1920, 1080)},
       {1, {1}, {{-1920, 0, 1920, 1080}}}},
      {"none", {}, {0, {}, {}}},
  };
  for (const Case& c : cases) {
    Outputs::held = std::make_shared<Outputs>(Outputs{c.outputs});
    OutputDisplays d;
    expect_displays(d, c.expected, c.what);
  }
  Outputs::held.reset();
  OutputDisplays none;
  expect_displays(none, {0, {}, {}}, "no session");
}

TEST(SessionDisplays, APrimaryMonitorIsMainAndComesFirst) {
  struct Case {
    const char* what;
    std::vector<Recorded> monitors;
    Expected expected;
  };
  const Case cases[] = {
      {"the second primary",
       {{0, 0, 800, 600, false}, {800, 0, 1024, 768, true}, {1824, 0, 640, 480, false}},
       {2, {2, 1, 3}, {{0, 0, 800, 600}, {800, 0, 1024, 768}, {1824, 0, 640, 480}}}},
      {"none primary",
       {{0, 0, 800, 600}, {0, 600, 800, 600}},
       {1, {1, 2}, {{0, 0, 800, 600}, {0, 600, 800, 600}}}},
  };
  for (const Case& c : cases) {
    Monitors::held = std::make_shared<Monitors>(Monitors{c.monitors});
    MonitorDisplays d;
    expect_displays(d, c.expected, c.what);
  }
  Monitors::held.reset();
}

}  // namespace
