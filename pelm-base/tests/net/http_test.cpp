// The HTTP client against the development backend (an aiohttp server written
// apart from this code) over TLS with a test CA, and over plain HTTP.
#include "pelm-base/src/net/http.hpp"

#include <gtest/gtest.h>

#include <string>

#include "pelm-base/src/async/runtime.hpp"
#include "pelm-base/src/json/parse.hpp"
#include "pelm-base/src/json/write.hpp"
#include "pelm-base/src/net/tls.hpp"
#include "pelm-base/tests/support/dev_backend.hpp"

namespace pelm_base::net {
namespace {

using namespace std::chrono_literals;
using test_support::DevBackend;

class HttpClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dev_ = DevBackend::start();
    test::set_extra_ca_files({dev_->ca_file()});
  }
  void TearDown() override { test::set_extra_ca_files({}); }

  template <class T>
  T run(async::Task<T> task) {
    return rt_.block_on(std::move(task));
  }
  HttpClient client(HttpClientOptions o = {}) {
    if (o.user_agent.empty()) o.user_agent = "pelm-test/1";
    auto c = HttpClient::create(std::move(o));
    EXPECT_TRUE(c) << c.error().to_string();
    return std::move(*c);
  }
  void script(std::string_view json) { dev_->control_json("POST", "/_control/script", json); }
  std::expected<HttpResponse, Error> get(const HttpClient& c, std::string path,
                                         HttpRequest r = {}) {
    r.url = dev_->api_base() + path;
    return run(c.send(std::move(r)));
  }
  // An error text must not name the server or the request.
  void expect_no_url(const Error& e) {
    EXPECT_EQ(e.to_string().find("127.0.0"), std::string::npos) << e.to_string();
    EXPECT_EQ(e.to_string().find(std::to_string(dev_->port())), std::string::npos) << e.to_string();
    EXPECT_EQ(e.to_string().find("/v1"), std::string::npos) << e.to_string();
  }

  async::Runtime rt_{async::RuntimeOptions::multi_thread(2, "http-test")};
  std::unique_ptr<DevBackend> dev_;
};

TEST_F(HttpClientTest, SpeaksTlsAndReusesItsConnectionsOnlyWhenAllowed) {
  script(R"({"path":"/v1/probe","status":200,"json":{"ok":true},"times":6})");
  auto reuse = client();
  for (int i = 0; i < 3; ++i) {
    HttpRequest r;
    r.method = "POST";
    r.set_json_body(R"({"n":1})");
    auto a = get(reuse, "/probe", std::move(r));
    ASSERT_TRUE(a) << a.error().to_string();
    EXPECT_EQ(a->status, 200u);
    EXPECT_EQ(std::string_view(a->body), R"({"ok":true})");
  }
  EXPECT_EQ(reuse.connections_opened(), 1u);
  EXPECT_EQ(reuse.idle_connections(), 1u);

  auto fresh = client({.reuse_connections = false});
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(get(fresh, "/probe"));
  EXPECT_EQ(fresh.connections_opened(), 3u);
  EXPECT_EQ(fresh.idle_connections(), 0u);

  // What the server saw: our User-Agent, the Host, the JSON body and its type.
  auto seen = dev_->requests(0, "&path=/v1/probe");
  ASSERT_EQ(seen.if_array()->size(), 6u);
  const auto& first = *(*seen.if_array())[0].if_object();
  EXPECT_EQ(first.find("body")->as_string(), R"({"n":1})");
  std::string headers = *json::write(*first.find("headers"));
  EXPECT_NE(headers.find(R"(["User-Agent","pelm-test/1"])"), std::string::npos) << headers;
  EXPECT_NE(headers.find(R"(["Content-Type","application/json"])"), std::string::npos);
  EXPECT_NE(headers.find("\"Host\",\"127.0.0.1:" + std::to_string(dev_->port())),
            std::string::npos);
}

