#include "pelm-core/src/bitrate/bitrate.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace pelm_core::bitrate {
namespace {

constexpr std::uint64_t kDrainBytes = 32'768;

std::uint32_t saturating_inc(std::uint32_t v) {
  return v == std::numeric_limits<std::uint32_t>::max() ? v : v + 1;
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  const std::uint64_t s = a + b;
  return s < a ? std::numeric_limits<std::uint64_t>::max() : s;
}

}  // namespace

void add_stats(Sample& sample, const arc::VideoReceiveStats& stats) {
  sample.has_stats = true;
  sample.delay_a = static_cast<double>(stats.delay_a) / 1000.0;
  sample.delay_b = static_cast<double>(stats.delay_b) / 1000.0;
  sample.received_count = stats.received_count;
  sample.lost_count = stats.lost_count;
  sample.congestion_count_a = stats.congestion_count_a;
  sample.congestion_count_b = stats.congestion_count_b;
}

BitrateAdaptation::BitrateAdaptation(Settings settings) : settings_(settings) {
  if (settings_.min_bps > settings_.max_bps) {
    throw std::invalid_argument("bitrate settings need min_bps <= max_bps");
  }
  state_.target_bps = std::clamp(settings_.start_bps, settings_.min_bps, settings_.max_bps);
  state_.ideal_bps = state_.target_bps;
}

