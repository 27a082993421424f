#include "pelm-service/src/rest/telemetry_policy.hpp"

#include <optional>

namespace pelm_service::rest {

namespace json = pelm_base::json;

json::ReadResult read_backend_policy(const json::Value& v, std::optional<TelemetryPolicy>& out) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  TelemetryPolicy p;
  auto r = pelm_rmm_proto::read_policy(v, p, json::DuplicateKeys::last_wins);
  if (r) out = p;
  return r;
}

}  // namespace pelm_service::rest