TEST_F(HttpClientTest, RefusesServersItCannotVerify) {
  // Without the test CA the server's certificate has no trusted issuer.
  test::set_extra_ca_files({});
  auto untrusting = client();
  auto a = get(untrusting, "/probe");
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().kind(), ErrorKind::Tls);
  EXPECT_NE(a.error().to_string().find("certificate"), std::string::npos) << a.error().to_string();
  expect_no_url(a.error());

  // A trusted certificate for other names: a backend on every address,
  // reached at 127.0.0.2, which its certificate does not name.
  auto wide = DevBackend::start({.host = "0.0.0.0"});
  test::set_extra_ca_files({wide->ca_file()});
  auto trusting = client();
  HttpRequest r;
  r.url = "https://127.0.0.2:" + std::to_string(wide->port()) + "/v1/probe";
  auto b = run(trusting.send(std::move(r)));
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().kind(), ErrorKind::Tls);
  EXPECT_NE(b.error().to_string().find("mismatch"), std::string::npos) << b.error().to_string();
  // The same backend at a name its certificate carries is fine.
  HttpRequest ok;
  ok.url = "https://localhost:" + std::to_string(wide->port()) + "/v1/devices";
  auto c = run(trusting.send(std::move(ok)));
  ASSERT_TRUE(c) << c.error().to_string();
}

TEST_F(HttpClientTest, CapsAnswerBodies) {
  // An announced length over the cap fails as soon as the head is in, although
  // the server then sends nothing at all.
  script(R"({"path":"/v1/big","status":200,"headers":{"Content-Length":"70000"},
             "stall_after_headers":true})");
  auto c = client({.total_timeout = 30s});
  HttpRequest r;
  r.max_body = 65536;
  auto a = get(c, "/big", std::move(r));
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().kind(), ErrorKind::TooLarge);
  EXPECT_EQ(a.error().to_string(), "response body is too large");

  // A chunked body is cut where it passes the cap.
  script(R"({"path":"/v1/chunked","status":200,"body":")" + std::string(300, 'x') +
         R"(","dribble_ms":1})");
  HttpRequest chunked;
  chunked.max_body = 100;
  auto b = get(c, "/chunked", std::move(chunked));
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().kind(), ErrorKind::TooLarge);

  // The cap of other answers is separate from that of 2xx answers.
  const std::string body(2000, 'e');
  script(R"({"path":"/v1/err","status":404,"body":")" + body + R"(","times":2})");
  HttpRequest small_err;
  small_err.max_error_body = 1999;
  auto e1 = get(c, "/err", std::move(small_err));
  ASSERT_FALSE(e1);
  EXPECT_EQ(e1.error().kind(), ErrorKind::TooLarge);
  HttpRequest exact_err;
  exact_err.max_error_body = 2000;
  exact_err.max_body = 10;
  auto e2 = get(c, "/err", std::move(exact_err));
  ASSERT_TRUE(e2) << e2.error().to_string();
  EXPECT_EQ(e2->status, 404u);
  EXPECT_EQ(std::string_view(e2->body), body);
}

TEST_F(HttpClientTest, TotalTimeOutBoundsTheWholeRequest) {
  // 40 bytes at one per 100 ms: the body is still arriving when the limit passes.
  script(R"({"path":"/v1/slow","status":200,"body":")" + std::string(40, 's') +
         R"(","dribble_ms":100})");
  auto c = client({.total_timeout = 1000ms});
  auto a = get(c, "/slow");
  ASSERT_FALSE(a);
  EXPECT_TRUE(a.error().is_timeout());
  EXPECT_EQ(a.error().to_string(), "operation timed out");
}

TEST_F(HttpClientTest, ReturnsRedirectsWithoutFollowingThem) {
  script(R"({"path":"/v1/moved","status":302,
             "headers":{"Location":"https://127.0.0.1:1/elsewhere"}})");
  auto c = client();
  auto a = get(c, "/moved");
  ASSERT_TRUE(a) << a.error().to_string();
  EXPECT_EQ(a->status, 302u);
  EXPECT_EQ(a->header("location").value_or(""), "https://127.0.0.1:1/elsewhere");
  EXPECT_EQ(dev_->requests(0, "&path=/elsewhere").if_array()->size(), 0u);
}

