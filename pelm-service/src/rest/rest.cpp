#include "pelm-service/src/rest/rest.hpp"

#include <chrono>

#include "pelm-base/src/json/parse.hpp"
#include "pelm-base/src/json/record.hpp"
#include "pelm-base/src/net/url.hpp"
#include "pelm-base/src/text/utf8.hpp"
#include "pelm-base/src/version.hpp"
#include "pelm-service/src/config/config.hpp"

namespace pelm_service::rest {

namespace json = pelm_base::json;
namespace net = pelm_base::net;
using pelm_base::secret::WipedString;

RestError RestError::transport(std::string message) {
  return RestError(Kind::Transport, {}, std::move(message), 0);
}

RestError RestError::backend(std::string status, std::string error, std::uint16_t http_status) {
  return RestError(Kind::Backend, std::move(status), std::move(error), http_status);
}

std::string_view RestError::code() const {
  return kind_ == Kind::Transport ? std::string_view("backend_unreachable")
                                  : std::string_view(status_);
}

std::string RestError::to_string() const {
  if (kind_ == Kind::Transport) return "backend HTTP request failed: " + message_;
  return "backend answered " + status_ + ": " + message_ + " (HTTP " +
         std::to_string(http_status_) + ")";
}

RestResult<WipedString> bearer_header(std::string_view credential) {
  WipedString text;
  text.reserve(7 + credential.size());
  text.append("Bearer ");
  text.append(credential);
  if (!net::header_value_valid(text)) {
    pelm_base::secret::wipe(text);
    return std::unexpected(
        RestError::transport("invalid bearer credential: failed to parse header value"));
  }
  // The formatted text is the value; its buffer is wiped when released.
  return text;
}

Request& Request::json_body(std::string_view body) {
  request_.set_json_body(body);
  return *this;
}

Request& Request::query(std::string_view key, std::string_view value) {
  request_.url += request_.url.find('?') == std::string::npos ? '?' : '&';
  request_.url += net::form_encode(key);
  request_.url += '=';
  request_.url += net::form_encode(value);
  return *this;
}

Request& Request::header(std::string name, std::string_view value) {
  request_.add_header(std::move(name), value);
  return *this;
}

Task<SendResult> Request::send() {
  request_.max_body = kMaxSuccessBody;
  request_.max_error_body = kMaxErrorBody;
  auto r = co_await client_.send(std::move(request_));
  co_return r;
}

Task<SendResult> Request::send_without_success_body() {
  request_.skip_success_body = true;
  request_.max_error_body = kMaxErrorBody;
  auto r = co_await client_.send(std::move(request_));
  co_return r;
}

std::expected<RestClient, std::string> RestClient::create(const config::ServiceConfig& config) {
  const std::chrono::milliseconds d(config.backend_connect_timeout_ms);
  auto client = net::HttpClient::create({.connect_timeout = d,
                                         .total_timeout = d,
                                         .user_agent = std::string(pelm_base::kServiceUserAgent)});
  if (!client) return std::unexpected(client.error().to_string());
  auto base = config.api_base_url();
  if (!base) return std::unexpected(base.error());
  return RestClient(std::move(*base), std::move(*client));
}

Request RestClient::request(std::string method, std::string url) const {
  net::HttpRequest r;
  r.method = std::move(method);
  r.url = std::move(url);
  return Request(client_, std::move(r));
}

RestResult<std::string> path_segment(std::string_view id) {
  if (id.empty() || id == "." || id == "..") {
    return std::unexpected(RestError::transport("invalid id in request path"));
  }
  return net::encode_path_segment(id);
}

RestResult<std::string> BackendRest::connection_path(std::string_view service_connection_id,
                                                     std::string_view suffix) const {
  auto segment = path_segment(service_connection_id);
  if (!segment) return std::unexpected(segment.error());
  std::string out = base_;
  out += "/connections/";
  out += *segment;
  out += suffix;
  return out;
}

RestResult<Request> BackendRest::build(std::string method, std::string url) const {
  auto bearer = bearer_header(credential_.expose());
  if (!bearer) return std::unexpected(bearer.error());
  net::HttpRequest r;
  r.method = std::move(method);
  r.url = std::move(url);
  r.headers.push_back(net::Header{"Authorization", std::move(*bearer)});
  return Request(client_, std::move(r));
}

RestResult<Request> BackendRest::put(std::string url) const { return build("PUT", std::move(url)); }
RestResult<Request> BackendRest::post(std::string url) const {
  return build("POST", std::move(url));
}
RestResult<Request> BackendRest::remove(std::string url) const {
  return build("DELETE", std::move(url));
}

std::expected<ErrorBody, json::Error> parse_error_body(std::string_view bytes) {
  auto value = json::parse(bytes);
  if (!value) return std::unexpected(std::move(value.error()));
  ErrorBody body;
  auto r =
      json::read_record(*value, {.expecting = "struct ErrorBody"}, [&](json::RecordReader& rr) {
        rr.optional("status", body.status);
        rr.optional("error", body.error);
      });
  if (!r) return std::unexpected(std::move(r.error()));
  return body;
}

RestError error_of(const SendResult& result) {
  if (!result) {
    if (result.error().kind() == net::ErrorKind::TooLarge) {
      return RestError::transport("backend response is too large");
    }
    return RestError::transport(result.error().to_string());
  }
  const auto& answer = *result;
  const auto status = static_cast<std::uint16_t>(answer.status);
  if (auto body = parse_error_body(answer.body)) {
    return RestError::backend(std::move(body->status), body->error.value_or(""), status);
  }
  return RestError::backend("http_" + std::to_string(status),
                            pelm_base::text::to_utf8_lossy(answer.body), status);
}

namespace detail {

RestError invalid_body(const json::Error& e) {
  return RestError::transport("invalid backend response body: " + e.to_string());
}

RestResult<json::Value> parse_success_body(SendResult& result) {
  if (!result || !result->success()) return std::unexpected(error_of(result));
  auto value = json::parse(result->body);
  pelm_base::secret::wipe(result->body);
  if (!value) return std::unexpected(invalid_body(value.error()));
  return std::move(*value);
}

}  // namespace detail

RestResult<json::Value> check_response(SendResult result) {
  return detail::parse_success_body(result);
}

RestResult<void> expect_success(SendResult result) {
  if (!result || !result->success()) return std::unexpected(error_of(result));
  return {};
}

}  // namespace pelm_service::rest
