// The answer to a join request: the person at the computer accepted or
// declined joining a tenant, and the backend says what came of it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "pelm-base/src/json/record.hpp"
#include "pelm-service/src/rest/rest.hpp"

namespace pelm_service::rest {

struct DeviceJoinResult {
  std::string status;
  std::optional<std::string> tenant_id;  // absent or null: none
  std::string machine_enrollment_id;
};
pelm_base::json::ReadResult read_value(const pelm_base::json::Value& v, DeviceJoinResult& out);

// POST base + "/devices/self/join" with {"request_id","accept"}; the result
// is returned unchecked (the runtime judges status and enrolment id).
Task<RestResult<DeviceJoinResult>> answer_join(const BackendRest& rest, std::string request_id,
                                               bool accept);

}  // namespace pelm_service::rest
