#include "pelm-base/src/net/stream.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "pelm-base/src/net/tls.hpp"

namespace pelm_base::net {

#ifdef PELM_TEST_HOOKS
namespace {
std::mutex g_ca_mutex;
std::vector<std::filesystem::path> g_extra_ca_files;

std::vector<std::filesystem::path> extra_ca_files() {
  std::vector<std::filesystem::path> out;
  {
    std::lock_guard lock(g_ca_mutex);
    out = g_extra_ca_files;
  }
  if (const char* env = std::getenv(std::string(test::kExtraCaVariable).c_str()); env != nullptr) {
    std::string_view list(env);
    while (!list.empty()) {
      const auto colon = list.find(':');
      const std::string_view one = list.substr(0, colon);
      if (!one.empty()) out.emplace_back(std::string(one));
      if (colon == std::string_view::npos) break;
      list.remove_prefix(colon + 1);
    }
  }
  return out;
}
}  // namespace

namespace test {
void set_extra_ca_files(std::vector<std::filesystem::path> files) {
  std::lock_guard lock(g_ca_mutex);
  g_extra_ca_files = std::move(files);
}
}  // namespace test
#endif

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ssl = boost::asio::ssl;
using asio::ip::tcp;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

std::string reason_of(const boost::system::error_code& ec) {
  std::string text = ec.message();
  // OpenSSL's texts end with the library in parentheses; keep them short.
  if (text.empty()) text = "unknown error";
  return text;
}

}  // namespace

bool is_timeout(const boost::system::error_code& ec) {
  return ec == beast::error::timeout || ec == asio::error::timed_out;
}

bool is_end_of_stream(const boost::system::error_code& ec) {
  return ec == asio::error::eof || ec == ssl::error::stream_truncated;
}

Error io_error(const boost::system::error_code& ec, std::string_view what, ErrorKind kind) {
  if (is_timeout(ec)) return Error(ErrorKind::Timeout, "operation timed out");
  return Error(kind, std::string(what) + ": " + reason_of(ec));
}

namespace {

// The system trust store, read once for all the TLS contexts that exist at
// the same time: a read holds about a megabyte of parsed certificates, and a
// service keeps several clients. Once the last context that uses it has gone,
// the next one reads the store again, so that clients made later see a
// changed system store.
std::mutex g_trust_mutex;
std::weak_ptr<X509_STORE> g_trust_store;

std::expected<std::shared_ptr<X509_STORE>, Error> system_trust_store() {
  std::lock_guard lock(g_trust_mutex);
  if (auto store = g_trust_store.lock()) return store;
  std::shared_ptr<X509_STORE> store(X509_STORE_new(), X509_STORE_free);
  if (!store || X509_STORE_set_default_paths(store.get()) != 1) {
    const boost::system::error_code ec(static_cast<int>(::ERR_get_error()),
                                       asio::error::get_ssl_category());
    return std::unexpected(io_error(ec, "cannot load the system trust store", ErrorKind::Config));
  }
  g_trust_store = store;
  return store;
}

}  // namespace

std::expected<std::shared_ptr<ssl::context>, Error> make_tls_context() {
  boost::system::error_code ec;
#ifdef PELM_TEST_HOOKS
  // Test CAs are added to the context's own store, never to the shared one.
  const std::vector<std::filesystem::path> extra = extra_ca_files();
  const bool shared_store = extra.empty();
#else
  constexpr bool shared_store = true;
#endif
  std::shared_ptr<ssl::context> ctx;
  if (shared_store) {
    auto store = system_trust_store();
    if (!store) return std::unexpected(store.error());
    // The context holds a reference of its own; the deleter keeps the store
    // shared while the context lives.
    ctx = std::shared_ptr<ssl::context>(new ssl::context(ssl::context::tls_client),
                                        [store = *store](ssl::context* c) { delete c; });
    SSL_CTX_set1_cert_store(ctx->native_handle(), store->get());
  } else {
    ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
    ctx->set_default_verify_paths(ec);
    if (ec)
      return std::unexpected(io_error(ec, "cannot load the system trust store", ErrorKind::Config));
  }
  ctx->set_verify_mode(ssl::verify_peer, ec);
  if (ec)
    return std::unexpected(io_error(ec, "cannot enable peer verification", ErrorKind::Config));
  SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
  ctx->set_options(ssl::context::default_workarounds | ssl::context::no_compression);
#ifdef PELM_TEST_HOOKS
  for (const auto& file : extra) {
    ctx->load_verify_file(file.string(), ec);
    if (ec) return std::unexpected(io_error(ec, "cannot load a test CA file", ErrorKind::Config));
  }
#endif
  return ctx;
}

