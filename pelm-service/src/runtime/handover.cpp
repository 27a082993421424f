// Hand-over to the installed service, and the install result frame.
//
// FIRST BODIES: not built yet.
#include <string>
#include <utility>

#include "pelm-service/src/runtime/runtime.hpp"

namespace pelm_service::runtime {

Task<std::optional<std::pair<std::string, std::string>>> ServiceRuntime::hand_over_and_elevate() {
  co_return std::make_pair(std::string("failed"),
                           std::string("The installation could not be prepared."));
}

Task<void> send_install_result(state::AgentHandle /*window*/, std::string /*status*/,
                               std::string /*message*/) {
  co_return;
}

}  // namespace pelm_service::runtime