UpdateResult BitrateAdaptation::update(const Sample& s) {
  const Settings& cfg = settings_;
  State& st = state_;
  const double min_bps = cfg.min_bps;
  const double max_bps = cfg.max_bps;

  std::uint8_t usage =
      (st.congested || (cfg.overuse_duration_ms != 0 && st.overuse_ms >= cfg.overuse_duration_ms))
          ? kUsageOveruse
          : kUsageNeither;
  if (s.now_ms == 0) return {st.target_bps, usage, false};

  const std::uint64_t now = s.now_ms;
  const bool urgent = s.has_stats || s.send_failed;
  std::uint64_t elapsed;
  if (st.last_sample_ms == 0) {
    st.last_sample_ms = now;
    st.last_backlog = s.backlog_bytes;
    st.ideal_bps = st.target_bps;
    if (!urgent) return {st.target_bps, usage, false};
    elapsed = 0;
  } else {
    elapsed = now > st.last_sample_ms ? now - st.last_sample_ms : 0;
    if (elapsed < cfg.min_interval_ms && !urgent) return {st.target_bps, usage, false};
  }
  const std::uint64_t dt = std::min<std::uint64_t>(elapsed, 1000);

  // Forget congestion that the receiver has not confirmed for a while.
  if (cfg.feedback_timeout_ms != 0 && st.last_feedback_ms != 0 && now > st.last_feedback_ms &&
      now - st.last_feedback_ms >= cfg.feedback_timeout_ms) {
    st.congested = false;
    st.congested_streak = 0;
    st.clear_streak = 0;
    st.last_feedback_ms = 0;
  }

  bool stats_congested = false;
  if (s.has_stats) {
    st.last_feedback_ms = now;
    const std::uint64_t lost = s.lost_count;
    const bool loss = lost >= 2 && lost * 10 >= static_cast<std::uint64_t>(s.received_count) + lost;
    const bool counters = s.congestion_count_a > 4 || s.congestion_count_b > 8;
    const bool delay = s.received_count != 0 &&
                       ((std::isfinite(s.delay_a) && s.delay_a > cfg.delay_threshold) ||
                        (std::isfinite(s.delay_b) && s.delay_b > 3.0 * cfg.delay_threshold));
    stats_congested = loss || counters || delay;
    if (stats_congested) {
      st.congested_streak = saturating_inc(st.congested_streak);
      st.clear_streak = 0;
      if (st.congested_streak >= 2) st.congested = true;
    } else {
      st.clear_streak = saturating_inc(st.clear_streak);
      st.congested_streak = 0;
      if (st.clear_streak >= 2) st.congested = false;
    }
  }

  const std::uint64_t b = s.backlog_bytes;
  const std::uint64_t p = st.last_backlog;
  const bool draining = b < p && p - b >= kDrainBytes;
  if (b <= cfg.backlog_high_bytes || draining) {
    st.overuse_ms = 0;
  } else if (b < cfg.backlog_overuse_bytes) {
    st.overuse_ms = st.overuse_ms > dt ? st.overuse_ms - dt : 0;
  } else if (p >= cfg.backlog_overuse_bytes) {
    st.overuse_ms = saturating_add(st.overuse_ms, dt);
  } else {
    st.overuse_ms = 0;
  }
  const bool overuse =
      s.send_failed || (b >= cfg.backlog_overuse_bytes && !draining &&
                        (cfg.overuse_duration_ms == 0 || st.overuse_ms >= cfg.overuse_duration_ms));
  if (overuse || st.congested) {
    usage = kUsageOveruse;
  } else if (b <= cfg.backlog_high_bytes && !stats_congested) {
    usage = kUsageRoomToGrow;
  } else {
    usage = kUsageNeither;
  }

  const std::uint64_t since = now > st.last_decrease_ms ? now - st.last_decrease_ms : 0;
  const bool decrease_allowed = st.last_decrease_ms == 0 || since >= cfg.decrease_interval_ms;
  const bool hold =
      s.send_failed || (st.last_decrease_ms != 0 && since < cfg.hold_after_decrease_ms);
  const double target = st.target_bps;
  double candidate;
  if (decrease_allowed && (overuse || (stats_congested && st.congested))) {
    candidate = std::clamp(std::floor(target * 0.85), min_bps, max_bps);
    st.last_decrease_ms = now;
    st.overuse_ms = 0;
    st.ideal_bps = candidate;
  } else if (overuse || st.congested) {
    st.ideal_bps = target;
    candidate = target;
  } else if (stats_congested || hold || b > cfg.backlog_high_bytes) {
    candidate = target;
    if (stats_congested) st.ideal_bps = target;
  } else {
    if (!std::isfinite(st.ideal_bps) || st.ideal_bps < target) st.ideal_bps = target;
    if (elapsed != 0) {
      const double t = std::min(static_cast<double>(dt) / 1000.0, 1.0) * 0.1;
      st.ideal_bps += std::max((std::pow(1.08, t) - 1.0) * st.ideal_bps, 100'000.0 * t);
      st.ideal_bps = std::clamp(st.ideal_bps, min_bps, max_bps);
    }
    candidate = std::floor(st.ideal_bps);
  }

  const auto c = static_cast<std::uint32_t>(std::clamp(candidate, min_bps, max_bps));
  bool changed = false;
  if (c != st.target_bps) {
    const std::uint64_t step = c > st.target_bps ? c - st.target_bps : st.target_bps - c;
    const auto threshold =
        std::max<std::uint64_t>(static_cast<std::uint64_t>(std::floor(target * 0.03)), 2000);
    if (c == cfg.min_bps || c == cfg.max_bps || step >= threshold) {
      st.target_bps = c;
      st.ideal_bps = c;
      changed = true;
    }
  }
  st.last_sample_ms = now;
  st.last_backlog = b;
  return {st.target_bps, usage, changed};
}

std::uint64_t pacer_rate_for_target(std::uint32_t target_bps) {
  const std::uint64_t base = std::max<std::uint64_t>(target_bps, 2'000'000);
  const std::uint64_t r = (base * 250 + 99) / 100;
  return (r + 7) / 8;
}

std::optional<AppliedSample> apply_receive_stats(
    pelm_base::Mutex& controller_mutex, BitrateAdaptation& controller, pacer::Pacer& pacer,
    std::uint64_t now_ms, const std::function<std::uint64_t()>& channel_buffered,
    std::atomic<std::uint32_t>& encoder_target_bps, std::atomic<std::uint64_t>& last_sample_ms,
    std::uint32_t min_interval_ms, bool send_failed, const arc::VideoReceiveStats* stats) {
  const std::uint64_t last = last_sample_ms.load();
  const std::uint64_t since = now_ms > last ? now_ms - last : 0;
  if (!(send_failed || stats != nullptr || last == 0 || since >= min_interval_ms)) {
    return std::nullopt;
  }
  pacer.take_sent_bytes();
  const std::uint64_t failures = pacer.take_send_failures();

  AppliedSample applied;
  Sample& sample = applied.sample;
  sample.now_ms = now_ms;
  sample.backlog_bytes = std::max(channel_buffered ? channel_buffered() : 0, pacer.queued_bytes());
  sample.send_failed = failures != 0 || send_failed;
  if (stats != nullptr) add_stats(sample, *stats);
  {
    pelm_base::MutexLock lock(controller_mutex);
    applied.result = controller.update(sample);
  }
  last_sample_ms.store(now_ms);
  if (applied.result.changed) {
    encoder_target_bps.store(applied.result.target_bps);
    applied.pacer_rate = pacer_rate_for_target(applied.result.target_bps);
    pacer.set_rate(applied.pacer_rate);  // stores and wakes the worker
  }
  return applied;
}

}  // namespace pelm_core::bitrate
