// The backend's telemetry policy: whether the service samples the host, how
// often, and the settings of the process-CPU detector. The service-session
// answer and the backend's events carry it; it is read here, with the backend
// interface, so that those readers and the RMM supervisor, which the
// telemetry supervisor stands on, need nothing of the telemetry loop.
//
// The worker link's task frame carries the same values in pelm-rmm-proto's
// own records; these stay apart because the backend's event payloads are
// read by other rules (a repeated key keeps its last value, a record is
// taken whole or not at all).
#pragma once

#include <cstdint>

#include "pelm-base/src/json/record.hpp"

namespace pelm_service::rest {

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

// The default is the policy of a registration or policy event that names
// none: disabled, 30000 ms, the detector enabled with 0.9, 60 s and 600 s.
struct TelemetryPolicy {
  bool enabled = false;
  std::uint64_t interval_ms = 30000;
  TelemetryDetectors detectors;

  bool operator==(const TelemetryPolicy&) const = default;
};

// Readers: an object by key or an array by position. Unknown keys are skipped
// in the policy and refused in the two detector records; a repeated key keeps
// its last value (the event payload rule); null for "detectors" or
// "process_cpu" is a type error.
pelm_base::json::ReadResult read_value(const pelm_base::json::Value& v, ProcessCpuDetector& out);
pelm_base::json::ReadResult read_value(const pelm_base::json::Value& v, TelemetryDetectors& out);
pelm_base::json::ReadResult read_value(const pelm_base::json::Value& v, TelemetryPolicy& out);

}  // namespace pelm_service::rest
