// The frames of the worker link: what a worker sends (WorkerFrame) and the
// one task frame the service sends it (ServiceFrame).
//
//   auto frame = read_worker_frame(body);          // body: the parsed JSON
//   if (auto* r = frame->get_if<RmmResult>()) use(r->result);
//   auto text = ServiceFrame(RmmTask{id, spec}).serialize();
//
// Readers take `type` and the other members in any order, ignore members a
// variant does not define, and refuse a member given twice, a missing
// required member and a member of the wrong type. Their error messages name
// fields and kinds of value, never the values sent (see pelm-base/src/json/redact.hpp).
// Writers put `type` first and the members in their fixed order, leaving
// absent optional members (and a null `params`) out.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "pelm-base/src/expected.hpp"
#include "pelm-base/src/json/error.hpp"
#include "pelm-base/src/json/value.hpp"
#include "pelm-rmm-proto/src/lib/task.hpp"
#include "pelm-rmm-proto/src/lib/telemetry.hpp"

namespace pelm_rmm_proto {

namespace json = pelm_base::json;

// The protocol version a worker announces.
inline constexpr std::uint32_t kWorkerProtocolVersion = 1;

struct WorkerHello {
  std::uint32_t protocol_version = 0;
  std::string task_id;
};
struct RmmResult {
  std::string task_id;
  TaskResult result;
};
struct RmmStreamAttached {
  std::string task_id;
};
struct RmmSample {
  std::string task_id;
  TelemetrySample sample;
};
struct RmmEvent {
  std::string task_id;
  TelemetryEvent event;
};

class WorkerFrame {
 public:
  using Variant = std::variant<WorkerHello, RmmResult, RmmStreamAttached, RmmSample, RmmEvent>;

  WorkerFrame(Variant v) : v_(std::move(v)) {}  // NOLINT(google-explicit-constructor)
  template <class T>
  requires std::is_constructible_v<Variant, T&&> WorkerFrame(T&& v)  // NOLINT
      : v_(std::forward<T>(v)) {}

  const Variant& variant() const { return v_; }
  Variant& variant() { return v_; }
  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&v_);
  }
  template <class T>
  T* get_if() {
    return std::get_if<T>(&v_);
  }
  // "worker_hello", "rmm_result", ...
  std::string_view type() const;
  // The task the frame names.
  const std::string& task_id() const;
  // The variant's name and its members' names, for error texts and logs:
  // "RmmSample { task_id, sample }". Values stay out (a task result can hold
  // command output).
  std::string debug_rendering() const;

  // The compact JSON object: `type`, then the members in order.
  json::Value to_value() const;
  std::expected<std::string, json::Error> serialize() const;

 private:
  Variant v_;
};

// Reads a WorkerFrame from a parsed body.
std::expected<WorkerFrame, json::Error> read_worker_frame(const json::Value& body);

struct RmmTask {
  std::string task_id;
  TaskSpec spec;
};
struct RmmStreamTask {
  std::string task_id;
  TaskSpec spec;
  std::string stream_id;
  // The base URL of the backend's channel WebSocket.
  std::string backend_url;
  std::string communication_channel_id;
  // The one-time attach credential: sent only in the attach request, never
  // logged or rendered.
  std::string ticket;
  bool allow_insecure_ws = false;
};
struct RmmTelemetryTask {
  std::string task_id;
  std::uint64_t interval_ms = 0;
  TelemetryDetectors detectors;
};

class ServiceFrame {
 public:
  enum class Variant : std::uint8_t { RmmTask, RmmStreamTask, RmmTelemetryTask };
  using Frame = std::variant<RmmTask, RmmStreamTask, RmmTelemetryTask>;

  ServiceFrame(Frame f) : f_(std::move(f)) {}  // NOLINT(google-explicit-constructor)
  template <class T>
  requires std::is_constructible_v<Frame, T&&> ServiceFrame(T&& f)  // NOLINT
      : f_(std::forward<T>(f)) {}

  Variant variant() const { return static_cast<Variant>(f_.index()); }
  const Frame& frame() const { return f_; }
  Frame& frame() { return f_; }
  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&f_);
  }
  template <class T>
  T* get_if() {
    return std::get_if<T>(&f_);
  }
  const std::string& task_id() const;
  // "rmm_task", "rmm_stream_task", "rmm_telemetry_task".
  std::string_view type() const;

  // The compact JSON object: `type`, `task_id`, then the other members in
  // order (`params` left out when null, `context` when absent;
  // `allow_insecure_ws` and the whole `detectors` always written).
  json::Value to_value() const;
  std::expected<std::string, json::Error> serialize() const;
  // "RmmStreamTask { task_id, kind, params, context, stream_id, ... }":
  // names only, so that neither parameters nor the ticket reach a log.
  std::string debug_rendering() const;

 private:
  Frame f_;
};

// Reads a ServiceFrame from a parsed body.
std::expected<ServiceFrame, json::Error> read_service_frame(const json::Value& body);

}  // namespace pelm_rmm_proto
