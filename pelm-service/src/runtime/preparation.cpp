// Connection preparation: the target OS session, the refusals in their
// order, the codec, the granted capabilities and clipboard policy, and an
// authenticated agent for the session.
//
// FIRST BODIES: not built yet; every request is refused as unavailable.
#include <algorithm>
#include <string>
#include <utility>

#include "pelm-service/src/runtime/runtime.hpp"

namespace pelm_service::runtime {

std::vector<std::string> grant_capabilities(std::span<const std::string> requested,
                                            std::span<const std::string> offered) {
  std::vector<std::string> granted;
  for (const auto& c : requested) {
    if (std::find(offered.begin(), offered.end(), c) != offered.end()) granted.push_back(c);
  }
  std::sort(granted.begin(), granted.end());
  granted.erase(std::unique(granted.begin(), granted.end()), granted.end());
  return granted;
}

Task<std::expected<PreparedConnection, ConnectionRefusal>> ServiceRuntime::prepare_connection(
    backend::ServiceConnectionRequested /*request*/, SessionsTx /*sessions_tx*/) {
  co_return std::unexpected(
      ConnectionRefusal{"agent_unavailable", "connection preparation is not built yet"});
}

}  // namespace pelm_service::runtime
