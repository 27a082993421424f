#include "linux-host/test_doubles/recording_poster.hpp"

#include <utility>

namespace linux_host::input {

bool RecordingPoster::record(Posted p) {
  std::lock_guard lock(mutex_);
  if (outcome_ && !outcome_(p)) return false;
  posted_.push_back(std::move(p));
  return true;
}

bool RecordingPoster::post_mouse(int type, double x, double y, int button,
                                 std::int64_t click_count) {
  return record(Posted{.kind = Posted::Kind::Mouse,
                       .type = type,
                       .x = x,
                       .y = y,
                       .button = button,
                       .click_count = click_count});
}

bool RecordingPoster::post_scroll_pixels(std::int32_t amount) {
  return record(Posted{.kind = Posted::Kind::Scroll, .amount = amount});
}

bool RecordingPoster::post_key(std::uint16_t key_code, bool down, std::uint64_t flags) {
  return record(
      Posted{.kind = Posted::Kind::Key, .key_code = key_code, .down = down, .flags = flags});
}

std::int32_t RecordingPoster::post_legacy_mouse(double x, double y, bool left, bool right,
                                                bool middle) {
  return record(Posted{.kind = Posted::Kind::LegacyMouse,
                       .x = x,
                       .y = y,
                       .left = left,
                       .right = right,
                       .middle = middle})
             ? 0
             : kErrorFailure;
}

std::int32_t RecordingPoster::post_legacy_key(std::uint16_t key_code, bool down) {
  return record(Posted{.kind = Posted::Kind::LegacyKey, .key_code = key_code, .down = down})
             ? 0
             : kErrorFailure;
}

std::int32_t RecordingPoster::post_legacy_scroll(std::int32_t lines) {
  return record(Posted{.kind = Posted::Kind::LegacyScroll, .amount = lines}) ? 0 : kErrorFailure;
}

void RecordingPoster::set_outcome(Outcome outcome) {
  std::lock_guard lock(mutex_);
  outcome_ = std::move(outcome);
}

std::vector<Posted> RecordingPoster::take() {
  std::lock_guard lock(mutex_);
  return std::exchange(posted_, {});
}

std::vector<Posted> RecordingPoster::posted() const {
  std::lock_guard lock(mutex_);
  return posted_;
}

}  // namespace linux_host::input
