#include "linux-host/facilities/atspi/window_fit.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace linux_host::accessibility::window_fit {

namespace {

bool near(double a, double b) { return std::abs(a - b) < 0.5; }

struct Side {
  long min = 0, max = 0, base = 0, step = 0;
  bool has_min = false, has_max = false, has_base = false;
};

bool side_given(const Side& s, double asked, double got) {
  if (near(got, asked)) return true;
  // A minimum that is not given is the base size, and the other way round.
  const double low = s.has_min ? double(s.min) : s.has_base ? double(s.base) : 1.0;
  double high = std::numeric_limits<double>::infinity();
  if (s.has_max && s.max > 0 && double(s.max) >= low) high = double(s.max);
  const double held = std::clamp(asked, low, high);
  if (near(got, held)) return true;
  if (s.step <= 1) return false;
  const long whole = std::lround(got);
  if (!near(got, double(whole)) || whole < 1) return false;
  const long base = s.has_base ? s.base : s.has_min ? s.min : 0;
  return (whole - base) % s.step == 0 && std::abs(double(whole) - held) < double(s.step);
}

bool side_placed(double screen, double frame, double asked, double got) {
  if (near(got, asked)) return true;
  if (screen <= 0) return false;  // a screen of no known size: the place asked for
  // The places where the frame lies on the screen (where it is wider than
  // the screen, those where it covers it).
  const double edge = screen - frame;
  const double low = std::min(0.0, edge);
  const double high = std::max(0.0, edge);
  if (asked >= low && asked <= high) return false;
  const double nearest = std::clamp(asked, low, high);
  return got > std::min(asked, nearest) - 0.5 && got < std::max(asked, nearest) + 0.5;
}

}  // namespace

bool size_given(const SizeHints& h, Size asked, Size got) {
  const Side width{h.min_width, h.max_width, h.base_width, h.width_step,
                   h.has_min,   h.has_max,   h.has_base};
  const Side height{h.min_height, h.max_height, h.base_height, h.height_step,
                    h.has_min,    h.has_max,    h.has_base};
  return side_given(width, asked.width, got.width) && side_given(height, asked.height, got.height);
}

bool place_given(Size screen, Size frame, Point asked, Point got) {
  return side_placed(screen.width, frame.width, asked.x, got.x) &&
         side_placed(screen.height, frame.height, asked.y, got.y);
}

}  // namespace linux_host::accessibility::window_fit
