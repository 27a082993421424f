// Attempt start from the backend's bundle: the bundle checked against the
// connection and its agent, the attempt bound with its lease, start_attempt
// queued to the agent.
//
// FIRST BODIES: close_bundle_attempt is complete; the start is not built
// yet.
#include <string>
#include <utility>

#include "pelm-base/src/log/log.hpp"
#include "pelm-service/src/rest/bundle.hpp"
#include "pelm-service/src/runtime/runtime.hpp"

namespace pelm_service::runtime {

Task<Result<void>> ServiceRuntime::start_attempt_from_bundle(rest::AttemptBundle bundle,
                                                             ControlTx /*control*/) {
  co_return std::unexpected(service_error("attempt start is not built yet (connection " +
                                          bundle.service_connection_id + ")"));
}

Task<std::expected<void, QueueError>> ServiceRuntime::close_bundle_attempt(
    rest::AttemptBundle bundle, std::string reason, ControlTx control) {
  backend::BackendControl item{backend::BackendControl::CloseAttempt{
      bundle.service_connection_id, bundle.communication_attempt_id, std::move(reason)}};
  co_return co_await queue_backend_control(std::move(item), std::move(control));
}

}  // namespace pelm_service::runtime
