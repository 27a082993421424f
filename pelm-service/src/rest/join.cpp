#include "pelm-service/src/rest/join.hpp"

#include "pelm-service/src/protocol/json_writer.hpp"

namespace pelm_service::rest {

namespace json = pelm_base::json;

json::ReadResult read_value(const json::Value& v, DeviceJoinResult& out) {
  DeviceJoinResult d;
  auto r = json::read_record(v, {.expecting = "struct DeviceJoinResult", .array_form = false},
                             [&](json::RecordReader& rr) {
                               rr.required("status", d.status);
                               rr.optional("tenant_id", d.tenant_id);
                               rr.required("machine_enrollment_id", d.machine_enrollment_id);
                             });
  if (r) out = std::move(d);
  return r;
}

Task<RestResult<DeviceJoinResult>> answer_join(const BackendRest& rest, std::string request_id,
                                               bool accept) {
  auto req = rest.post(rest.base() + "/devices/self/join");
  if (!req) co_return std::unexpected(req.error());
  json::String body;
  protocol::ObjectWriter o(body);
  o.text("request_id", request_id);
  o.boolean("accept", accept);
  o.close();
  req->json_body(body);
  auto sent = co_await req->send();
  co_return read_success<DeviceJoinResult>(
      std::move(sent),
      [](const json::Value& v, DeviceJoinResult& out) { return read_value(v, out); });
}

}  // namespace pelm_service::rest
