#include "pelm-service/src/rest/service_session.hpp"

#include "pelm-base/src/version.hpp"
#include "pelm-service/src/platform/macos.hpp"
#include "pelm-service/src/protocol/json_writer.hpp"
#include "pelm-service/src/protocol/sessions.hpp"

namespace pelm_service::rest {

namespace json = pelm_base::json;

json::String write_service_session_request(const ServiceSessionRequest& request) {
  json::String body;
  protocol::ObjectWriter o(body);
  o.u64("protocol_version", 1);
  o.text("machine_enrollment_id", request.machine_enrollment_id);
  o.text("agent_version", pelm_base::kVersion);
  o.text("machine_name", request.machine_name);
  o.text("platform", kPlatform);
  if (request.update_result) {
    o.key("update_result");
    protocol::ObjectWriter u(body);
    u.text("from", request.update_result->from);
    u.text("to", request.update_result->to);
    u.text("outcome", request.update_result->failed ? "failed" : "applied");
    u.close();
  }
  o.u64("session_revision", request.session_revision);
  protocol::write_sessions(o, request.sessions);
  o.texts("capabilities", request.capabilities);
  o.key("facts");
  body += platform::facts::to_json(request.facts);
  o.close();
  return body;
}

Task<RestResult<ServiceRegistration>> register_service_session(const RestClient& client,
                                                               ServiceSessionInputs inputs) {
  auto bearer = bearer_header(inputs.credential.expose());
  if (!bearer) co_return std::unexpected(bearer.error());
  ServiceSessionRequest request{
      .machine_enrollment_id = inputs.machine_enrollment_id,
      .machine_name = platform::machine_name(),
      .update_result = std::move(inputs.update_result),
      .session_revision = inputs.session_revision,
      .sessions = std::move(inputs.sessions),
      .capabilities = std::move(inputs.capabilities),
      .facts = std::move(inputs.facts),
  };
  auto req = client.request("POST", client.base() + "/service-sessions");
  req.http().headers.push_back(pelm_base::net::Header{"Authorization", std::move(*bearer)});
  req.header("x-pelm-machine-enrollment-id", inputs.machine_enrollment_id);
  const json::String body = write_service_session_request(request);
  req.json_body(body);
  auto sent = co_await req.send();
  co_return read_success<ServiceRegistration>(
      std::move(sent),
      [](const json::Value& v, ServiceRegistration& out) { return read_value(v, out); });
}

}  // namespace pelm_service::rest
