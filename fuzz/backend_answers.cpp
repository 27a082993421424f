// The service's readers of what the backend and the registration gateway
// answer over HTTPS, and of the events socket's attach answer. The first
// input byte picks the HTTP status, the rest is the body, read by every
// reader as the service reads that answer. Only a success status reads as a
// record, every failure has a text, and a grant that is accepted has the
// form the device record requires.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "fuzz/fuzz_check.hpp"
#include "pelm-base/src/net/http.hpp"
#include "pelm-service/src/backend/envelope.hpp"
#include "pelm-service/src/registration/grant.hpp"
#include "pelm-service/src/registration/registration.hpp"
#include "pelm-service/src/rest/bundle.hpp"
#include "pelm-service/src/rest/join.hpp"
#include "pelm-service/src/rest/rest.hpp"
#include "pelm-service/src/rest/service_session.hpp"

namespace {

namespace rest = pelm_service::rest;
namespace registration = pelm_service::registration;
namespace net = pelm_base::net;

constexpr std::array<unsigned, 12> kStatuses = {200, 201, 204, 299, 300, 400,
                                                401, 403, 404, 409, 500, 503};

std::string_view body_text;

rest::SendResult answer(unsigned status) {
  net::HttpResponse r;
  r.status = status;
  r.body.assign(body_text.data(), body_text.size());
  r.body_read = true;
  return r;
}

template <class Record, class Read>
void read_rest(unsigned status, Read read) {
  auto r = rest::read_success<Record>(answer(status), read);
  if (!r) {
    PELM_FUZZ_CHECK(!r.error().to_string().empty());
  } else {
    PELM_FUZZ_CHECK(status >= 200 && status <= 299);
  }
}

void check_grant(const registration::EnrollmentGrant& g, bool credential_may_be_empty) {
  PELM_FUZZ_CHECK(g.machine_enrollment_id.size() == 36);
  const std::string_view credential = g.enrollment_credential.expose();
  PELM_FUZZ_CHECK((credential_may_be_empty && credential.empty()) ||
                  registration::registration_credential_valid(credential));
  if (g.computer_id) PELM_FUZZ_CHECK(registration::computer_id_valid(*g.computer_id));
  if (g.tenant_id) PELM_FUZZ_CHECK(!g.tenant_id->empty() && g.tenant_id->size() <= 128);
}

template <class Record>
std::optional<Record> read_gateway(unsigned status) {
  auto r = registration::read_gateway_response<Record>(answer(status));
  if (!r) {
    PELM_FUZZ_CHECK(!r.error().to_string().empty());
    return std::nullopt;
  }
  PELM_FUZZ_CHECK(status >= 200 && status <= 299);
  return std::move(*r);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const unsigned status = kStatuses[data[0] % kStatuses.size()];
  body_text = std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1);

  // The backend API.
  if (auto r = rest::read_attempt_bundle(answer(status)); r) {
    PELM_FUZZ_CHECK(status >= 200 && status <= 299);
  }
  read_rest<rest::DeviceJoinResult>(
      status, [](const auto& v, rest::DeviceJoinResult& out) { return rest::read_value(v, out); });
  read_rest<rest::ServiceRegistration>(status, [](const auto& v, rest::ServiceRegistration& out) {
    return rest::read_value(v, out);
  });
  (void)rest::parse_error_body(body_text);
  if (status > 299) {
    const rest::RestError e = rest::error_of(answer(status));
    PELM_FUZZ_CHECK(e.http_status() == status);
    PELM_FUZZ_CHECK(!e.to_string().empty());
  }

  // The registration gateway.
  if (auto r = read_gateway<registration::DeviceRegistered>(status)) {
    if (auto g = std::move(*r).into_grant()) {
      check_grant(*g, false);
      PELM_FUZZ_CHECK(g->computer_id.has_value());
    }
  }
  if (auto r = read_gateway<registration::RegistrationAccepted>(status)) {
    if (auto g = std::move(*r).into_grant()) {
      check_grant(*g, true);
      PELM_FUZZ_CHECK(g->tenant_id.has_value());
    }
  }
  if (auto r = read_gateway<registration::HandoverRedeemed>(status)) {
    if (auto g = std::move(*r).into_grant()) {
      check_grant(g->first, false);
      PELM_FUZZ_CHECK(g->second.size() == 36);
    }
  }
  (void)read_gateway<registration::HandoverIssued>(status);
  (void)registration::parse_gateway_error_body(body_text);

  // The events socket's first frame.
  if (auto r = pelm_service::backend::read_attach_result(body_text); !r) {
    PELM_FUZZ_CHECK(!r.error().to_string().empty());
  }
  return 0;
}
