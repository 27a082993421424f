// The registration gateway: the backend's enrolment endpoint.
//
// A gateway address given by a person, a configuration or an installer is
// brought into one normal form ("wss://" or "ws://" and an authority), from
// which the client derives its base URL ("https://" or "http://", the
// authority and "/v1"). Every gateway answer is read the same way: at most
// 65536 bytes, 2xx parsed as the expected record, anything else as an error
// body, 5xx counted as a transport failure, and so is an answer that cannot
// be read (too large, or a 2xx whose body is not the record). Answer records
// are then checked into an EnrollmentGrant for the device record.
//
// Secrets (the registration token sent, answer bodies, credentials) live in
// buffers that are wiped when released; error texts never carry the URL.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "pelm-base/src/async/executor.hpp"
#include "pelm-base/src/expected.hpp"
#include "pelm-base/src/json/error.hpp"
#include "pelm-base/src/json/record.hpp"
#include "pelm-base/src/json/value.hpp"
#include "pelm-base/src/net/error.hpp"
#include "pelm-base/src/net/http.hpp"
#include "pelm-base/src/secret/secret.hpp"
#include "pelm-service/src/registration/grant.hpp"

namespace pelm_service::registration {

template <class T>
using Task = pelm_base::async::Task<T>;
using pelm_base::secret::SecretString;

// The largest gateway answer body that is read.
inline constexpr std::size_t kMaxResponseBytes = 65536;
inline constexpr std::size_t kMaxGatewayUrlBytes = 2048;

class RegistrationError {
 public:
  enum class Kind { InvalidGateway, Transport, Rejected, Protocol };

  static RegistrationError invalid_gateway(std::string reason);
  static RegistrationError transport(std::string text);
  static RegistrationError rejected(std::string status, std::string error);
  static RegistrationError protocol(std::string text);

  Kind kind() const { return kind_; }
  // The reason or text (InvalidGateway, Transport, Protocol) or the error
  // text (Rejected).
  const std::string& text() const { return text_; }
  // The backend's status code of Rejected (empty for the other kinds).
  const std::string& status() const { return status_; }

  // "invalid registration gateway: ...", "registration transport failed:
  // ...", "registration backend rejected the request (S): E",
  // "registration protocol failed: ...".
  std::string to_string() const;
  // The failure code shown to windows and logged: "invalid_gateway",
  // "backend_unreachable", "registration_protocol_error", or the status of a
  // rejection.
  std::string_view code() const;

  bool operator==(const RegistrationError&) const = default;

 private:
  RegistrationError(Kind kind, std::string text, std::string status = {})
      : kind_(kind), text_(std::move(text)), status_(std::move(status)) {}
  Kind kind_;
  std::string text_;
  std::string status_;
};

template <class T>
using RegistrationResult = std::expected<T, RegistrationError>;

// The normal form of a gateway address, or InvalidGateway with the rule it
// breaks.
RegistrationResult<std::string> normalize_gateway_url(std::string_view url, bool allow_insecure);

// A transport failure whose text is the client's error text (which never
// names the URL).
RegistrationError redacted_transport_error(const pelm_base::net::Error& error);

class RegistrationClient {
 public:
  // Normalises the gateway and builds the HTTP client with one total
  // time-out per request (connecting included).
  static RegistrationResult<RegistrationClient> create(std::string_view gateway_url,
                                                       bool allow_insecure,
                                                       std::chrono::milliseconds timeout);

  // The normal form.
  const std::string& gateway_url() const { return gateway_url_; }
  // "https://" (or "http://") + authority + "/v1".
  const std::string& base_url() const { return base_url_; }

  // POSTs a JSON body (Content-Type application/json) to base URL + `path`,
  // with the answer capped at kMaxResponseBytes. `bearer`, when not empty,
  // goes in an Authorization header. The answer is for
  // read_gateway_response.
  Task<std::expected<pelm_base::net::HttpResponse, pelm_base::net::Error>> post(
      std::string_view path, const pelm_base::json::String& body,
      std::string_view bearer = {}) const;

