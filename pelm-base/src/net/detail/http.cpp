#include "pelm-base/src/net/http.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <deque>
#include <map>
#include <mutex>
#include <variant>

#include <boost/beast/http/verb.hpp>

#include "pelm-base/src/net/detail/http_exchange.hpp"

namespace pelm_base::net {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using Request = detail::HttpWireRequest;
using Buffer = detail::HttpBuffer;
using Outcome = detail::HttpOutcome;

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto x = static_cast<unsigned char>(a[i]);
    const auto y = static_cast<unsigned char>(b[i]);
    if (std::tolower(x) != std::tolower(y)) return false;
  }
  return true;
}

bool header_name_valid(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    const auto u = static_cast<unsigned char>(c);
    // RFC 9110 token characters.
    if (std::isalnum(u) == 0 &&
        std::string_view("!#$%&'*+-.^_`|~").find(c) == std::string_view::npos) {
      return false;
    }
  }
  return true;
}

// One kept-alive connection.
struct Conn {
  std::variant<std::unique_ptr<TcpStream>, std::unique_ptr<TlsStream>> stream;
  Buffer buffer;
  Clock::time_point idle_since{};

  TcpStream& lowest() {
    if (auto* p = std::get_if<std::unique_ptr<TcpStream>>(&stream)) return **p;
    return beast::get_lowest_layer(*std::get<std::unique_ptr<TlsStream>>(stream));
  }
  // Still open, and nothing arrived since the last answer: a server that
  // closed the connection (or sent anything unasked) makes it unusable.
  bool healthy() {
    if (buffer.size() != 0) return false;
    if (auto* p = std::get_if<std::unique_ptr<TlsStream>>(&stream)) {
      if (SSL_pending((*p)->native_handle()) > 0) return false;
    }
    auto& sock = lowest().socket();
    if (!sock.is_open()) return false;
    char byte = 0;
    const ssize_t n = ::recv(sock.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
};

}  // namespace

struct HttpClient::Impl {
  HttpClientOptions options;
  std::shared_ptr<asio::ssl::context> tls;
  mutable std::mutex mu;
  std::map<std::string, std::deque<std::unique_ptr<Conn>>> idle;
  std::atomic<std::size_t> opened{0};

  std::unique_ptr<Conn> take_idle(const std::string& origin) {
    std::deque<std::unique_ptr<Conn>> stale;
    std::unique_ptr<Conn> found;
    {
      std::lock_guard lock(mu);
      auto it = idle.find(origin);
      if (it == idle.end()) return nullptr;
      auto& q = it->second;
      const auto now = Clock::now();
      while (!q.empty()) {
        auto c = std::move(q.back());
        q.pop_back();
        if (now - c->idle_since <= options.idle_timeout && c->healthy()) {
          found = std::move(c);
          break;
        }
        stale.push_back(std::move(c));
      }
    }
    return found;  // `stale` closes outside the lock
  }

  void put_idle(const std::string& origin, std::unique_ptr<Conn> conn) {
    std::unique_ptr<Conn> dropped;
    std::lock_guard lock(mu);
    auto& q = idle[origin];
    if (q.size() >= options.max_idle_per_origin) {
      if (q.empty()) return;
      dropped = std::move(q.front());
      q.pop_front();
    }
    conn->idle_since = Clock::now();
    q.push_back(std::move(conn));
  }

  Task<std::expected<std::unique_ptr<Conn>, Error>> open(
      const Url& url, std::optional<Clock::time_point> deadline) {
    const auto ex = co_await asio::this_coro::executor;
    auto connect_deadline = Clock::now() + options.connect_timeout;
    if (deadline && *deadline < connect_deadline) connect_deadline = *deadline;
    auto conn = std::make_unique<Conn>();
    if (url.secure()) {
      auto s = std::make_unique<TlsStream>(ex, *tls);
      auto r = co_await connect_tcp(beast::get_lowest_layer(*s), url, connect_deadline);
      if (!r) co_return std::unexpected(r.error());
      auto h = co_await handshake_tls(*s, url, connect_deadline);
      if (!h) co_return std::unexpected(h.error());
      conn->stream = std::move(s);
    } else {
      auto s = std::make_unique<TcpStream>(ex);
      auto r = co_await connect_tcp(*s, url, connect_deadline);
      if (!r) co_return std::unexpected(r.error());
      conn->stream = std::move(s);
    }
    opened.fetch_add(1, std::memory_order_relaxed);
    co_return conn;
  }
};

bool header_value_valid(std::string_view value) {
  for (char c : value) {
    const auto u = static_cast<unsigned char>(c);
    if ((u < 0x20 && u != 0x09) || u == 0x7F) return false;
  }
  return true;
}

void HttpRequest::set_json_body(std::string_view json) {
  body.assign(json);
  if (!has_header("Content-Type")) add_header("Content-Type", "application/json");
}

bool HttpRequest::has_header(std::string_view name) const {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const Header& h) { return iequals(h.name, name); });
}

