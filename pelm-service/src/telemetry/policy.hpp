// The backend's telemetry policy under the telemetry supervisor's names. The
// records are the worker link's, read from the backend's answers and events
// by the backend interface (rest/telemetry_policy.hpp).
#pragma once

#include "pelm-service/src/rest/telemetry_policy.hpp"

namespace pelm_service::telemetry {

using rest::ProcessCpuDetector;
using rest::read_backend_policy;
using rest::TelemetryDetectors;
using rest::TelemetryPolicy;

}  // namespace pelm_service::telemetry
