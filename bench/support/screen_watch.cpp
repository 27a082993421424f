// Reads the live scene's patch (live_scene.cpp, scene_patch.py) from what an
// X display shows, each time the display's picture changes: a viewer that
// is a black box (an RDP client drawing the remote screen into its window)
// is timed by what it puts on its screen.
//
//   screen_watch [X Y]
//
// X Y: where the patch's top-left corner lies on this display (by default
// where the scene puts it on a screen as wide as this one). It waits for
// the server's DAMAGE notifications on the root window, reads the patch's
// pixels after each and prints a line "TIME NUMBER" whenever the number it
// shows differs from the one before (TIME in microseconds of
// CLOCK_MONOTONIC, as the scene's marks are), until it is killed or the
// display goes away.
#include <xcb/damage.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>

namespace {

constexpr int kBits = 16;
constexpr int kCell = 8;
constexpr int kMargin = 64;

// The number in the patch of `pixels` (rows of kBits * kCell BGRX pixels),
// or nothing when a cell is neither clearly black nor clearly white.
std::optional<std::uint32_t> read_patch(const std::uint8_t* pixels, int stride) {
  auto brightness = [&](int x, int y) {
    const std::uint8_t* p = pixels + static_cast<std::ptrdiff_t>(y) * stride + x * 4;
    return (p[0] + p[1] + p[2]) / 3;
  };
  std::uint32_t gray = 0;
  const int c = kCell / 2;
  for (int bit = 0; bit < kBits; ++bit) {
    const int x = bit * kCell + c - 1;
    const int s[4] = {brightness(x, c - 1), brightness(x + 1, c - 1), brightness(x, c),
                      brightness(x + 1, c)};
    bool white = true, black = true;
    for (int v : s) {
      white = white && v > 160;
      black = black && v < 96;
    }
    if (white) {
      gray |= 1u << bit;
    } else if (!black) {
      return std::nullopt;
    }
  }
  std::uint32_t n = gray;
  for (int shift = 1; shift < kBits; shift <<= 1) n ^= n >> shift;
  return n & 0xffff;
}

}  // namespace

int main(int argc, char** argv) {
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  if (xcb_connection_has_error(c) != 0) {
    std::fprintf(stderr, "screen_watch: cannot open the display\n");
    return 1;
  }
  xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  int x = screen->width_in_pixels - kMargin - kBits * kCell;
  int y = 0;
  if (argc >= 3) {
    x = std::atoi(argv[1]);
    y = std::atoi(argv[2]);
  }
  const xcb_query_extension_reply_t* damage_ext = xcb_get_extension_data(c, &xcb_damage_id);
  if (damage_ext == nullptr || damage_ext->present == 0) {
    std::fprintf(stderr, "screen_watch: the server has no DAMAGE\n");
    return 1;
  }
  std::free(xcb_damage_query_version_reply(c, xcb_damage_query_version(c, 1, 1), nullptr));
  const xcb_damage_damage_t damage = xcb_generate_id(c);
  xcb_damage_create(c, damage, screen->root, XCB_DAMAGE_REPORT_LEVEL_NON_EMPTY);
  xcb_flush(c);
  std::optional<std::uint32_t> last;
  auto look = [&] {
    // What was drawn so far is taken; the next drawing notifies again.
    xcb_damage_subtract(c, damage, XCB_NONE, XCB_NONE);
    std::unique_ptr<xcb_get_image_reply_t, decltype(&std::free)> image(
        xcb_get_image_reply(
            c,
            xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, screen->root, static_cast<std::int16_t>(x),
                          static_cast<std::int16_t>(y), kBits * kCell, kCell, ~0u),
            nullptr),
        &std::free);
    const auto now = std::chrono::duration_cast<std::chrono::microseconds>(
                         std::chrono::steady_clock::now().time_since_epoch())
                         .count();
    if (!image || image->depth < 24 ||
        xcb_get_image_data_length(image.get()) < kBits * kCell * kCell * 4) {
      return;
    }
    const auto number = read_patch(xcb_get_image_data(image.get()), kBits * kCell * 4);
    if (!number || number == last) return;
    last = number;
    std::printf("%lld %u\n", static_cast<long long>(now), *number);
    std::fflush(stdout);
  };
  look();
  const std::uint8_t notify = damage_ext->first_event + XCB_DAMAGE_NOTIFY;
  for (;;) {
    xcb_generic_event_t* event = xcb_wait_for_event(c);
    if (event == nullptr) break;
    const bool damaged = (event->response_type & 0x7f) == notify;
    std::free(event);
    if (damaged) look();
  }
  xcb_disconnect(c);
  return 0;
}