std::optional<std::string_view> HttpResponse::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (iequals(k, name)) return std::string_view(v);
  }
  return std::nullopt;
}

std::expected<HttpClient, Error> HttpClient::create(HttpClientOptions options) {
  if (!header_value_valid(options.user_agent)) {
    return std::unexpected(Error(ErrorKind::Config, "invalid User-Agent header value"));
  }
  auto tls = make_tls_context();
  if (!tls) return std::unexpected(tls.error());
  auto impl = std::make_shared<Impl>();
  impl->options = std::move(options);
  impl->tls = std::move(*tls);
  return HttpClient(std::move(impl));
}

const HttpClientOptions& HttpClient::options() const { return impl_->options; }

std::size_t HttpClient::idle_connections() const {
  std::lock_guard lock(impl_->mu);
  std::size_t n = 0;
  for (const auto& [k, q] : impl_->idle) n += q.size();
  return n;
}

std::size_t HttpClient::connections_opened() const {
  return impl_->opened.load(std::memory_order_relaxed);
}

Task<std::expected<HttpResponse, Error>> HttpClient::send(HttpRequest spec) const {
  const std::shared_ptr<Impl> impl = impl_;
  auto url = parse_url(spec.url);
  if (!url) co_return std::unexpected(url.error());
  if (url->scheme != "http" && url->scheme != "https") {
    co_return std::unexpected(Error(ErrorKind::InvalidUrl, "invalid URL: unsupported scheme"));
  }
  const auto verb = http::string_to_verb(spec.method);
  if (verb == http::verb::unknown) {
    co_return std::unexpected(Error(ErrorKind::InvalidHeader, "invalid HTTP method"));
  }

  Request req;
  req.method(verb);
  req.target(url->target);
  req.version(11);
  req.set(http::field::host, url->host_header());
  if (!impl->options.user_agent.empty()) req.set(http::field::user_agent, impl->options.user_agent);
  for (const auto& h : spec.headers) {
    if (!header_name_valid(h.name) || !header_value_valid(h.value)) {
      co_return std::unexpected(Error(ErrorKind::InvalidHeader, "failed to parse header value"));
    }
    req.insert(h.name, std::string_view(h.value));
  }
  if (!impl->options.reuse_connections) req.set(http::field::connection, "close");
  req.body() = std::move(spec.body);
  if (!req.body().empty() || verb == http::verb::post || verb == http::verb::put ||
      verb == http::verb::patch) {
    req.content_length(req.body().size());
  }

  std::optional<Clock::time_point> deadline;
  if (impl->options.total_timeout.count() > 0) {
    deadline = Clock::now() + impl->options.total_timeout;
  }
  const std::string origin = url->origin();

  std::unique_ptr<Conn> conn;
  if (impl->options.reuse_connections) conn = impl->take_idle(origin);
  if (!conn) {
    auto opened = co_await impl->open(*url, deadline);
    if (!opened) co_return std::unexpected(opened.error());
    conn = std::move(*opened);
  }
  Outcome out;
  if (auto* p = std::get_if<std::unique_ptr<TcpStream>>(&conn->stream)) {
    out = co_await detail::exchange(**p, conn->buffer, req, spec, deadline);
  } else {
    out = co_await detail::exchange(*std::get<std::unique_ptr<TlsStream>>(conn->stream),
                                    conn->buffer, req, spec, deadline);
  }
  if (!out.result) co_return std::unexpected(out.result.error());
  if (out.reusable && impl->options.reuse_connections) impl->put_idle(origin, std::move(conn));
  co_return std::move(*out.result);
}

}  // namespace pelm_base::net
