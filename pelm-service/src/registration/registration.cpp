#include "pelm-service/src/registration/registration.hpp"

#include <csignal>
#include <cstdlib>

#include "pelm-base/src/json/parse.hpp"
#include "pelm-base/src/json/record.hpp"
#include "pelm-base/src/json/write.hpp"
#include "pelm-base/src/net/url.hpp"
#include "pelm-base/src/text/utf8.hpp"
#include "pelm-base/src/version.hpp"

namespace pelm_service::registration {

namespace json = pelm_base::json;
namespace net = pelm_base::net;
namespace text = pelm_base::text;

// -- RegistrationError ---------------------------------------------------------------

RegistrationError RegistrationError::invalid_gateway(std::string reason) {
  return RegistrationError(Kind::InvalidGateway, std::move(reason));
}
RegistrationError RegistrationError::transport(std::string t) {
  return RegistrationError(Kind::Transport, std::move(t));
}
RegistrationError RegistrationError::rejected(std::string status, std::string error) {
  return RegistrationError(Kind::Rejected, std::move(error), std::move(status));
}
RegistrationError RegistrationError::protocol(std::string t) {
  return RegistrationError(Kind::Protocol, std::move(t));
}

std::string RegistrationError::to_string() const {
  switch (kind_) {
    case Kind::InvalidGateway:
      return "invalid registration gateway: " + text_;
    case Kind::Transport:
      return "registration transport failed: " + text_;
    case Kind::Rejected:
      return "registration backend rejected the request (" + status_ + "): " + text_;
    case Kind::Protocol:
      return "registration protocol failed: " + text_;
  }
  return text_;
}

std::string_view RegistrationError::code() const {
  switch (kind_) {
    case Kind::InvalidGateway:
      return "invalid_gateway";
    case Kind::Transport:
      return "backend_unreachable";
    case Kind::Rejected:
      return status_;
    case Kind::Protocol:
      return "registration_protocol_error";
  }
  return "registration_protocol_error";
}

RegistrationError redacted_transport_error(const net::Error& error) {
  return RegistrationError::transport(error.to_string());
}

// -- gateway URL -------------------------------------------------------------------------

namespace {

// Whether `s` holds a Unicode white-space character (ill-formed bytes are
// not white space).
bool contains_whitespace(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    char32_t c = 0;
    std::size_t len = 1;
    if (b < 0x80) {
      c = b;
    } else if ((b & 0xE0) == 0xC0 && i + 1 < s.size()) {
      c = ((b & 0x1F) << 6) | (static_cast<unsigned char>(s[i + 1]) & 0x3F);
      len = 2;
    } else if ((b & 0xF0) == 0xE0 && i + 2 < s.size()) {
      c = ((b & 0x0F) << 12) | ((static_cast<unsigned char>(s[i + 1]) & 0x3F) << 6) |
          (static_cast<unsigned char>(s[i + 2]) & 0x3F);
      len = 3;
    } else if ((b & 0xF8) == 0xF0 && i + 3 < s.size()) {
      len = 4;  // nothing above U+FFFF is white space
    }
    if (text::is_unicode_whitespace(c)) return true;
    i += len;
  }
  return false;
}

void strip_trailing_slashes(std::string_view& s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
}

}  // namespace

RegistrationResult<std::string> normalize_gateway_url(std::string_view url, bool allow_insecure) {
  auto fail = [](const char* reason) -> RegistrationResult<std::string> {
    return std::unexpected(RegistrationError::invalid_gateway(reason));
  };
  std::string_view s = text::trim_unicode_whitespace(url);
  strip_trailing_slashes(s);
  if (s.ends_with("/v1/ws")) {
    s.remove_suffix(6);
    strip_trailing_slashes(s);
  } else if (s.ends_with("/v1")) {
    s.remove_suffix(3);
    strip_trailing_slashes(s);
  }
  if (s.find_first_of("#?@") != std::string_view::npos || contains_whitespace(s)) {
    return fail("credentials, query, fragment and whitespace are forbidden");
  }
  if (s.size() > kMaxGatewayUrlBytes) return fail("URL is too long");
  const std::size_t sep = s.find("://");
  if (sep == std::string_view::npos) return fail("URL has no scheme");
  const std::string_view authority = s.substr(sep + 3);
  if (authority.empty() || authority.find('/') != std::string_view::npos) {
    return fail("URL must contain only a gateway authority");
  }
  const std::string scheme = text::ascii_lowercase(s.substr(0, sep));
  std::string out;
  if (scheme == "wss" || scheme == "https") {
    out = "wss://";
  } else if (scheme == "ws" || scheme == "http") {
    if (!allow_insecure) return fail("insecure gateway is disabled");
    out = "ws://";
  } else {
    return fail("URL must use https/wss or explicitly enabled http/ws");
  }
  out.append(authority);
  // The host and port as the clients will read them: a gateway they cannot
  // parse would be stored and then retried for ever.
  if (auto parsed = net::parse_url(out); !parsed) {
    return std::unexpected(RegistrationError::invalid_gateway(parsed.error().to_string()));
  }
  return out;
}

