// The service-session registration: the first call of every backend session.
// The service proves the device's enrolment, describes the machine and its OS
// sessions, and receives the identity and the token of its new session.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "pelm-base/src/json/record.hpp"
#include "pelm-service/src/platform/facts.hpp"
#include "pelm-service/src/rest/rest.hpp"
#include "pelm-service/src/rest/telemetry_policy.hpp"
#include "pelm-service/src/state/session_catalog.hpp"

namespace pelm_service::rest {

// The platform name the backend knows this agent by.
inline constexpr std::string_view kPlatform = "macos-arm64";

// The outcome of a self-update to report with the registration.
struct UpdateResult {
  std::string from;
  std::string to;
  bool failed = false;
};

struct ServiceSessionRequest {
  std::string machine_enrollment_id;
  std::string machine_name;
  std::optional<UpdateResult> update_result;
  std::uint64_t session_revision = 0;
  std::vector<state::SessionView> sessions;
  std::vector<std::string> capabilities;
  platform::facts::MachineFacts facts;
};

// The compact body: protocol_version, machine_enrollment_id, agent_version,
// machine_name, platform, update_result (only when given), session_revision,
// sessions, capabilities, facts.
pelm_base::json::String write_service_session_request(const ServiceSessionRequest& request);

// The answer. The control token is wiped when the record is dropped.
struct ServiceRegistration {
  std::string service_id;
  SecretString control_token;
  std::string computer_id;               // empty when absent
  std::optional<std::string> tenant_id;  // absent or null: none
  std::optional<TelemetryPolicy> telemetry;
  std::string backend_epoch;
};
pelm_base::json::ReadResult read_value(const pelm_base::json::Value& v, ServiceRegistration& out);

struct ServiceSessionInputs {
  std::string machine_enrollment_id;
  SecretString credential;
  std::vector<state::SessionView> sessions;
  std::uint64_t session_revision = 0;
  std::vector<std::string> capabilities;
  std::optional<UpdateResult> update_result;
  platform::facts::MachineFacts facts;
};

// POST base + "/service-sessions" with the enrolment credential as bearer and
// "x-pelm-machine-enrollment-id"; the machine name is read at the call. A
// credential or enrolment id that cannot be a header value sends nothing.
Task<RestResult<ServiceRegistration>> register_service_session(const RestClient& client,
                                                               ServiceSessionInputs inputs);

}  // namespace pelm_service::rest
