// An HTTP/1.1 client over TCP or TLS with connection reuse.
//
//   auto client = net::HttpClient::create({.connect_timeout = 15s, .total_timeout = 15s,
//                                          .user_agent = "pelm-service/0.1.351"});
//   net::HttpRequest req{.method = "POST", .url = base + "/service-sessions"};
//   req.add_header("Authorization", bearer, /*sensitive=*/true);
//   req.set_json_body(text);
//   auto answer = co_await client->send(std::move(req));   // HttpResponse or net::Error
//
// - Redirects are never followed: a 3xx answer is returned like any other.
// - No proxy is used, whatever the environment says.
// - TLS as tls.hpp says (system trust, host-name check, SNI).
// - The connect time-out bounds name resolution, TCP and the TLS handshake;
//   the total time-out bounds the whole request, from the start of connecting
//   until the answer body has been read.
// - Answer bodies are capped (per request, separately for 2xx and other
//   answers); an announced length above the cap fails before the body is read.
// - Connections are kept and reused per origin when the options allow it;
//   an idle connection that the server has closed (or that has sat idle past
//   idle_timeout) is not used again. Nothing is ever sent twice.
// - Header values and bodies live in buffers that are wiped when released,
//   so requests and answers may carry secrets.
//
// Copies of a client share its pool. Calls may run concurrently from any task.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "pelm-base/src/expected.hpp"
#include "pelm-base/src/net/error.hpp"
#include "pelm-base/src/secret/secret.hpp"

namespace pelm_base::net {

template <class T>
using Task = boost::asio::awaitable<T, boost::asio::any_io_executor>;

struct HttpClientOptions {
  std::chrono::milliseconds connect_timeout{15000};
  std::chrono::milliseconds total_timeout{15000};  // zero: no total limit
  std::string user_agent;                          // empty: no User-Agent header
  bool reuse_connections = true;
  std::size_t max_idle_per_origin = 8;
  // An idle connection older than this is closed instead of reused.
  std::chrono::milliseconds idle_timeout{50000};
};

struct Header {
  std::string name;
  secret::WipedString value;
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<Header> headers;
  secret::WipedString body;
  // Caps of the answer body: for 2xx answers and for all others.
  std::size_t max_body = 4 * 1024 * 1024;
  std::size_t max_error_body = 64 * 1024;
  // On a 2xx answer, return without reading the body.
  bool skip_success_body = false;

  void add_header(std::string name, std::string_view value) {
    headers.push_back(Header{std::move(name), secret::WipedString(value)});
  }
  // Sets the body and, unless already present, Content-Type application/json.
  void set_json_body(std::string_view json);
  bool has_header(std::string_view name) const;
};

struct HttpResponse {
  unsigned status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  secret::WipedString body;
  bool body_read = false;  // false when the body was skipped

  bool success() const { return status >= 200 && status <= 299; }
  // The first header of that name (case-insensitive), if any.
  std::optional<std::string_view> header(std::string_view name) const;
};

class HttpClient {
 public:
  // Fails (kind Config) when the TLS trust cannot be set up.
  static std::expected<HttpClient, Error> create(HttpClientOptions options);

  Task<std::expected<HttpResponse, Error>> send(HttpRequest request) const;

  const HttpClientOptions& options() const;
  // Idle connections kept for reuse, over all origins.
  std::size_t idle_connections() const;
  // Connections opened so far.
  std::size_t connections_opened() const;

  struct Impl;

 private:
  explicit HttpClient(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

// Whether a header value can be sent: no byte below 0x20 other than tab, and
// no 0x7F.
bool header_value_valid(std::string_view value);

}  // namespace pelm_base::net