// -- client ------------------------------------------------------------------------------

RegistrationResult<RegistrationClient> RegistrationClient::create(
    std::string_view gateway_url, bool allow_insecure, std::chrono::milliseconds timeout) {
  auto normal = normalize_gateway_url(gateway_url, allow_insecure);
  if (!normal) return std::unexpected(std::move(normal.error()));
  const std::size_t sep = normal->find("://");
  const std::string authority = normal->substr(sep + 3);
  const std::string base =
      (normal->substr(0, sep) == "wss" ? "https://" : "http://") + authority + "/v1";
  net::HttpClientOptions options;
  // One limit for the whole request, connecting included.
  options.connect_timeout = timeout;
  options.total_timeout = timeout;
  options.user_agent = std::string(pelm_base::kServiceUserAgent);
  auto http = net::HttpClient::create(std::move(options));
  if (!http) return std::unexpected(RegistrationError::transport(http.error().to_string()));
  return RegistrationClient(std::move(*normal), base, std::move(*http));
}

Task<std::expected<net::HttpResponse, net::Error>> RegistrationClient::post(
    std::string_view path, const json::String& body, std::string_view bearer) const {
  net::HttpRequest request;
  request.method = "POST";
  request.url = base_url_ + std::string(path);
  request.set_json_body(std::string_view(body));
  if (!bearer.empty()) {
    pelm_base::secret::WipedString value("Bearer ");
    value.append(bearer);
    request.headers.push_back(net::Header{"Authorization", std::move(value)});
  }
  request.max_body = kMaxResponseBytes;
  request.max_error_body = kMaxResponseBytes;
  auto answered = co_await http_.send(std::move(request));
#ifdef PELM_TEST_HOOKS
  // Crash tests: the process dies the moment the gateway has answered, before
  // anything of the answer is kept.
  if (answered && std::getenv("PELM_TEST_KILL_AFTER_GATEWAY_ANSWER") != nullptr) ::raise(SIGKILL);
#endif
  co_return answered;
}

// -- answers ----------------------------------------------------------------------------

std::expected<ErrorBody, json::Error> parse_gateway_error_body(std::string_view bytes) {
  auto tree = json::parse(bytes);
  if (!tree) return std::unexpected(std::move(tree.error()));
  ErrorBody body;
  auto r = json::read_record(*tree, {.expecting = "struct ErrorBody"}, [&](json::RecordReader& rr) {
    rr.required("status", body.status);
    rr.optional("error", body.error);
  });
  if (!r) return std::unexpected(std::move(r.error()));
  return body;
}

json::ReadResult read_value(const json::Value& v, DeviceRegistered& out) {
  return json::read_record(v, {.expecting = "struct DeviceRegistered"}, [&](json::RecordReader& r) {
    r.required("machine_enrollment_id", out.machine_enrollment_id);
    r.required("computer_id", out.computer_id);
    r.required("enrollment_credential", out.enrollment_credential);
  });
}

json::ReadResult read_value(const json::Value& v, RegistrationAccepted& out) {
  return json::read_record(v, {.expecting = "struct RegistrationAccepted"},
                           [&](json::RecordReader& r) {
                             r.required("status", out.status);
                             r.optional("tenant_id", out.tenant_id);
                             r.required("machine_enrollment_id", out.machine_enrollment_id);
                             r.required("enrollment_credential", out.enrollment_credential);
                           });
}

json::ReadResult read_value(const json::Value& v, HandoverRedeemed& out) {
  return json::read_record(v, {.expecting = "struct HandoverRedeemed"}, [&](json::RecordReader& r) {
    r.required("machine_enrollment_id", out.machine_enrollment_id);
    r.required("computer_id", out.computer_id);
    r.required("swid", out.swid);
    r.required("enrollment_credential", out.enrollment_credential);
    r.optional("tenant_id", out.tenant_id);
  });
}

json::ReadResult read_value(const json::Value& v, HandoverIssued& out) {
  return json::read_record(v, {.expecting = "struct HandoverIssued"}, [&](json::RecordReader& r) {
    r.required("handover_token", out.handover_token);
  });
}