 private:
  RegistrationClient(std::string gateway, std::string base, pelm_base::net::HttpClient http)
      : gateway_url_(std::move(gateway)), base_url_(std::move(base)), http_(std::move(http)) {}
  std::string gateway_url_;
  std::string base_url_;
  pelm_base::net::HttpClient http_;
};

// -- answers ---------------------------------------------------------------------------

struct ErrorBody {
  std::string status;
  std::string error;
};
// The gateway's error body; unlike the backend API's reader it requires
// "status".
std::expected<ErrorBody, pelm_base::json::Error> parse_gateway_error_body(std::string_view bytes);

// Answer of POST /devices.
struct DeviceRegistered {
  std::string machine_enrollment_id;
  std::string computer_id;
  SecretString enrollment_credential;

  // "backend returned an invalid device grant" unless the id has 36 bytes,
  // the Computer ID 9 digits and the credential its form.
  RegistrationResult<EnrollmentGrant> into_grant() &&;
};

// Answer of POST /agent-registrations/token.
struct RegistrationAccepted {
  std::string status;
  std::string tenant_id;
  std::string machine_enrollment_id;
  SecretString enrollment_credential;

  // "backend returned invalid enrollment credentials" unless the status is
  // "accepted", the tenant 1 to 128 bytes, the id 36 bytes and the credential
  // empty (keep the stored one) or of its form.
  RegistrationResult<EnrollmentGrant> into_grant() &&;
};

// Answer of POST /devices/handover.
struct HandoverRedeemed {
  std::string machine_enrollment_id;
  std::string computer_id;
  std::string swid;
  SecretString enrollment_credential;
  std::optional<std::string> tenant_id;

  // The grant and the portable instance's swid; "backend returned an invalid
  // hand-over grant" unless id and swid have 36 bytes, the Computer ID 9
  // digits, the credential its form and the tenant (empty: none) at most 128
  // bytes.
  RegistrationResult<std::pair<EnrollmentGrant, std::string>> into_grant() &&;
};

// Answer of POST /devices/self/handover.
struct HandoverIssued {
  SecretString handover_token;
};

pelm_base::json::ReadResult read_value(const pelm_base::json::Value& v, DeviceRegistered& out);
pelm_base::json::ReadResult read_value(const pelm_base::json::Value& v, RegistrationAccepted& out);
pelm_base::json::ReadResult read_value(const pelm_base::json::Value& v, HandoverRedeemed& out);
pelm_base::json::ReadResult read_value(const pelm_base::json::Value& v, HandoverIssued& out);

namespace detail {
using RecordReader = std::function<pelm_base::json::ReadResult(const pelm_base::json::Value&)>;
RegistrationResult<void> read_gateway_response(
    std::expected<pelm_base::net::HttpResponse, pelm_base::net::Error>& response,
    const RecordReader& read);
}  // namespace detail

// Reads a gateway answer (or the failure to get one) into `Record`. The
// body is wiped on every path.
template <class Record>
RegistrationResult<Record> read_gateway_response(
    std::expected<pelm_base::net::HttpResponse, pelm_base::net::Error> response) {
  Record record{};
  auto r = detail::read_gateway_response(
      response, [&](const pelm_base::json::Value& v) { return read_value(v, record); });
  if (!r) return std::unexpected(std::move(r.error()));
  return record;
}

// -- registration calls -------------------------------------------------------------------

// POST /devices with protocol_version 1, hwid, swid and mode ("installed" or
// "portable").
Task<RegistrationResult<EnrollmentGrant>> register_device(const RegistrationClient& client,
                                                          std::string hwid, std::string swid,
                                                          std::string mode);
// POST /agent-registrations/token with protocol_version 1, the token, hwid
// and swid.
Task<RegistrationResult<EnrollmentGrant>> register_with_token(const RegistrationClient& client,
                                                              SecretString registration_token,
                                                              std::string hwid, std::string swid);

}  // namespace pelm_service::registration
