// Secrets that cross the local link (passwords, tokens, attach tickets,
// relay credentials) must not be left in freed memory. The freed-memory scan
// looks for a marker in every block this program frees; blocks of the wiping
// allocator arrive there already zeroed.
#include <gtest/gtest.h>

#include <string_view>
#include <utility>

#include "pelm-agent/src/service_ipc/protocol/agent_messages.hpp"
#include "pelm-agent/src/service_ipc/protocol/attempt.hpp"
#include "pelm-base/src/json/parse.hpp"
#include "pelm-base/tests/support/freed_memory_scan.hpp"
#include "pelm-service/src/protocol/agent_messages.hpp"
#include "pelm-service/src/protocol/attempt.hpp"

namespace {

// Long enough to live outside any short-string buffer.
constexpr std::string_view kMarker = "Q7-secret-marker-Q7-secret-marker";

namespace json = pelm_base::json;
namespace agent = pelm_agent::service_ipc::protocol;
namespace service = pelm_service::protocol;
namespace freed_memory = pelm_base::test_support::freed_memory;
using pelm_base::secret::SecretString;

// Counts the marker in blocks freed while `body` runs.
template <class F>
int leaks_during(F&& body) {
  return freed_memory::blocks_holding(kMarker, std::forward<F>(body));
}

// Frames are built here as literals: static storage is never freed.
#define MARK "Q7-secret-marker-Q7-secret-marker"

TEST(IpcSecrets, TheMarkerIsFoundInAnOrdinaryString) {
  EXPECT_GT(leaks_during([] {
              std::string plain(kMarker);
              plain += "!";
            }),
            0);
}

TEST(IpcSecrets, ServiceDecodersLeaveNothingBehind) {
  EXPECT_EQ(leaks_during([] {
              auto v = json::parse(R"({"type":"set_unattended","protocol_version":3,)"
                                   R"("password":")" MARK R"(","authorization":")" MARK
                                   R"(","elevated_pid":0})");
              ASSERT_TRUE(v.has_value());
              auto r = service::decode_set_unattended(*v);
              ASSERT_TRUE(r.has_value());
              SecretString moved = std::move(r->password);
              EXPECT_EQ(moved.expose(), kMarker);
            }),
            0);
  EXPECT_EQ(leaks_during([] {
              // A refused record: the password was read before the error.
              auto v = json::parse(R"({"type":"quick_gate","protocol_version":3,)"
                                   R"("communication_attempt_id":"a","password":")" MARK
                                   R"(","kind":7})");
              ASSERT_TRUE(v.has_value());
              EXPECT_FALSE(service::decode_quick_gate(*v).has_value());
            }),
            0);
  EXPECT_EQ(leaks_during([] {
              auto v = json::parse(R"(["register_in_token",3,"g",")" MARK R"("])");
              ASSERT_TRUE(v.has_value());
              EXPECT_TRUE(service::decode_register_in_token(*v).has_value());
            }),
            0);
}

TEST(IpcSecrets, StartAttemptOnBothSidesLeavesNothingBehind) {
  EXPECT_EQ(leaks_during([] {
              service::StartAttempt m;
              m.gateway_url = "https://g";
              m.service_connection_id = "s";
              m.communication_attempt_id = "a";
              m.communication_channel_id = "c";
              m.agent_instance_id = "i";
              m.os_session_generation = "g";
              m.agent_attach_ticket = SecretString(kMarker);
              m.backend_epoch = "e";
              m.lease_generation = 1;
              m.lease_remaining_ms = 1;
              m.agent_turn_service.emplace();
              m.agent_turn_service->password = SecretString(kMarker);
              m.agent_turn_service->credential = SecretString(kMarker);
              const json::String frame = service::write_start_attempt(m);
              auto r = agent::read_start_attempt(std::string_view(frame.data(), frame.size()));
              ASSERT_TRUE(r.has_value());
              EXPECT_EQ(r->agent_turn_service->credential->expose(), kMarker);
            }),
            0);
  EXPECT_EQ(leaks_during([] {
              // A start_attempt refused after its ticket and password were read.
              auto r = agent::read_start_attempt(
                  R"({"agent_attach_ticket":")" MARK R"(","agent_turn_service":{"password":")" MARK
                  R"("},"type":"start_attempt","protocol_version":3})");
              EXPECT_FALSE(r.has_value());
            }),
            0);
}

TEST(IpcSecrets, AgentWritersLeaveNothingBehind) {
  EXPECT_EQ(
      leaks_during([] {
        auto a = agent::write_set_unattended({3, SecretString(kMarker), SecretString(kMarker), 0});
        auto b = agent::write_register_in_token({3, "", SecretString(kMarker)});
        auto c = agent::write_quick_gate({3, "a", "auth", SecretString(kMarker)});
        // A refused record, after the secret was written.
        auto d = agent::write_set_unattended({3, SecretString(kMarker), SecretString("\xff"), 0});
        EXPECT_TRUE(a && b && c);
        EXPECT_FALSE(d);
      }),
      0);
}

}  // namespace
