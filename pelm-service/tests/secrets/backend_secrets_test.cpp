// The backend link's secrets (the control token, the enrolment credential,
// the bearer header text, attach tickets, relay passwords) must not be left
// in freed memory. The freed-memory scan looks for a marker in every block
// this program frees; blocks of the wiping allocator arrive there already
// zeroed.
#include <gtest/gtest.h>

#include <string_view>
#include <utility>

#include "pelm-base/src/async/runtime.hpp"
#include "pelm-base/src/async/time.hpp"
#include "pelm-base/src/async/watch.hpp"
#include "pelm-base/src/net/tls.hpp"
#include "pelm-base/tests/support/dev_backend.hpp"
#include "pelm-base/tests/support/freed_memory_scan.hpp"
#include "pelm-service/src/backend/envelope.hpp"
#include "pelm-service/src/backend/session.hpp"
#include "pelm-service/src/rest/bundle.hpp"
#include "pelm-service/src/rest/service_session.hpp"

namespace {

// Long enough to live outside any short-string buffer.
constexpr std::string_view kMarker = "Z9-backend-secret-Z9-backend-secret";
#define MARK "Z9-backend-secret-Z9-backend-secret"

namespace async = pelm_base::async;
namespace json = pelm_base::json;
namespace net = pelm_base::net;
namespace rest = pelm_service::rest;
namespace backend = pelm_service::backend;
namespace freed_memory = pelm_base::test_support::freed_memory;
using pelm_base::secret::SecretString;

template <class F>
int leaks_during(F&& body) {
  return freed_memory::blocks_holding(kMarker, std::forward<F>(body));
}

rest::SendResult answer(std::string_view body) {
  net::HttpResponse r;
  r.status = 200;
  r.body.assign(body);
  r.body_read = true;
  return r;
}

TEST(BackendSecrets, TheMarkerIsFoundInAnOrdinaryString) {
  EXPECT_GT(leaks_during([] {
              std::string plain(kMarker);
              plain += "!";
            }),
            0);
}

TEST(BackendSecrets, BearerAndRestHandleLeaveNothingBehind) {
  EXPECT_EQ(leaks_during([] {
              auto client = net::HttpClient::create({});
              auto handle = std::make_shared<rest::BackendRest>("https://b.example/v1", *client,
                                                                SecretString(MARK));
              auto req = handle->post(handle->base() + "/x");
              ASSERT_TRUE(req);
              req->json_body("{}");
              auto bearer = rest::bearer_header(MARK);
              auto bad = rest::bearer_header(MARK "\n");
              EXPECT_FALSE(bad);
              handle.reset();
            }),
            0);
}

TEST(BackendSecrets, AnswersWithSecretsLeaveNothingBehind) {
  EXPECT_EQ(leaks_during([] {
              auto reg = rest::read_success<rest::ServiceRegistration>(
                  answer(R"({"service_id":"s","control_token":")" MARK R"(","backend_epoch":"e"})"),
                  [](const json::Value& v, rest::ServiceRegistration& out) {
                    return read_value(v, out);
                  });
              ASSERT_TRUE(reg);
              EXPECT_EQ(reg->control_token.expose(), kMarker);
              auto bundle = rest::read_attempt_bundle(answer(
                  R"({"service_connection_id":"c","communication_attempt_id":"a",
                      "communication_channel_id":"ch","agent_instance_id":"i",
                      "os_session_generation":"g","agent_attach_ticket":")" MARK R"(",
                      "agent_turn_service":{"password":")" MARK R"(","credential":")" MARK R"("},
                      "backend_epoch":"e","lease_generation":1,"lease_valid_for_ms":2})"));
              ASSERT_TRUE(bundle) << bundle.error().to_string();
              EXPECT_EQ(bundle->agent_turn_service->password.expose(), kMarker);
              // A refused answer with a secret in it is dropped as well.
              auto broken =
                  rest::read_attempt_bundle(answer(R"({"agent_attach_ticket":")" MARK R"("})"));
              EXPECT_FALSE(broken);
            }),
            0);
}

TEST(BackendSecrets, EventsWithTicketsLeaveNothingBehind) {
  EXPECT_EQ(leaks_during([] {
              auto [tx, rx] = async::channel<backend::BackendEvent>(4);
              const pelm_base::secret::WipedString text =
                  R"({"type":"rmm_stream_requested","payload":{"stream_id":"s",
                      "communication_channel_id":"c","ticket":")" MARK R"(","kind":"terminal"}})";
              ASSERT_TRUE(backend::handle_text_with_broker(text, tx));
              auto e = rx.try_recv();
              ASSERT_TRUE(e);
              EXPECT_EQ(
                  e->get_if<backend::BackendEvent::RmmStreamRequested>()->event.ticket.expose(),
                  kMarker);
            }),
            0);
}

