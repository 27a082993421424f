// The agent's side of the first two records of its link: the `agent_hello`
// it writes, the `bootstrap_accepted` it reads, and the message-type peek
// that every reader of service frames starts with. Defined once, with the
// service's side, in the local link's library.
#pragma once

#include "pelm-rmm-proto/src/agent_link/hello.hpp"

namespace pelm_agent::service_ipc::protocol {

namespace agent_link = pelm_rmm_proto::agent_link;

using agent_link::BootstrapAccepted;
using agent_link::peek_message_type;
using agent_link::read_bootstrap_accepted;
using agent_link::write_agent_hello;

}  // namespace pelm_agent::service_ipc::protocol
