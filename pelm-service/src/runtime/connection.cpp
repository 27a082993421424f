// Backend event handling: what each backend event does in the runtime, and
// the service's half of a connection request (accept, confirm, start).
//
// FIRST BODIES: only what the main loop needs to run against a backend is
// here (the registration and offline notices keep the REST slot and the
// online flag); every other event is logged as not handled yet.
#include <string>
#include <utility>

#include "pelm-base/src/log/log.hpp"
#include "pelm-service/src/rest/rest.hpp"
#include "pelm-service/src/runtime/runtime.hpp"

namespace pelm_service::runtime {

namespace log = pelm_base::log;

Task<Result<void>> ServiceRuntime::handle_backend_event(backend::BackendEvent event,
                                                        ControlTx control, SessionsTx sessions_tx) {
  if (auto* registered = event.get_if<backend::BackendEvent::Registered>()) {
    co_return co_await handle_backend_registration(std::move(*registered), std::move(control),
                                                   std::move(sessions_tx));
  }
  if (event.get_if<backend::BackendEvent::Offline>()) {
    {
      auto slot = co_await rest->lock();
      slot->reset();
    }
    online->store(false, std::memory_order_release);
    PELM_WARN(kLogTarget, "backend control is offline; revoking local connection authority");
    co_await revoke_all_connections("backend_disconnected");
    co_return Result<void>{};
  }
  if (event.get_if<backend::BackendEvent::Online>()) co_return Result<void>{};
  PELM_WARN(kLogTarget, "backend event handling is not built yet", {"event", event.name()});
  co_return Result<void>{};
}

Task<Result<void>> ServiceRuntime::handle_connection_request(
    std::shared_ptr<const rest::BackendRest> /*rest*/, backend::ServiceConnectionRequested request,
    ControlTx /*control*/, SessionsTx /*sessions_tx*/) {
  PELM_WARN(kLogTarget, "connection request handling is not built yet",
            {"service_connection_id", request.service_connection_id});
  co_return Result<void>{};
}

Task<Result<void>> ServiceRuntime::handle_backend_registration(
    backend::BackendEvent::Registered registered, ControlTx /*control*/,
    SessionsTx /*sessions_tx*/) {
  {
    auto slot = co_await rest->lock();
    *slot = std::move(registered.rest);
  }
  online->store(true, std::memory_order_release);
  PELM_INFO(kLogTarget, "service registered", {"service_id", registered.service_id},
            {"backend_epoch", registered.backend_epoch});
  co_return Result<void>{};
}

Task<Result<void>> ServiceRuntime::handle_join_request(backend::DeviceJoinRequestedEvent event) {
  PELM_WARN(kLogTarget, "join request handling is not built yet", {"request_id", event.request_id});
  co_return Result<void>{};
}

}  // namespace pelm_service::runtime
