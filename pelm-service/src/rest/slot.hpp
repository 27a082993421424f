// The REST slot: the REST handle of the registered backend session, or
// nothing while none is registered. The runtime fills and empties it; the
// RMM supervisor and the telemetry uplink take a shared handle out of it for
// each call, holding its lock only for that copy.
#pragma once

#include <memory>

#include "pelm-base/src/async/semaphore.hpp"
#include "pelm-service/src/rest/rest.hpp"

namespace pelm_service::rest {

using RestSlot = pelm_base::async::Mutex<std::shared_ptr<const BackendRest>>;

}  // namespace pelm_service::rest
