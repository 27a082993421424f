// The first records of the local links, as each end reads them from a frame
// body: the service's reader of `agent_hello` (then its check against the
// reservation of each role), the agent's reader of `bootstrap_accepted`, the
// message-type peek, and the service's check of a worker's first frame.
// What reads is written by the other end's writer and read back to the same
// values.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.hpp"
#include "fuzz/json_values.hpp"
#include "pelm-agent/src/service_ipc/protocol/hello.hpp"
#include "pelm-base/src/json/parse.hpp"
#include "pelm-rmm-proto/src/framing/framing.hpp"
#include "pelm-rmm-proto/src/lib/worker_frame.hpp"
#include "pelm-service/src/ipc/identity.hpp"
#include "pelm-service/src/protocol/hello.hpp"

namespace {

namespace agent = pelm_agent::service_ipc::protocol;
namespace service = pelm_service::protocol;
namespace framing = pelm_rmm_proto::framing;

constexpr std::array<std::string_view, 5> kRoles = {"rc", "clipboard", "launcher", "permissions",
                                                    "registration"};

void check_agent_hello(const pelm_base::json::Value& body, std::string_view text) {
  auto hello = service::read_agent_hello(body);
  if (!hello) {
    PELM_FUZZ_CHECK(!pelm_fuzz::repeats_a_value(text, hello.error().to_string()));
    return;
  }
  for (std::string_view role : kRoles) {
    pelm_service::state::AgentReservation reservation;
    reservation.role = service::AgentRole(std::string(role));
    const bool ok = pelm_service::ipc::validate_hello(*hello, reservation).has_value();
    const bool bare = role == "launcher" || role == "permissions";
    PELM_FUZZ_CHECK(ok == (hello->type == "agent_hello" &&
                           hello->protocol_version == service::kProtocolVersion &&
                           (!bare || hello->capabilities.empty())));
  }
  const std::string written =
      agent::write_agent_hello(hello->type, hello->protocol_version, hello->build_id,
                               std::span<const std::string>(hello->capabilities), hello->refusal);
  auto value = pelm_base::json::parse(written);
  PELM_FUZZ_CHECK(value.has_value());
  auto again = service::read_agent_hello(*value);
  PELM_FUZZ_CHECK(again.has_value());
  PELM_FUZZ_CHECK(again->type == hello->type &&
                  again->protocol_version == hello->protocol_version &&
                  again->build_id == hello->build_id &&
                  again->capabilities == hello->capabilities && again->refusal == hello->refusal);
}

void check_bootstrap_accepted(std::string_view text) {
  auto accepted = agent::read_bootstrap_accepted(text);
  if (!accepted) {
    PELM_FUZZ_CHECK(!pelm_fuzz::repeats_a_value(text, accepted.error().to_string()));
    return;
  }
  auto again = agent::read_bootstrap_accepted(service::write_bootstrap_accepted(*accepted));
  PELM_FUZZ_CHECK(again.has_value());
  PELM_FUZZ_CHECK(again->type == accepted->type &&
                  again->protocol_version == accepted->protocol_version &&
                  again->os_session_generation == accepted->os_session_generation);
}

void check_worker_hello(const pelm_base::json::Value& body) {
  auto frame = pelm_rmm_proto::read_worker_frame(body);
  if (!frame) return;
  const auto* hello = frame->get_if<pelm_rmm_proto::WorkerHello>();
  for (std::string_view task : {std::string_view("t-1"), std::string_view()}) {
    const bool ok = pelm_service::ipc::validate_worker_hello(*frame, task).has_value();
    PELM_FUZZ_CHECK(ok ==
                    (hello != nullptr && hello->protocol_version == 1 && hello->task_id == task));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // The service parses each frame's body before it reads the record.
  auto body = framing::parse_frame_body(std::span<const std::uint8_t>(data, size));
  if (body) {
    check_agent_hello(*body, text);
    check_worker_hello(*body);
  }
  check_bootstrap_accepted(text);
  if (auto type = agent::peek_message_type(text); !type) {
    PELM_FUZZ_CHECK(!pelm_fuzz::repeats_a_value(text, type.error().to_string()));
  }
  return 0;
}
