// The backend's telemetry policy under the telemetry supervisor's names. The
// records and their readers are the backend interface's
// (rest/telemetry_policy.hpp), where the backend's answers and events read
// them.
#pragma once

#include "pelm-service/src/rest/telemetry_policy.hpp"

namespace pelm_service::telemetry {

using rest::ProcessCpuDetector;
using rest::read_value;
using rest::TelemetryDetectors;
using rest::TelemetryPolicy;

}  // namespace pelm_service::telemetry
