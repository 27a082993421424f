// Bitrate adaptation of the custom-video stream: an additive-increase,
// multiplicative-decrease controller fed with samples of the send backlog,
// send failures and the operator side's receive statistics.
//
// It lowers the target to 85 % when the backlog stays high, when sending
// fails, or when the receiver reports loss, congestion counters or delay; it
// otherwise grows the target by about 0.77 % per second (at least 10 kbit/s
// per second), within the settings' bounds.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>

#include "pelm-base/src/invariant/mutex.hpp"
#include "pelm-core/src/arc/arc.hpp"
#include "pelm-core/src/pacer/pacer.hpp"

namespace pelm_core::bitrate {

struct Settings {
  std::uint64_t backlog_high_bytes = 32'768;      // above: no increase
  std::uint64_t backlog_overuse_bytes = 262'144;  // at or above: counts toward overuse
  double delay_threshold = 15.0;
  std::uint32_t min_bps = 250'000;
  std::uint32_t start_bps = 2'000'000;
  std::uint32_t max_bps = 12'000'000;
  std::uint32_t min_interval_ms = 250;
  std::uint32_t decrease_interval_ms = 1000;
  std::uint32_t hold_after_decrease_ms = 1000;
  std::uint32_t overuse_duration_ms = 750;   // 0: at once
  std::uint32_t feedback_timeout_ms = 2000;  // 0: never forget
};

struct Sample {
  std::uint64_t now_ms = 0;
  std::uint64_t backlog_bytes = 0;
  double delay_a = 0.0;  // the receiver's delay_a / 1000
  double delay_b = 0.0;
  std::uint32_t received_count = 0;
  std::uint32_t lost_count = 0;
  std::uint32_t congestion_count_a = 0;
  std::uint32_t congestion_count_b = 0;
  bool send_failed = false;
  bool has_stats = false;
};

// Fills the statistics fields of a sample from a receive report.
void add_stats(Sample& sample, const arc::VideoReceiveStats& stats);

inline constexpr std::uint8_t kUsageNeither = 0;
inline constexpr std::uint8_t kUsageRoomToGrow = 1;
inline constexpr std::uint8_t kUsageOveruse = 2;

struct UpdateResult {
  std::uint32_t target_bps = 0;
  std::uint8_t usage = kUsageNeither;
  bool changed = false;
  bool operator==(const UpdateResult&) const = default;
};

struct State {
  std::uint32_t target_bps = 0;
  double ideal_bps = 0.0;
  std::uint64_t last_sample_ms = 0;
  std::uint64_t last_backlog = 0;
  std::uint64_t last_decrease_ms = 0;
  std::uint64_t overuse_ms = 0;
  std::uint64_t last_feedback_ms = 0;
  std::uint32_t congested_streak = 0;
  std::uint32_t clear_streak = 0;
  bool congested = false;
};

class BitrateAdaptation {
 public:
  // Throws std::invalid_argument when min_bps > max_bps.
  explicit BitrateAdaptation(Settings settings = {});

  // One step of the controller: pure computation on the state.
  UpdateResult update(const Sample& sample);

  std::uint32_t target_bps() const { return state_.target_bps; }
  const Settings& settings() const { return settings_; }
  const State& state() const { return state_; }

 private:
  Settings settings_;
  State state_;
};

// The pacer's rate for an encoder target: ceil(r / 8) bytes per second with
// r = ceil(max(target, 2,000,000) x 250 / 100).
std::uint64_t pacer_rate_for_target(std::uint32_t target_bps);

// What one accepted sample did, for the caller's log lines.
struct AppliedSample {
  Sample sample;
  UpdateResult result;
  std::uint64_t pacer_rate = 0;  // set when the target changed
};

// Takes one sample and runs one step: skipped (nullopt) unless a send failed,
// statistics are given, no sample was taken yet, or `min_interval_ms` has
// passed since the last one. It resets the pacer's sent and failure counters,
// measures the backlog as max(channel_buffered(), the pacer's queued bytes),
// runs the controller under `controller_mutex` and, when the target changed,
// stores it in `encoder_target_bps` and sets the pacer's rate.
std::optional<AppliedSample> apply_receive_stats(
    pelm_base::Mutex& controller_mutex, BitrateAdaptation& controller, pacer::Pacer& pacer,
    std::uint64_t now_ms, const std::function<std::uint64_t()>& channel_buffered,
    std::atomic<std::uint32_t>& encoder_target_bps, std::atomic<std::uint64_t>& last_sample_ms,
    std::uint32_t min_interval_ms, bool send_failed, const arc::VideoReceiveStats* stats);

}  // namespace pelm_core::bitrate