Task<std::expected<void, Error>> connect_tcp(TcpStream& stream, const Url& url,
                                             Clock::time_point deadline) {
  using namespace asio::experimental::awaitable_operators;
  const auto ex = co_await asio::this_coro::executor;
  std::vector<tcp::endpoint> endpoints;
  if (url.host_is_ip) {
    boost::system::error_code ec;
    auto addr = asio::ip::make_address(url.host, ec);
    if (ec) co_return std::unexpected(Error(ErrorKind::InvalidUrl, "invalid URL: invalid host"));
    endpoints.emplace_back(addr, url.port);
  } else {
    tcp::resolver resolver(ex);
    asio::steady_timer timer(ex, deadline);
    const std::string service = std::to_string(url.port);
    auto resolve = resolver.async_resolve(url.host, service, kTuple);
    auto expire = timer.async_wait(kTuple);
    auto r = co_await (std::move(resolve) || std::move(expire));
    if (r.index() == 1) co_return std::unexpected(Error(ErrorKind::Timeout, "operation timed out"));
    auto [ec, results] = std::get<0>(std::move(r));
    if (ec) co_return std::unexpected(io_error(ec, "DNS lookup failed", ErrorKind::Resolve));
    for (const auto& e : results) endpoints.push_back(e.endpoint());
    if (endpoints.empty()) {
      co_return std::unexpected(Error(ErrorKind::Resolve, "DNS lookup failed: no address"));
    }
  }
  stream.expires_at(deadline);
  auto [ec, ep] = co_await stream.async_connect(endpoints, kTuple);
  (void)ep;
  if (ec) co_return std::unexpected(io_error(ec, "connection failed", ErrorKind::Connect));
  boost::system::error_code ignored;
  stream.socket().set_option(tcp::no_delay(true), ignored);
  co_return std::expected<void, Error>{};
}

Task<std::expected<void, Error>> handshake_tls(TlsStream& stream, const Url& url,
                                               Clock::time_point deadline) {
  SSL* ssl_handle = stream.native_handle();
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl_handle);
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  bool ok = false;
  if (url.host_is_ip) {
    ok = X509_VERIFY_PARAM_set1_ip_asc(param, url.host.c_str()) == 1;
  } else {
    ok = X509_VERIFY_PARAM_set1_host(param, url.host.c_str(), url.host.size()) == 1 &&
         SSL_set_tlsext_host_name(ssl_handle, url.host.c_str()) == 1;
  }
  if (!ok) co_return std::unexpected(Error(ErrorKind::Tls, "TLS set-up failed"));
  beast::get_lowest_layer(stream).expires_at(deadline);
  auto [ec] = co_await stream.async_handshake(ssl::stream_base::client, kTuple);
  if (ec) {
    if (is_timeout(ec)) co_return std::unexpected(io_error(ec, ""));
    std::string text = "TLS handshake failed: " + reason_of(ec);
    const long verify = SSL_get_verify_result(ssl_handle);
    if (verify != X509_V_OK) {
      text += " (";
      text += X509_verify_cert_error_string(verify);
      text += ")";
    }
    co_return std::unexpected(Error(ErrorKind::Tls, std::move(text)));
  }
  co_return std::expected<void, Error>{};
}

}  // namespace pelm_base::net
