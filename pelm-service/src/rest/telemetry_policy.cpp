#include "pelm-service/src/rest/telemetry_policy.hpp"

namespace pelm_service::rest {

namespace json = pelm_base::json;

json::ReadResult read_value(const json::Value& v, ProcessCpuDetector& out) {
  ProcessCpuDetector d;
  auto r = json::read_record(v,
                             {.expecting = "struct ProcessCpuDetector",
                              .unknown = json::UnknownKeys::refuse,
                              .duplicates = json::DuplicateKeys::last_wins},
                             [&](json::RecordReader& rr) {
                               rr.optional("enabled", d.enabled);
                               rr.optional("core_fraction", d.core_fraction);
                               rr.optional("seconds", d.seconds);
                               rr.optional("cooldown_seconds", d.cooldown_seconds);
                             });
  if (r) out = d;
  return r;
}

json::ReadResult read_value(const json::Value& v, TelemetryDetectors& out) {
  TelemetryDetectors d;
  auto r =
      json::read_record(v,
                        {.expecting = "struct TelemetryDetectors",
                         .unknown = json::UnknownKeys::refuse,
                         .duplicates = json::DuplicateKeys::last_wins},
                        [&](json::RecordReader& rr) { rr.optional("process_cpu", d.process_cpu); });
  if (r) out = d;
  return r;
}

json::ReadResult read_value(const json::Value& v, TelemetryPolicy& out) {
  TelemetryPolicy p;
  auto r = json::read_record(
      v, {.expecting = "struct TelemetryPolicy", .duplicates = json::DuplicateKeys::last_wins},
      [&](json::RecordReader& rr) {
        rr.optional("enabled", p.enabled);
        rr.optional("interval_ms", p.interval_ms);
        rr.optional("detectors", p.detectors);
      });
  if (r) out = p;
  return r;
}

}  // namespace pelm_service::rest
