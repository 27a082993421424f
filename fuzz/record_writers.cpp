// The service's writers on arbitrary texts (ill-formed UTF-8 included): each
// output is one valid JSON object that the other side reads, window records
// never exceed the windows' limit, and cut names end on a character
// boundary.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.hpp"
#include "pelm-agent/src/service_ipc/protocol/attempt.hpp"
#include "pelm-agent/src/service_ipc/protocol/window.hpp"
#include "pelm-base/src/text/utf8.hpp"
#include "pelm-service/src/protocol/attempt.hpp"
#include "pelm-service/src/protocol/window.hpp"

namespace {

namespace agent = pelm_agent::service_ipc::protocol;
namespace service = pelm_service::protocol;
namespace text = pelm_base::text;
using pelm_base::secret::SecretString;

std::string_view view(const pelm_base::json::String& s) { return {s.data(), s.size()}; }

// The text as the writer puts it on the wire.
bool written_as(std::string_view sent, std::string_view read) {
  return text::is_valid_utf8(sent) ? read == sent : read == text::to_utf8_lossy(sent);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  auto s = [&in] { return in.ConsumeRandomLengthString(600); };

  service::StartAttempt m;
  m.gateway_url = s();
  m.service_connection_id = s();
  m.communication_attempt_id = s();
  m.agent_attach_ticket = SecretString(s());
  m.granted_capabilities = {s(), s()};
  m.clipboard_policy.direction = s();
  m.lease_generation = in.ConsumeIntegral<std::uint64_t>();
  if (in.ConsumeBool()) {
    m.agent_turn_service.emplace();
    m.agent_turn_service->password = SecretString(s());
    m.agent_turn_service->expires_at = in.ConsumeIntegral<std::int64_t>();
  }
  m.quick_gate = in.ConsumeBool();
  const pelm_base::json::String frame = service::write_start_attempt(m);
  auto back = agent::read_start_attempt(view(frame));
  PELM_FUZZ_CHECK(back.has_value());
  PELM_FUZZ_CHECK(written_as(m.gateway_url, back->gateway_url));
  PELM_FUZZ_CHECK(written_as(m.agent_attach_ticket.expose(), back->agent_attach_ticket.expose()));
  PELM_FUZZ_CHECK(written_as(m.clipboard_policy.direction, back->clipboard_policy.direction));
  PELM_FUZZ_CHECK(back->lease_generation == m.lease_generation);
  PELM_FUZZ_CHECK(back->quick_gate == m.quick_gate);
  PELM_FUZZ_CHECK(back->agent_turn_service.has_value() == m.agent_turn_service.has_value());
  if (m.agent_turn_service) {
    PELM_FUZZ_CHECK(back->agent_turn_service->expires_at == m.agent_turn_service->expires_at);
  }

  service::DeviceState state;
  state.mode = s();
  state.tenant_name = s();
  const std::size_t entries = in.ConsumeIntegralInRange<std::size_t>(0, 40);
  for (std::size_t i = 0; i < entries; ++i) {
    const std::string id = s();
    const std::string op = s();
    state.connections.push_back(service::device_state_connection(id, op, s()));
    const auto& c = state.connections.back();
    PELM_FUZZ_CHECK(c.service_connection_id == id);
    PELM_FUZZ_CHECK(c.operator_name.size() <= service::kNameMaxBytes);
    PELM_FUZZ_CHECK(std::string_view(op).starts_with(c.operator_name));
    if (text::is_valid_utf8(op)) PELM_FUZZ_CHECK(text::is_valid_utf8(c.operator_name));
  }
  service::sort_device_state_connections(state.connections);
  if (auto f = service::write_device_state(state)) {
    PELM_FUZZ_CHECK(f->size() <= service::kWindowFrameMaxBytes);
    auto read = agent::read_device_state(view(*f));
    PELM_FUZZ_CHECK(read.has_value());
    PELM_FUZZ_CHECK(read->connections.size() == state.connections.size());
    PELM_FUZZ_CHECK(written_as(state.mode, read->mode));
  }

  const std::string name = s();
  if (auto f = service::write_window_prompt(
          in.ConsumeBool() ? service::PromptKind::join : service::PromptKind::consent, s(), name,
          s(), in.ConsumeIntegral<std::uint64_t>())) {
    PELM_FUZZ_CHECK(f->size() <= service::kWindowFrameMaxBytes);
    auto read = agent::read_window_prompt(view(*f));
    PELM_FUZZ_CHECK(read.has_value());
    if (text::is_valid_utf8(name)) {
      PELM_FUZZ_CHECK(read->operator_name == text::utf8_cut(name, service::kNameMaxBytes));
    }
  }

  const std::string code = s();
  const std::string message = in.ConsumeRandomLengthString(9000);
  if (auto f = service::write_registration_error(code, message)) {
    PELM_FUZZ_CHECK(f->size() <= service::kWindowFrameMaxBytes);
    auto read = agent::read_registration_error(view(*f));
    PELM_FUZZ_CHECK(read.has_value());
    if (text::is_valid_utf8(code)) {
      PELM_FUZZ_CHECK(read->code == text::utf8_cut(code, service::kFailureCodeMaxBytes));
    }
    if (text::is_valid_utf8(message)) {
      PELM_FUZZ_CHECK(read->message == text::utf8_cut(message, service::kFailureMessageMaxBytes));
    }
  }
  return 0;
}
