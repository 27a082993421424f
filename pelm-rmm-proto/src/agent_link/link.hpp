// The records of the local link between the service and its session agents
// and window processes: each record's fields, its writer and its reader are
// defined once, in this folder, and both ends include them (the service
// through pelm-service/src/protocol, the agent and the windows through
// pelm-agent/src/service_ipc/protocol). Each family has one header; its code
// is cut by side, `*_service.cpp` for what the service runs and `*_agent.cpp`
// for what the agents and windows run, so that each executable links only
// its own half.
//
// What every record shares: one compact JSON object per frame with `type`
// first and `protocol_version` second; the version of this link is 3. A
// record built in code starts as the record its writer sends (its own type,
// version 3); readers overwrite what they read. Where the two ends read the
// same record by different rules, the reader takes the rule as an argument
// and each end's header passes its own.
#pragma once

#include <cstdint>

#include "pelm-base/src/expected.hpp"
#include "pelm-base/src/json/error.hpp"
#include "pelm-base/src/json/value.hpp"

namespace pelm_rmm_proto::agent_link {

inline constexpr std::uint32_t kProtocolVersion = 3;

// A record read from a frame, or the reading error.
template <class T>
using Read = std::expected<T, pelm_base::json::Error>;

// The text of one written record, in a buffer wiped when released, or the
// writing error.
using Written = std::expected<pelm_base::json::String, pelm_base::json::Error>;

}  // namespace pelm_rmm_proto::agent_link
