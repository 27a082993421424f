// The compact JSON writer of the service's IPC records and of the backend
// bodies that share their fragments (granted capabilities, clipboard policy,
// sessions): the local link's writer, whose service rule writes ill-formed
// UTF-8 as U+FFFD so that writing never fails.
#pragma once

#include "pelm-rmm-proto/src/agent_link/json_writer.hpp"

namespace pelm_service::protocol {

using pelm_rmm_proto::agent_link::append_json_string;
using pelm_rmm_proto::agent_link::ObjectWriter;

}  // namespace pelm_service::protocol
