// One HTTP exchange over TCP (http).
#include "pelm-base/src/net/detail/http_exchange_op.hpp"

namespace pelm_base::net::detail {

Task<HttpOutcome> exchange(TcpStream& stream, HttpBuffer& buffer, HttpWireRequest& req,
                           const HttpRequest& spec, std::optional<Clock::time_point> deadline) {
  return http_op::exchange(stream, buffer, req, spec, deadline);
}

}  // namespace pelm_base::net::detail