// An answer that cannot be read as one (too large for one, or a success
// whose body is not the answer's record: a proxy's page, a body cut short, a
// record of another form) says nothing about the request: like a server
// error it counts as a transport failure, so that a caller keeps what it
// sent (a registration token is used once more after the back-off) rather
// than taking it for a refusal.
RegistrationResult<void> detail::read_gateway_response(
    std::expected<net::HttpResponse, net::Error>& response, const RecordReader& read) {
  if (!response) {
    if (response.error().kind() == net::ErrorKind::TooLarge) {
      return std::unexpected(RegistrationError::transport("registration response is too large"));
    }
    return std::unexpected(redacted_transport_error(response.error()));
  }
  net::HttpResponse& answer = *response;
  // The HTTP client enforces the cap; a body it let through is within it.
  if (answer.body.size() > kMaxResponseBytes) {
    pelm_base::secret::wipe(answer.body);
    return std::unexpected(RegistrationError::transport("registration response is too large"));
  }
  RegistrationResult<void> result;
  const std::string_view bytes(answer.body);
  if (answer.success()) {
    auto tree = json::parse(bytes);
    json::ReadResult r = tree ? read(*tree) : json::ReadResult(std::unexpected(tree.error()));
    if (!r) {
      result = std::unexpected(
          RegistrationError::transport("invalid response JSON: " + r.error().to_string()));
    }
  } else {
    std::string status;
    std::string error;
    if (auto body = parse_gateway_error_body(bytes)) {
      status = std::move(body->status);
      error = std::move(body->error);
    } else {
      status = "http_" + std::to_string(answer.status);
      error = "registration request failed";
    }
    if (answer.status >= 500 && answer.status <= 599) {
      result = std::unexpected(
          RegistrationError::transport("backend answered " + status + ": " + error));
    } else {
      result = std::unexpected(RegistrationError::rejected(std::move(status), std::move(error)));
    }
  }
  pelm_base::secret::wipe(answer.body);
  return result;
}

RegistrationResult<EnrollmentGrant> DeviceRegistered::into_grant() && {
  DeviceRegistered self = std::move(*this);
  if (self.machine_enrollment_id.size() != 36 || !computer_id_valid(self.computer_id) ||
      !registration_credential_valid(self.enrollment_credential.expose())) {
    return std::unexpected(RegistrationError::protocol("backend returned an invalid device grant"));
  }
  EnrollmentGrant grant;
  grant.machine_enrollment_id = std::move(self.machine_enrollment_id);
  grant.enrollment_credential = std::move(self.enrollment_credential);
  grant.computer_id = std::move(self.computer_id);
  return grant;
}

RegistrationResult<EnrollmentGrant> RegistrationAccepted::into_grant() && {
  RegistrationAccepted self = std::move(*this);
  const std::string_view credential = self.enrollment_credential.expose();
  if (self.status != "accepted" || self.tenant_id.empty() || self.tenant_id.size() > 128 ||
      self.machine_enrollment_id.size() != 36 ||
      (!credential.empty() && !registration_credential_valid(credential))) {
    return std::unexpected(
        RegistrationError::protocol("backend returned invalid enrollment credentials"));
  }
  EnrollmentGrant grant;
  grant.machine_enrollment_id = std::move(self.machine_enrollment_id);
  grant.enrollment_credential = std::move(self.enrollment_credential);
  grant.tenant_id = std::move(self.tenant_id);
  return grant;
}

RegistrationResult<std::pair<EnrollmentGrant, std::string>> HandoverRedeemed::into_grant() && {
  HandoverRedeemed self = std::move(*this);
  if (self.tenant_id && self.tenant_id->empty()) self.tenant_id.reset();
  if (self.machine_enrollment_id.size() != 36 || self.swid.size() != 36 ||
      !computer_id_valid(self.computer_id) ||
      !registration_credential_valid(self.enrollment_credential.expose()) ||
      (self.tenant_id && self.tenant_id->size() > 128)) {
    return std::unexpected(
        RegistrationError::protocol("backend returned an invalid hand-over grant"));
  }
  EnrollmentGrant grant;
  grant.machine_enrollment_id = std::move(self.machine_enrollment_id);
  grant.enrollment_credential = std::move(self.enrollment_credential);
  grant.computer_id = std::move(self.computer_id);
  grant.tenant_id = std::move(self.tenant_id);
  return std::pair(std::move(grant), std::move(self.swid));
}

// -- calls -------------------------------------------------------------------------------

namespace {

// The compact body of a gateway call, written into a buffer that is wiped.
json::String write_body(json::Object object) {
  json::String out;
  (void)json::write(json::Value(std::move(object)), out);
  return out;
}

}  // namespace

Task<RegistrationResult<EnrollmentGrant>> register_device(const RegistrationClient& client,
                                                          std::string hwid, std::string swid,
                                                          std::string mode) {
  json::Object body;
  body.push_back("protocol_version", 1);
  body.push_back("hwid", hwid);
  body.push_back("swid", swid);
  body.push_back("mode", mode);
  const json::String text = write_body(std::move(body));
  auto answer = co_await client.post("/devices", text);
  auto record = read_gateway_response<DeviceRegistered>(std::move(answer));
  if (!record) co_return std::unexpected(std::move(record.error()));
  co_return std::move(*record).into_grant();
}

Task<RegistrationResult<EnrollmentGrant>> register_with_token(const RegistrationClient& client,
                                                              SecretString registration_token,
                                                              std::string hwid, std::string swid) {
  json::Object body;
  body.push_back("protocol_version", 1);
  body.push_back("registration_token", registration_token.expose());
  body.push_back("hwid", hwid);
  body.push_back("swid", swid);
  registration_token.clear();
  const json::String text = write_body(std::move(body));
  auto answer = co_await client.post("/agent-registrations/token", text);
  auto record = read_gateway_response<RegistrationAccepted>(std::move(answer));
  if (!record) co_return std::unexpected(std::move(record.error()));
  co_return std::move(*record).into_grant();
}

}  // namespace pelm_service::registration
