// Update handling in the runtime: the start-up report of an update applied
// before this start, and the idle-gated apply of a ready package.
//
// FIRST BODIES: not built yet (the self-updater is not part of this build).
#include "pelm-service/src/runtime/runtime.hpp"

namespace pelm_service::runtime {

Task<std::optional<rest::UpdateResult>> ServiceRuntime::report_startup_update() {
  co_return std::nullopt;
}

Task<bool> ServiceRuntime::maybe_apply_update() { co_return false; }

}  // namespace pelm_service::runtime
