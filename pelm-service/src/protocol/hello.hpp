// The first two records of every agent link: the agent's `agent_hello`, which
// the service reads, and the service's answer `bootstrap_accepted`. Both are
// defined once in the local link's library (see there for the rules).
#pragma once

#include "pelm-rmm-proto/src/agent_link/hello.hpp"

namespace pelm_service::protocol {

namespace agent_link = pelm_rmm_proto::agent_link;

using agent_link::AgentHello;
using agent_link::BootstrapAccepted;
using agent_link::kProtocolVersion;
using agent_link::read_agent_hello;
using agent_link::write_bootstrap_accepted;

}  // namespace pelm_service::protocol
