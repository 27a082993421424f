#include "pelm-rmm-proto/src/lib/telemetry.hpp"

#include "pelm-base/src/json/parse.hpp"

namespace pelm_rmm_proto {

json::Value to_value(const TelemetryVolume& v) {
  return json::Value(json::Object{{"mount", json::Value(v.mount)},
                                  {"fs", json::Value(v.fs)},
                                  {"used_bytes", v.used_bytes},
                                  {"total_bytes", v.total_bytes}});
}

json::Value to_value(const TelemetrySample& s) {
  json::Array volumes;
  volumes.reserve(s.volumes.size());
  for (const auto& v : s.volumes) volumes.push_back(to_value(v));
  return json::Value(json::Object{{"taken_at", json::Value(s.taken_at)},
                                  {"cpu_percent", s.cpu_percent},
                                  {"memory_used_bytes", s.memory_used_bytes},
                                  {"volumes", json::Value(std::move(volumes))},
                                  {"uptime_seconds", s.uptime_seconds},
                                  {"boot_time", json::Value(s.boot_time)},
                                  {"process_count", s.process_count}});
}

json::Value to_value(const TelemetryEvent& e) {
  return json::Value(json::Object{{"type", json::Value(e.type)},
                                  {"taken_at", json::Value(e.taken_at)},
                                  {"evidence", e.evidence}});
}

json::Value to_value(const ProcessCpuDetector& d) {
  return json::Value(json::Object{{"enabled", d.enabled},
                                  {"core_fraction", d.core_fraction},
                                  {"seconds", d.seconds},
                                  {"cooldown_seconds", d.cooldown_seconds}});
}

json::Value to_value(const TelemetryDetectors& d) {
  return json::Value(json::Object{{"process_cpu", to_value(d.process_cpu)}});
}

json::ReadResult read_value(const json::Value& v, TelemetryVolume& out) {
  return json::read_record(v, {.expecting = "struct TelemetryVolume"}, [&](json::RecordReader& r) {
    r.required("mount", out.mount);
    r.required("fs", out.fs);
    r.required("used_bytes", out.used_bytes);
    r.required("total_bytes", out.total_bytes);
  });
}

json::ReadResult read_value(const json::Value& v, TelemetrySample& out) {
  return json::read_record(v, {.expecting = "struct TelemetrySample"}, [&](json::RecordReader& r) {
    r.required("taken_at", out.taken_at);
    r.required("cpu_percent", out.cpu_percent);
    r.required("memory_used_bytes", out.memory_used_bytes);
    r.required("volumes", out.volumes);
    r.required("uptime_seconds", out.uptime_seconds);
    r.required("boot_time", out.boot_time);
    r.required("process_count", out.process_count);
  });
}

json::ReadResult read_value(const json::Value& v, TelemetryEvent& out) {
  return json::read_record(v, {.expecting = "struct TelemetryEvent"}, [&](json::RecordReader& r) {
    r.required("type", out.type);
    r.required("taken_at", out.taken_at);
    r.required("evidence", out.evidence);
  });
}

namespace {

json::ReadResult read_detector(const json::Value& v, ProcessCpuDetector& out,
                               json::DuplicateKeys duplicates) {
  const json::RecordShape shape{.expecting = "struct ProcessCpuDetector",
                                .unknown = json::UnknownKeys::refuse,
                                .duplicates = duplicates};
  return json::read_record(v, shape, [&](json::RecordReader& r) {
    r.optional("enabled", out.enabled);
    r.optional("core_fraction", out.core_fraction);
    r.optional("seconds", out.seconds);
    r.optional("cooldown_seconds", out.cooldown_seconds);
  });
}

json::ReadResult read_detectors(const json::Value& v, TelemetryDetectors& out,
                                json::DuplicateKeys duplicates) {
  const json::RecordShape shape{.expecting = "struct TelemetryDetectors",
                                .unknown = json::UnknownKeys::refuse,
                                .duplicates = duplicates};
  return json::read_record(v, shape, [&](json::RecordReader& r) {
    r.optional_with("process_cpu", [&](const json::Value& d) {
      return read_detector(d, out.process_cpu, duplicates);
    });
  });
}

}  // namespace

json::ReadResult read_value(const json::Value& v, ProcessCpuDetector& out) {
  return read_detector(v, out, json::DuplicateKeys::refuse);
}

json::ReadResult read_value(const json::Value& v, TelemetryDetectors& out) {
  return read_detectors(v, out, json::DuplicateKeys::refuse);
}

json::ReadResult read_value(const json::Value& v, TelemetryPolicy& out) {
  return read_policy(v, out, json::DuplicateKeys::refuse);
}

json::ReadResult read_policy(const json::Value& v, TelemetryPolicy& out,
                             json::DuplicateKeys duplicates) {
  const json::RecordShape shape{.expecting = "struct TelemetryPolicy", .duplicates = duplicates};
  return json::read_record(v, shape, [&](json::RecordReader& r) {
    r.optional("enabled", out.enabled);
    r.optional("interval_ms", out.interval_ms);
    r.optional_with("detectors", [&](const json::Value& d) {
      return read_detectors(d, out.detectors, duplicates);
    });
  });
}

std::expected<std::optional<TelemetryPolicy>, json::Error> read_telemetry_policy(
    std::string_view text) {
  auto v = json::parse(text);
  if (!v) return std::unexpected(std::move(v.error()));
  std::optional<TelemetryPolicy> out;
  auto r = read_value(*v, out);
  if (!r) return std::unexpected(std::move(r.error()));
  return out;
}

}  // namespace pelm_rmm_proto