// A whole session against the dev backend whose scripted registration hands
// out the marker as control token: it travels in the attach message and in
// the Authorization of the session's calls.
TEST(BackendSecrets, ASessionLeavesNoTokenBehind) {
  auto dev = pelm_base::test_support::DevBackend::start();
  net::test::set_extra_ca_files({dev->ca_file()});
  dev->control_json("POST", "/_control/script",
                    R"({"path":"/v1/service-sessions","json":{"service_id":"s1",
                        "control_token":")" MARK R"(","backend_epoch":"e1"}})");
  dev->control_json("POST", "/_control/script",
                    R"({"ws":"events","path":"/v1/ws/events","action":{"text":
                        "{\"type\":\"events_attach_result\",\"status\":\"ok\"}"}})");
  auto enrolled = dev->control_json("POST", "/_control/enroll", "{}");
  auto config = pelm_service::config::ServiceConfig::defaults();
  config.backend_control_url = dev->backend_control_url();
  config.backend_connect_timeout_ms = 5000;
  const auto str = [&](std::string_view key) {
    return std::string(enrolled.if_object()->find(key)->as_string());
  };

  int hits = -1;
  {
    async::Runtime rt(async::RuntimeOptions::multi_thread(2, "secrets"));
    hits = leaks_during([&] {
      auto device = pelm_service::device::SharedDevice::create({}, "/nonexistent/device.bin");
      auto client = rest::RestClient::create(config);
      ASSERT_TRUE(client);
      auto [stx, srx] = async::watch<backend::SessionSnapshot>(backend::SessionSnapshot{});
      auto [ctx, crx] = async::channel<backend::BackendControl>(8);
      auto [etx, erx] = async::channel<backend::BackendEvent>(8);
      auto [dtx, drx] = async::watch<bool>(false);
      const std::vector<std::string> caps;
      const pelm_service::platform::facts::MachineFacts facts;
      const std::optional<rest::UpdateResult> update;
      async::SelectRng rng;
      backend::SessionContext sc{.config = &config,
                                 .device = device.get(),
                                 .rest = &*client,
                                 .capabilities = &caps,
                                 .facts = &facts,
                                 .update_result = &update,
                                 .sessions = &srx,
                                 .control = &crx,
                                 .events = &etx,
                                 .shutdown = &drx,
                                 .rng = &rng};
      // One control call with the token as bearer, then the shutdown.
      ASSERT_TRUE(ctx.try_send(
          backend::BackendControl{backend::BackendControl::Reject{"c-1", "consent_denied", "no"}}));
      std::string id = str("machine_enrollment_id");
      SecretString cred(str("enrollment_credential"));
      auto run = [](backend::SessionContext& sc, std::string id, SecretString cred,
                    async::WatchSender<bool>& stop)
          -> async::Task<std::expected<backend::SessionEnd, backend::SessionError>> {
        auto session = backend::connect_once(sc, std::move(id), std::move(cred));
        const async::Executor ex = co_await async::current_executor;
        auto h = async::spawn(ex, std::move(session));
        // Let the pump take the control item, then stop.
        co_await async::sleep(std::chrono::milliseconds(500));
        (void)stop.send(true);
        auto r = co_await h.join();
        co_return std::move(*r);
      };
      auto task = run(sc, std::move(id), std::move(cred), dtx);
      auto end = rt.block_on(std::move(task));
      ASSERT_TRUE(end) << end.error().to_string();
      EXPECT_EQ(*end, backend::SessionEnd::Stop);
      while (auto e = erx.try_recv()) {
      }
    });
  }
  net::test::set_extra_ca_files({});
  EXPECT_EQ(hits, 0);
  // The backend did get the token where it belongs.
  auto seen = dev->requests(0, "&path=/v1/connections/c-1/reject");
  ASSERT_EQ(seen.if_array()->size(), 1u);
}

}  // namespace