TEST_F(HttpClientTest, SendsNoHeaderValueWithControlBytes) {
  auto c = client();
  const auto before = dev_->journal_next();
  using namespace std::string_view_literals;
  for (std::string_view bad : {"Bearer a\nb"sv, "Bearer a\rb"sv, "Bearer a\x7f"sv, "x\0y"sv}) {
    HttpRequest r;
    r.add_header("Authorization", bad);
    auto a = get(c, "/probe", std::move(r));
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error().kind(), ErrorKind::InvalidHeader);
    EXPECT_EQ(a.error().to_string(), "failed to parse header value");
  }
  EXPECT_EQ(dev_->journal_next(), before);
  HttpRequest tab;
  tab.add_header("X-Tabbed", "a\tb");
  EXPECT_TRUE(get(c, "/devices", std::move(tab)));
}

TEST_F(HttpClientTest, SkipsASuccessBodyWhenAsked) {
  script(R"({"path":"/v1/skip","status":200,"body":"0123456789","times":1})");
  script(R"({"path":"/v1/none","status":204,"times":1})");
  auto c = client();
  HttpRequest r;
  r.skip_success_body = true;
  auto a = get(c, "/skip", std::move(r));
  ASSERT_TRUE(a) << a.error().to_string();
  EXPECT_FALSE(a->body_read);
  // The unread body makes the connection unfit for reuse.
  EXPECT_EQ(c.idle_connections(), 0u);
  HttpRequest n;
  n.skip_success_body = true;
  auto b = get(c, "/none", std::move(n));
  ASSERT_TRUE(b);
  EXPECT_EQ(b->status, 204u);
  EXPECT_EQ(c.idle_connections(), 1u);
}

TEST_F(HttpClientTest, ReportsTransportFailuresWithoutTheUrl) {
  script(R"({"path":"/v1/drop","drop":true})");
  auto c = client();
  auto a = get(c, "/drop");
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().kind(), ErrorKind::Io);
  expect_no_url(a.error());

  // Nobody listens on the backend's port once it is gone.
  const std::string base = dev_->api_base();
  dev_.reset();
  HttpRequest r;
  r.url = base + "/probe";
  auto b = run(c.send(std::move(r)));
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().kind(), ErrorKind::Connect);
  EXPECT_EQ(b.error().to_string().rfind("connection failed: ", 0), 0u) << b.error().to_string();
  EXPECT_EQ(b.error().to_string().find("127.0.0"), std::string::npos);

  HttpRequest unresolvable;
  unresolvable.url = "https://no-such-host.invalid/v1";
  auto d = run(c.send(std::move(unresolvable)));
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().kind(), ErrorKind::Resolve);
  EXPECT_EQ(d.error().to_string().find("invalid"), std::string::npos) << d.error().to_string();
}

TEST(HttpClientPlain, SpeaksPlainHttpToAnInsecureBackend) {
  auto dev = DevBackend::start({.insecure = true});
  async::Runtime rt(async::RuntimeOptions::multi_thread(2, "http-test"));
  auto c = HttpClient::create({.user_agent = "pelm-test/1"});
  ASSERT_TRUE(c);
  HttpRequest r;
  r.method = "POST";
  r.url = dev->api_base() + "/devices";
  r.set_json_body(R"({"protocol_version":1,"hwid":"generated:x","swid":")" + std::string(36, 'a') +
                  R"(","mode":"portable"})");
  auto a = rt.block_on(c->send(std::move(r)));
  ASSERT_TRUE(a) << a.error().to_string();
  EXPECT_EQ(a->status, 200u) << std::string_view(a->body);
  auto v = json::parse(a->body);
  ASSERT_TRUE(v);
  EXPECT_NE(v->if_object()->find("machine_enrollment_id"), nullptr);
}

}  // namespace
}  // namespace pelm_base::net
