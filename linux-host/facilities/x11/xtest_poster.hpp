// The platform's event posting (desktop/event_poster.hpp) through the XTest
// extension of an X server.
#pragma once

#include <memory>
#include <string>

#include "linux-host/desktop/event_poster.hpp"

namespace linux_host::input {

// Synthesised X events through XTest. Pointer events move the pointer to
// the point and press X buttons 1 (left), 3 (right) and 2 (middle); scrolls
// become wheel clicks of buttons 4 (up) and 5 (down), one per 40 pixels (at
// least one, at most ten); keys go through a table from the platform's key
// codes to X key symbols (x11/xtest.hpp) and the server's keyboard map. X
// has no click count and no per-event modifier flags: the server derives
// both from the presses it sees. So a key press whose flags name a modifier
// (Shift, Control, Option, Command) that no key holds has that modifier
// pressed just before it and released just after; one the operator holds
// with a key of its own is left as it is.
class XTestPoster final : public EventPoster {
 public:
  XTestPoster();
  explicit XTestPoster(std::string display_name);
  ~XTestPoster() override;

  bool post_mouse(int type, double x, double y, int button, std::int64_t click_count) override;
  bool post_scroll_pixels(std::int32_t amount) override;
  bool post_key(std::uint16_t key_code, bool down, std::uint64_t flags) override;
  std::int32_t post_legacy_mouse(double x, double y, bool left, bool right, bool middle) override;
  std::int32_t post_legacy_key(std::uint16_t key_code, bool down) override;
  std::int32_t post_legacy_scroll(std::int32_t lines) override;
  bool available() override;

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace linux_host::input
