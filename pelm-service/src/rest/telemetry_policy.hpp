// The backend's telemetry policy: whether the service samples the host, how
// often, and the settings of the process-CPU detector. The service-session
// answer and the backend's events carry it; it is read here, with the backend
// interface, so that those readers and the RMM supervisor, which the
// telemetry supervisor stands on, need nothing of the telemetry loop.
//
// The records are the worker link's (pelm-rmm-proto), whose task frame
// carries the same values; the backend's payloads are read by their own rule
// for a repeated key.
#pragma once

#include <optional>

#include "pelm-base/src/json/record.hpp"
#include "pelm-rmm-proto/src/lib/telemetry.hpp"

namespace pelm_service::rest {

using pelm_rmm_proto::ProcessCpuDetector;
using pelm_rmm_proto::TelemetryDetectors;
// The default is the policy of a registration or policy event that names
// none: disabled, 30000 ms, the detector enabled with 0.9, 60 s and 600 s.
using pelm_rmm_proto::TelemetryPolicy;

// Reads the `telemetry` member of a backend payload or answer: null gives
// none, else an object by key or an array by position. Unknown keys are
// skipped in the policy and refused in the two detector records; a repeated
// key keeps its last value (the event payload rule); null for "detectors" or
// "process_cpu" is a type error; the policy is taken whole or not at all.
pelm_base::json::ReadResult read_backend_policy(const pelm_base::json::Value& v,
                                                std::optional<TelemetryPolicy>& out);

}  // namespace pelm_service::rest
