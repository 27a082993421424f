// The backend API over HTTPS: the client of a backend task, the
// authenticated handle of one backend session, and the reading of answers.
//
//   auto rest = rest::RestClient::create(config);        // once per backend task
//   rest::BackendRest session(rest->base(), rest->client(), control_token);
//   auto req = session.post(session.connection_path(id, "/reject"));
//   if (!req) return req.error();                          // a bad bearer: nothing sent
//   req->json_body(body);
//   auto answer = rest::check_response(co_await req->send());
//
// Answers: 200 to 299 is success; otherwise the JSON error body {"status",
// "error"} becomes RestError::Backend, and a body that is not one gives
// "http_" and the status with the body as text. Every request is bounded as a
// whole by backend_connect_timeout_ms; nothing is retried here. Bodies are
// capped (4 MiB for success answers, 64 KiB for the others) so that a faulty
// backend cannot exhaust the service's memory; above the cap the call fails
// as a transport error "backend response is too large".
//
// Ids from the backend that go into a URL path are escaped as one path
// segment each, so no id can point a call at another endpoint.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "pelm-base/src/async/executor.hpp"
#include "pelm-base/src/expected.hpp"
#include "pelm-base/src/json/error.hpp"
#include "pelm-base/src/json/value.hpp"
#include "pelm-base/src/net/http.hpp"
#include "pelm-base/src/secret/secret.hpp"

namespace pelm_service::config {
struct ServiceConfig;
}

namespace pelm_service::rest {

template <class T>
using Task = pelm_base::async::Task<T>;
using pelm_base::secret::SecretString;

inline constexpr std::size_t kMaxSuccessBody = 4 * 1024 * 1024;
inline constexpr std::size_t kMaxErrorBody = 64 * 1024;

class RestError {
 public:
  enum class Kind { Transport, Backend };

  static RestError transport(std::string message);
  static RestError backend(std::string status, std::string error, std::uint16_t http_status);

  Kind kind() const { return kind_; }
  bool is_transport() const { return kind_ == Kind::Transport; }
  // "backend_unreachable" for Transport, the backend's status code for Backend.
  std::string_view code() const;
  // The transport message, or the backend's error text.
  const std::string& message() const { return message_; }
  std::uint16_t http_status() const { return http_status_; }
  // "backend HTTP request failed: M" or "backend answered S: E (HTTP n)".
  std::string to_string() const;

  bool operator==(const RestError&) const = default;

 private:
  RestError(Kind kind, std::string status, std::string message, std::uint16_t http)
      : kind_(kind), status_(std::move(status)), message_(std::move(message)), http_status_(http) {}
  Kind kind_;
  std::string status_;
  std::string message_;
  std::uint16_t http_status_ = 0;
};

template <class T>
using RestResult = std::expected<T, RestError>;

// What a send gives: the answer, or the HTTP client's error.
using SendResult = std::expected<pelm_base::net::HttpResponse, pelm_base::net::Error>;

// "Bearer " + the credential, in a buffer wiped when released; a credential
// with a byte below 0x20 other than tab, or 0x7F, gives Transport "invalid
// bearer credential: failed to parse header value". The temporary text is
// wiped in both cases.
RestResult<pelm_base::secret::WipedString> bearer_header(std::string_view credential);

// A request under construction: method, URL and headers set; the caller adds
// its body or query and sends it.
class Request {
 public:
  Request(pelm_base::net::HttpClient client, pelm_base::net::HttpRequest request)
      : client_(std::move(client)), request_(std::move(request)) {}

  // Attaches a JSON body and, unless present, Content-Type application/json.
  Request& json_body(std::string_view body);
  // Appends key=value to the query, form-encoded.
  Request& query(std::string_view key, std::string_view value);
  Request& header(std::string name, std::string_view value);

  // Sends and reads the whole answer (within the body caps).
  Task<SendResult> send();
  // Sends; a 2xx answer comes back without its body being read (for
  // expect_success).
  Task<SendResult> send_without_success_body();

