// The backend link: decoding events socket frames (a typical connection
// request, and a frame at the 1 MiB limit) and REST round trips to the
// development backend over TLS, with connection reuse on and off.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "pelm-base/src/async/channel.hpp"
#include "pelm-base/src/async/runtime.hpp"
#include "pelm-base/src/net/tls.hpp"
#include "pelm-base/src/version.hpp"
#include "pelm-base/tests/support/dev_backend.hpp"
#include "pelm-service/src/backend/envelope.hpp"
#include "pelm-service/src/config/config.hpp"
#include "pelm-service/src/rest/service_session.hpp"

namespace {

namespace async = pelm_base::async;
namespace backend = pelm_service::backend;
namespace rest = pelm_service::rest;

const std::string kRequested =
    R"({"type":"service_connection_requested","event_id":"0b6f0a8e-8f7e-4d5b-9b1d-5d2c3e4f5a6b",)"
    R"("payload":{"service_connection_id":"3f2b6c1d-9a8e-4f7d-b6c5-a4d3e2f1a0b9",)"
    R"("operator_id":"op-4711","os_session_id":"macos:cgs:257",)"
    R"("os_session_generation":"6e5d4c3b-2a19-4807-b6f5-e4d3c2b1a090",)"
    R"("preferred_codec":"av1_custom","requested_capabilities":["video","audio","input","clipboard"],)"
    R"("requested_role":"rc","quick":{"operator_name":"Ann Operator","tenant_name":"Acme Ltd"}}})";

// An rmm_query whose params fill the frame up to exactly 1 MiB.
std::string one_mib_envelope() {
  const std::string head = R"({"type":"rmm_query","payload":{"query_id":"q","kind":"k","params":[)";
  const std::string tail = "]}}";
  std::string items;
  const std::string item = R"("abcdefghijklmnopqrstuvwxyz0123456789",)";
  while (head.size() + items.size() + item.size() + tail.size() + 16 < backend::kMaxEventText) {
    items += item;
  }
  items += R"(")" +
           std::string(backend::kMaxEventText - head.size() - items.size() - tail.size() - 2, 'x') +
           R"(")";
  return head + items + tail;
}

void decode(benchmark::State& state, const std::string& text) {
  auto [tx, rx] = async::channel<backend::BackendEvent>(backend::kInboundQueueCapacity);
  for (auto _ : state) {
    auto r = backend::handle_text_with_broker(text, tx);
    if (!r) state.SkipWithError(r.error().to_string().c_str());
    auto e = rx.try_recv();
    benchmark::DoNotOptimize(e);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}

void BM_DecodeConnectionRequested(benchmark::State& state) { decode(state, kRequested); }
BENCHMARK(BM_DecodeConnectionRequested);

void BM_DecodeOneMiBEnvelope(benchmark::State& state) {
  static const std::string text = one_mib_envelope();
  decode(state, text);
}
BENCHMARK(BM_DecodeOneMiBEnvelope)->Unit(benchmark::kMillisecond);

// One dev backend and one registered service session for the REST runs.
struct RestFixture {
  std::unique_ptr<pelm_base::test_support::DevBackend> dev;
  async::Runtime rt{async::RuntimeOptions::multi_thread(2, "bench")};
  pelm_service::config::ServiceConfig config = pelm_service::config::ServiceConfig::defaults();
  pelm_base::secret::SecretString token;
  std::string error;

  RestFixture() {
    dev = pelm_base::test_support::DevBackend::start();
    pelm_base::net::test::set_extra_ca_files({dev->ca_file()});
    config.backend_control_url = dev->backend_control_url();
    auto client = rest::RestClient::create(config);
    auto enrolled = dev->control_json("POST", "/_control/enroll", "{}");
    rest::ServiceSessionInputs in;
    in.machine_enrollment_id = enrolled.if_object()->find("machine_enrollment_id")->as_string();
    in.credential = pelm_base::secret::SecretString(
        enrolled.if_object()->find("enrollment_credential")->as_string());
    auto registering = rest::register_service_session(*client, std::move(in));
    auto reg = rt.block_on(std::move(registering));
    if (reg) {
      token = reg->control_token;
    } else {
      error = reg.error().to_string();
    }
  }
  static RestFixture& get() {
    static RestFixture f;
    return f;
  }
};

void BM_RestRoundTrip(benchmark::State& state) {
  auto& f = RestFixture::get();
  if (!f.error.empty()) {
    state.SkipWithError(f.error.c_str());
    return;
  }
  const bool reuse = state.range(0) != 0;
  const std::chrono::milliseconds limit(f.config.backend_connect_timeout_ms);
  auto client =
      pelm_base::net::HttpClient::create({.connect_timeout = limit,
                                          .total_timeout = limit,
                                          .user_agent = std::string(pelm_base::kServiceUserAgent),
                                          .reuse_connections = reuse});
  rest::BackendRest handle(*f.config.api_base_url(), *client, f.token);
  static std::uint64_t revision = 1000;  // the backend refuses a revision that goes back
  for (auto _ : state) {
    auto call = [&]() -> async::Task<rest::RestResult<pelm_base::json::Value>> {
      auto req = handle.put(handle.base() + "/service-sessions/self/sessions");
      if (!req) co_return std::unexpected(req.error());
      const std::string body =
          R"({"session_revision":)" + std::to_string(++revision) + R"(,"sessions":[]})";
      req->json_body(body);
      auto sent = co_await req->send();
      co_return rest::check_response(std::move(sent));
    };
    auto task = call();
    auto r = f.rt.block_on(std::move(task));
    if (!r) {
      state.SkipWithError(r.error().to_string().c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["connections"] = static_cast<double>(client->connections_opened());
}
BENCHMARK(BM_RestRoundTrip)
    ->ArgName("reuse")
    ->Arg(1)
    ->Arg(0)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
