#include "pelm-service/src/rmm/supervisor.hpp"

#include <utility>

#include "pelm-base/src/log/log.hpp"
#include "pelm-service/src/rest/rest.hpp"

namespace pelm_service::rmm {

namespace log = pelm_base::log;

namespace {
constexpr std::string_view kTarget = "pelm_service::rmm";
}  // namespace

std::shared_ptr<RmmSupervisor> RmmSupervisor::create(Options options) {
  return std::shared_ptr<RmmSupervisor>(new RmmSupervisor(std::move(options)));
}

RmmSupervisor::RmmSupervisor(Options options)
    : options_(std::move(options)), workers_(WorkerRegistry::create()) {
  TelemetryStarterOptions telemetry;
  telemetry.worker_executable = std::nullopt;  // no worker in this build
  telemetry.worker_timeout =
      std::chrono::duration_cast<std::chrono::milliseconds>(options_.worker_timeout);
  telemetry.registry = workers_;
  telemetry.expected_uid = options_.service_uid;
  telemetry_ = std::make_shared<TelemetryStarter>(std::move(telemetry));
  PELM_INFO(kTarget, "no RMM worker executable in this build; rmm.v1 is not advertised");
}

Task<void> RmmSupervisor::handle_query(std::shared_ptr<const rest::BackendRest> rest,
                                       backend::RmmQueryEvent query) {
  // Without a worker every query fails with "capability_missing" and no
  // message, before any validation of its kind, params or context.
  PELM_WARN(kTarget, "rmm query refused: no RMM worker executable", {"query_id", query.query_id},
            {"kind", query.kind});
  if (!rest) co_return;
  auto segment = rest::path_segment(query.query_id);
  if (!segment) {
    PELM_WARN(kTarget, "failed to post rmm query result", {"query_id", query.query_id},
              {"error", log::display(segment.error())});
    co_return;
  }
  auto request = rest->post(rest->base() + "/rmm/queries/" + *segment + "/result");
  if (!request) {
    PELM_WARN(kTarget, "failed to post rmm query result", {"query_id", query.query_id},
              {"error", log::display(request.error())});
    co_return;
  }
  request->json_body(R"({"status":"error","error":"capability_missing"})");
  auto sent = co_await request->send_without_success_body();
  auto done = rest::expect_success(std::move(sent));
  if (!done) {
    PELM_WARN(kTarget, "failed to post rmm query result", {"query_id", query.query_id},
              {"error", log::display(done.error())});
  }
}

Task<void> RmmSupervisor::handle_stream(backend::RmmStreamRequestedEvent stream,
                                        std::string /*channel_url*/, bool /*allow_insecure_ws*/) {
  // A stream's failures reach the operator in its channel; without a worker
  // no channel is opened, so the refusal is only logged.
  PELM_WARN(kTarget, "rmm stream refused: no RMM worker executable",
            {"stream_id", stream.stream_id}, {"kind", stream.kind});
  co_return;
}

Task<std::vector<ActiveTask>> RmmSupervisor::active_tasks() { co_return std::vector<ActiveTask>{}; }

}  // namespace pelm_service::rmm
