// The frames of the worker link: what a worker sends (WorkerFrame) and the
// one task frame the service sends it (ServiceFrame).
//
// This holds what the service's worker connection needs: the reader of
// every WorkerFrame variant and a task frame that the supervisor builds and
// the connection writes unchanged. The task records themselves (task kinds,
// contexts, parameters, telemetry detectors) are carried as JSON here.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "pelm-base/src/expected.hpp"
#include "pelm-base/src/json/error.hpp"
#include "pelm-base/src/json/value.hpp"

namespace pelm_rmm_proto {

namespace json = pelm_base::json;

// The outcome of one task as the worker reports it: `status` "ok" or
// "error", optionally a payload, an error code and a message.
struct TaskResult {
  std::string status;
  std::optional<json::Value> payload;
  std::optional<std::string> error;
  std::optional<std::string> message;
};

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
  json::Value sample;
};
struct RmmEvent {
  std::string task_id;
  json::Value event;
};

class WorkerFrame {
 public:
  using Variant = std::variant<WorkerHello, RmmResult, RmmStreamAttached, RmmSample, RmmEvent>;

  WorkerFrame(Variant v) : v_(std::move(v)) {}  // NOLINT(google-explicit-constructor)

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
  // The variant's name and its members' names, for error texts and logs:
  // "RmmSample { task_id, sample }". Values stay out (a task result can hold
  // command output).
  std::string debug_rendering() const;

 private:
  Variant v_;
};

// Reads a WorkerFrame from a parsed body: `type` (required, anywhere among
// the members, naming one of the five variants), the variant's members in
// any order, unknown members skipped, a repeated member refused. Error
// messages name fields and kinds, never the values sent.
std::expected<WorkerFrame, json::Error> read_worker_frame(const json::Value& body);

// The task frame: one JSON object whose first member is `type`
// ("rmm_task", "rmm_stream_task" or "rmm_telemetry_task") and whose second
// is `task_id`, written as it stands.
class ServiceFrame {
 public:
  enum class Variant : std::uint8_t { RmmTask, RmmStreamTask, RmmTelemetryTask };

  // Builds a frame of the variant from the members that follow `type` and
  // `task_id`, in writing order.
  ServiceFrame(Variant variant, std::string task_id, json::Object rest = {});

  Variant variant() const { return variant_; }
  const std::string& task_id() const { return task_id_; }
  std::string_view type() const;
  // Compact JSON: `type`, `task_id`, then the other members in order.
  std::expected<std::string, json::Error> serialize() const;
  // "RmmTask { task_id, kind, params }".
  std::string debug_rendering() const;

 private:
  Variant variant_;
  std::string task_id_;
  json::Object rest_;
};

}  // namespace pelm_rmm_proto
