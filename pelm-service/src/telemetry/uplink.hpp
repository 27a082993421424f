// The telemetry uplink: two bounded rings (120 samples, 120 events; the
// oldest gives way) between the telemetry worker and the backend, uploaded
// with one authenticated PUT per batch whenever the loop flushes.
//
// The samples and events are the worker link's records, already checked by
// the worker connection; the uplink stores, copies and drops them whole.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <utility>
#include <vector>

#include "pelm-base/src/json/value.hpp"
#include "pelm-service/src/rest/slot.hpp"

namespace pelm_service::telemetry {

template <class T>
using Task = pelm_base::async::Task<T>;

// One "sample" and one "event" object of the worker's rmm_sample and
// rmm_event frames.
using TelemetrySample = pelm_base::json::Value;
using TelemetryEvent = pelm_base::json::Value;

inline constexpr std::size_t kRingLimit = 120;
inline constexpr std::size_t kBatchLimit = 128;

class Uplink {
 public:
  explicit Uplink(std::shared_ptr<rest::RestSlot> rest);

  void push_sample(TelemetrySample sample);
  void push_event(TelemetryEvent event);

  struct Batch {
    std::vector<TelemetrySample> samples;
    std::vector<TelemetryEvent> events;
  };
  // Copies of the oldest items (at most kBatchLimit of each); the rings stay.
  Batch batch() const;
  // Removes that many items from the front of each ring.
  void acknowledge(std::size_t samples, std::size_t events);

  // Uploads until both rings are empty, an upload fails or no REST handle is
  // there. Never fails to its caller.
  Task<void> flush();

  std::size_t sample_count() const { return samples_.size(); }
  std::size_t event_count() const { return events_.size(); }
  bool failing() const { return failing_; }

 private:
  std::deque<TelemetrySample> samples_;
  std::deque<TelemetryEvent> events_;
  std::shared_ptr<rest::RestSlot> rest_;
  bool failing_ = false;
};

// {"samples":[...],"events":[...]}, compact.
pelm_base::json::String write_upload(const Uplink::Batch& batch);

}  // namespace pelm_service::telemetry
