// The reader of the service-session answer, apart from the registration call
// so that it can be built without the machine's facts.
#include "pelm-base/src/json/record.hpp"
#include "pelm-service/src/rest/service_session.hpp"

namespace pelm_service::rest {

namespace json = pelm_base::json;

json::ReadResult read_value(const json::Value& v, ServiceRegistration& out) {
  ServiceRegistration s;
  auto r = json::read_record(v, {.expecting = "struct ServiceRegistration", .array_form = false},
                             [&](json::RecordReader& rr) {
                               rr.required("service_id", s.service_id);
                               rr.required("control_token", s.control_token);
                               rr.optional("computer_id", s.computer_id);
                               rr.optional("tenant_id", s.tenant_id);
                               rr.optional_with("telemetry", [&](const json::Value& t) {
                                 return read_backend_policy(t, s.telemetry);
                               });
                               rr.required("backend_epoch", s.backend_epoch);
                             });
  if (r) out = std::move(s);
  return r;
}

}  // namespace pelm_service::rest