  pelm_base::net::HttpRequest& http() { return request_; }

 private:
  pelm_base::net::HttpClient client_;
  pelm_base::net::HttpRequest request_;
};

// One per backend task: the API base and the HTTP client whose connection
// pool every session handle shares.
class RestClient {
 public:
  // The client with connect and total time-outs of backend_connect_timeout_ms
  // and the User-Agent; fails with the HTTP client's text or that of
  // ServiceConfig::api_base_url.
  static std::expected<RestClient, std::string> create(const config::ServiceConfig& config);
  RestClient(std::string base, pelm_base::net::HttpClient client)
      : base_(std::move(base)), client_(std::move(client)) {}

  // The API base, e.g. "https://backend.example/v1" (never ending in "/").
  const std::string& base() const { return base_; }
  const pelm_base::net::HttpClient& client() const { return client_; }

  // A request without Authorization (the registration sets its own).
  Request request(std::string method, std::string url) const;

 private:
  std::string base_;
  pelm_base::net::HttpClient client_;
};

// The authenticated handle of one registered backend session, shared by
// reference counting and never changed. Its token is wiped when the last
// holder drops it.
class BackendRest {
 public:
  BackendRest(std::string base, pelm_base::net::HttpClient client, SecretString credential)
      : base_(std::move(base)), client_(std::move(client)), credential_(std::move(credential)) {}

  const std::string& base() const { return base_; }
  const pelm_base::net::HttpClient& client() const { return client_; }

  // base + "/connections/" + the id as one escaped path segment + suffix;
  // Transport "invalid id in request path" for an id that is empty, "." or
  // "..", which no escaping keeps in its place.
  RestResult<std::string> connection_path(std::string_view service_connection_id,
                                          std::string_view suffix) const;

  // A request of that method with the bearer Authorization, or the bearer's
  // error (nothing is sent then).
  RestResult<Request> put(std::string url) const;
  RestResult<Request> post(std::string url) const;
  RestResult<Request> remove(std::string url) const;  // DELETE

 private:
  RestResult<Request> build(std::string method, std::string url) const;
  std::string base_;
  pelm_base::net::HttpClient client_;
  SecretString credential_;
};

// An id from the backend as one path segment: every byte outside
// A-Z a-z 0-9 - . _ ~ percent-encoded; an empty id, "." and ".." (dot
// segments, which servers resolve however they are written) are refused with
// Transport "invalid id in request path".
RestResult<std::string> path_segment(std::string_view id);

// -- answers --------------------------------------------------------------------------

struct ErrorBody {
  std::string status;  // empty when absent
  std::optional<std::string> error;
};
// The backend's error body; a repeated key, a body that is not one JSON
// value, or text after it make it unreadable.
std::expected<ErrorBody, pelm_base::json::Error> parse_error_body(std::string_view bytes);

// The error of a non-2xx answer (its body read by parse_error_body, or the
// "http_" fallback), or of a failed send.
RestError error_of(const SendResult& result);

// Reads a 2xx answer's body as one JSON value followed only by white space,
// then as a record with `read`; failures are Transport "invalid backend
// response body: " + the reader's text.
template <class Record, class F>
RestResult<Record> read_success(SendResult result, F read);

// A 2xx answer as any JSON value (callers discard it).
RestResult<pelm_base::json::Value> check_response(SendResult result);
// A 2xx answer, whatever its body.
RestResult<void> expect_success(SendResult result);

namespace detail {
RestResult<pelm_base::json::Value> parse_success_body(SendResult& result);
RestError invalid_body(const pelm_base::json::Error& e);
}  // namespace detail

template <class Record, class F>
RestResult<Record> read_success(SendResult result, F read) {
  auto value = detail::parse_success_body(result);
  if (!value) return std::unexpected(std::move(value.error()));
  Record record{};
  auto r = read(*value, record);
  if (!r) return std::unexpected(detail::invalid_body(r.error()));
  return record;
}

}  // namespace pelm_service::rest
