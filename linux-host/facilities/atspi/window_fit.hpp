// What a window manager may give for a request to move or size a window,
// so that the read-back of a move or a size tells a request carried out as
// far as the window allows from one that was ignored.
//
// A window sizes in the steps its WM_NORMAL_HINTS name (ICCCM 4.1.2.3): a
// terminal by whole character cells from its base size, within its
// minimum and maximum, and the window manager rounds a request to them
// (openbox gives an xterm asked for 498x395 496x394). A window manager that
// keeps windows on the screen moves one that was asked to lie beyond an
// edge back towards it, some or all of the way.
#pragma once

#include "linux-host/facilities/atspi/ax_system.hpp"

namespace linux_host::accessibility::window_fit {

// The window's size hints, in the client's pixels; 0 where a hint is not
// given (an increment of 0 or 1 is none).
struct SizeHints {
  long min_width = 0, min_height = 0;
  long max_width = 0, max_height = 0;
  long base_width = 0, base_height = 0;
  long width_step = 0, height_step = 0;
  bool has_min = false, has_max = false, has_base = false;
};

// Whether a client size of `got` is what a window manager that follows the
// hints may give for a request of `asked`: the request itself, or on each
// side the request held within the minimum and maximum, or a size on the
// window's steps less than one step away from that.
bool size_given(const SizeHints& hints, Size asked, Size got);

// Whether a frame of `frame` at `got` is what a window manager may give
// for a request to put its top-left corner at `asked` on a screen of
// `screen`: the place asked for, or, on a side where the frame asked for
// would not lie wholly on the screen, a place between the one asked for
// and the nearest one that keeps the frame on it.
bool place_given(Size screen, Size frame, Point asked, Point got);

}  // namespace linux_host::accessibility::window_fit
