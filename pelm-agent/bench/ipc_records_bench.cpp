// Writing and reading a typical start_attempt frame: the service's writer,
// the agent's reader (parse and record), and both in a row. Also a
// device_state with a few connections and the service's decoding of an
// attempt_status.
#include <benchmark/benchmark.h>

#include <string>
#include <string_view>

#include "pelm-agent/src/service_ipc/protocol/attempt.hpp"
#include "pelm-agent/src/service_ipc/protocol/window.hpp"
#include "pelm-base/src/json/parse.hpp"
#include "pelm-service/src/protocol/agent_messages.hpp"
#include "pelm-service/src/protocol/attempt.hpp"
#include "pelm-service/src/protocol/window.hpp"

namespace {

namespace agent = pelm_agent::service_ipc::protocol;
namespace service = pelm_service::protocol;
using pelm_base::secret::SecretString;

service::StartAttempt typical() {
  service::StartAttempt m;
  m.gateway_url = "https://gateway.zedeviv.example.com";
  m.service_connection_id = "3f0c2a9e-5b1d-4c8e-9a7f-2d6b8e1c4a90";
  m.communication_attempt_id = "b71e4d2a-0c3f-4e9b-8a5d-6f1c2e7b9d30";
  m.input_authority_id = "c2d9a4e1-7b3f-4a8c-9e6d-1f5b2a8c3e70";
  m.communication_channel_id = "9e8d7c6b-5a4f-4e3d-2c1b-0a9f8e7d6c5b";
  m.agent_instance_id = "1a2b3c4d-5e6f-4a7b-8c9d-0e1f2a3b4c5d";
  m.os_session_generation = "macos:cgs:257:1718000000";
  m.agent_attach_ticket =
      SecretString("eyJhbGciOiJIUzI1NiJ9.eyJhdHRlbXB0IjoiYjcxZTRkMmEifQ.c2lnbmF0dXJlLWJ5dGVz");
  m.granted_capabilities = {"video", "input", "audio", "clipboard"};
  m.selected_codec = "av1_custom";
  m.clipboard_policy = service::proposed_clipboard_policy(m.granted_capabilities);
  m.backend_epoch = "epoch-2024-06-11T10:00:00Z";
  m.lease_generation = 12;
  m.lease_remaining_ms = 45000;
  m.agent_turn_service.emplace();
  m.agent_turn_service->urls = {"turn:turn.zedeviv.example.com:3478?transport=udp",
                                "turns:turn.zedeviv.example.com:5349?transport=tcp"};
  m.agent_turn_service->username = "1718003600:b71e4d2a";
  m.agent_turn_service->password = SecretString("q3Zr8w0xJk2mVb7nLp4sT9yA");
  m.agent_turn_service->expires_at = 1718003600;
  return m;
}

void BM_WriteStartAttempt(benchmark::State& state) {
  const service::StartAttempt m = typical();
  std::size_t bytes = 0;
  for (auto _ : state) {
    pelm_base::json::String frame = service::write_start_attempt(m);
    bytes = frame.size();
    benchmark::DoNotOptimize(frame.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  state.counters["frame_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_WriteStartAttempt);

void BM_ReadStartAttempt(benchmark::State& state) {
  const pelm_base::json::String frame = service::write_start_attempt(typical());
  const std::string_view text(frame.data(), frame.size());
  for (auto _ : state) {
    auto m = agent::read_start_attempt(text);
    benchmark::DoNotOptimize(m);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ReadStartAttempt);

void BM_ParseStartAttemptOnly(benchmark::State& state) {
  const pelm_base::json::String frame = service::write_start_attempt(typical());
  const std::string_view text(frame.data(), frame.size());
  for (auto _ : state) {
    auto v = pelm_base::json::parse(text);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseStartAttemptOnly);

void BM_StartAttemptRoundTrip(benchmark::State& state) {
  const service::StartAttempt m = typical();
  for (auto _ : state) {
    pelm_base::json::String frame = service::write_start_attempt(m);
    auto r = agent::read_start_attempt(std::string_view(frame.data(), frame.size()));
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_StartAttemptRoundTrip);

void BM_WriteDeviceState(benchmark::State& state) {
  service::DeviceState s;
  s.mode = "installed";
  s.computer_id = "123456789";
  s.online = true;
  s.tenant_name = "Example Tenant";
  for (int i = 0; i < state.range(0); ++i) {
    s.connections.push_back(service::device_state_connection(
        "conn-" + std::to_string(i), "Operator Name " + std::to_string(i), "Tenant"));
  }
  service::sort_device_state_connections(s.connections);
  for (auto _ : state) {
    auto f = service::write_device_state(s);
    benchmark::DoNotOptimize(f);
  }
}
BENCHMARK(BM_WriteDeviceState)->Arg(0)->Arg(8)->Arg(64);

void BM_DecodeAttemptStatus(benchmark::State& state) {
  const std::string_view text =
      R"({"type":"attempt_status","protocol_version":3,)"
      R"("communication_attempt_id":"b71e4d2a-0c3f-4e9b-8a5d-6f1c2e7b9d30",)"
      R"("status":"accepted","reason":""})";
  for (auto _ : state) {
    auto v = pelm_base::json::parse(text);
    auto r = service::decode_attempt_status(*v);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_DecodeAttemptStatus);

}  // namespace

BENCHMARK_MAIN();
