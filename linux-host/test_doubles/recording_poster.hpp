// A poster that records what it is asked to post instead of posting it; a
// test decides each call's outcome.
//
//   auto poster = std::make_shared<input::RecordingPoster>();
//   session::replace_for_tests([&](auto& f) { f.poster = poster; });
//   ... poster->take()   // the calls, in order
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "linux-host/desktop/event_poster.hpp"

namespace linux_host::input {

// One recorded call.
struct Posted {
  enum class Kind { Mouse, Scroll, Key, LegacyMouse, LegacyKey, LegacyScroll };
  Kind kind = Kind::Mouse;
  int type = 0;
  double x = 0.0;
  double y = 0.0;
  int button = 0;
  std::int64_t click_count = 0;
  std::uint16_t key_code = 0;
  bool down = false;
  std::uint64_t flags = 0;
  std::int32_t amount = 0;  // scroll pixels or lines
  bool left = false;        // legacy mouse buttons
  bool right = false;
  bool middle = false;
  bool operator==(const Posted&) const = default;
};

class RecordingPoster final : public EventPoster {
 public:
  // Decides each call's outcome: true posts it (and records it), false
  // fails it (not recorded). The default accepts everything.
  using Outcome = std::function<bool(const Posted&)>;

  bool post_mouse(int type, double x, double y, int button, std::int64_t click_count) override;
  bool post_scroll_pixels(std::int32_t amount) override;
  bool post_key(std::uint16_t key_code, bool down, std::uint64_t flags) override;
  std::int32_t post_legacy_mouse(double x, double y, bool left, bool right, bool middle) override;
  std::int32_t post_legacy_key(std::uint16_t key_code, bool down) override;
  std::int32_t post_legacy_scroll(std::int32_t lines) override;
  bool available() override { return true; }

  void set_outcome(Outcome outcome);
  std::vector<Posted> take();
  std::vector<Posted> posted() const;

 private:
  bool record(Posted p);
  mutable std::mutex mutex_;
  Outcome outcome_;
  std::vector<Posted> posted_;
};

}  // namespace linux_host::input
