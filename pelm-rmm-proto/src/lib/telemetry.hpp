// Host telemetry records: what a telemetry worker measures (samples and
// detector events, carried by rmm_sample and rmm_event) and how the backend
// configures it (the policy, whose interval and detectors travel in the
// rmm_telemetry_task frame, and which the service reads from the backend's
// registration answer and policy events).
//
// Writers emit the members in declaration order; readers take any order,
// ignore members they do not define (the detector records refuse them), and
// refuse a member given twice. The records may also be given as arrays of
// their values in declaration order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "pelm-base/src/expected.hpp"
#include "pelm-base/src/json/error.hpp"
#include "pelm-base/src/json/record.hpp"
#include "pelm-base/src/json/value.hpp"

namespace pelm_rmm_proto {

namespace json = pelm_base::json;

struct TelemetryVolume {
  std::string mount;
  std::string fs;
  std::uint64_t used_bytes = 0;
  std::uint64_t total_bytes = 0;

  bool operator==(const TelemetryVolume&) const = default;
};

struct TelemetrySample {
  std::string taken_at;
  double cpu_percent = 0;
  std::uint64_t memory_used_bytes = 0;
  std::vector<TelemetryVolume> volumes;
  std::uint64_t uptime_seconds = 0;
  std::string boot_time;
  std::uint32_t process_count = 0;

  bool operator==(const TelemetrySample&) const = default;
};

struct TelemetryEvent {
  std::string type;
  std::string taken_at;
  json::Value evidence;

  bool operator==(const TelemetryEvent&) const = default;
};

struct ProcessCpuDetector {
  bool enabled = true;
  double core_fraction = 0.9;
  std::uint64_t seconds = 60;
  std::uint64_t cooldown_seconds = 600;

  bool operator==(const ProcessCpuDetector&) const = default;
};

struct TelemetryDetectors {
  ProcessCpuDetector process_cpu;

  bool operator==(const TelemetryDetectors&) const = default;
};

struct TelemetryPolicy {
  bool enabled = false;
  std::uint64_t interval_ms = 30000;
  TelemetryDetectors detectors;

  bool operator==(const TelemetryPolicy&) const = default;
};

// Writers (compact objects, members in declaration order).
json::Value to_value(const TelemetryVolume& v);
json::Value to_value(const TelemetrySample& s);
json::Value to_value(const TelemetryEvent& e);
json::Value to_value(const ProcessCpuDetector& d);
json::Value to_value(const TelemetryDetectors& d);

// Readers from a parsed value.
json::ReadResult read_value(const json::Value& v, TelemetryVolume& out);
json::ReadResult read_value(const json::Value& v, TelemetrySample& out);
json::ReadResult read_value(const json::Value& v, TelemetryEvent& out);
json::ReadResult read_value(const json::Value& v, ProcessCpuDetector& out);
json::ReadResult read_value(const json::Value& v, TelemetryDetectors& out);
json::ReadResult read_value(const json::Value& v, TelemetryPolicy& out);

// The policy with its detectors as the readers above take it, except for a
// key given twice at any level: `duplicates` says whether it is refused (the
// worker link's rule, and read_value's) or keeps its last value (the rule of
// the backend's payloads, which the service reads the policy by).
json::ReadResult read_policy(const json::Value& v, TelemetryPolicy& out,
                             json::DuplicateKeys duplicates);

// The policy from JSON text: null gives no policy.
std::expected<std::optional<TelemetryPolicy>, json::Error> read_telemetry_policy(
    std::string_view text);

}  // namespace pelm_rmm_proto
