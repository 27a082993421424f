// Peer checks, launch options, the argument-area parser, roles and the
// hello records.
#include <gtest/gtest.h>

#include <optional>

#include <cstring>

#include "pelm-base/src/json/parse.hpp"
#include "pelm-service/src/ipc/identity.hpp"
#include "pelm-service/src/ipc/macos/peer.hpp"
#include "pelm-service/src/protocol/agent_role.hpp"
#include "pelm-service/src/protocol/hello.hpp"

namespace {

namespace ipc = pelm_service::ipc;
namespace protocol = pelm_service::protocol;
namespace state = pelm_service::state;
namespace json = pelm_base::json;

TEST(LaunchArgument, Forms) {
  using V = std::vector<std::string>;
  struct Case {
    V args;
    std::optional<std::string> value;
  };
  const std::vector<Case> cases = {
      {{"zedeviv", "agent", "--agent-instance-id=abc"}, "abc"},
      {{"zedeviv", "--agent-instance-id", "abc", "--agent-instance-id=z"}, "abc"},
      {{"zedeviv", "--agent-instance-id="}, ""},
      {{"zedeviv", "--agent-instance-id"}, std::nullopt},
      {{"zedeviv", "--agent-instance-idx=abc"}, std::nullopt},
      {{"--agent-instance-id=argv0"}, "argv0"},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ipc::launch_argument(c.args, "--agent-instance-id"), c.value);
  }
  EXPECT_EQ(ipc::launch_argument({"w", "--task-id", "="}, "--task-id"), "=");
  EXPECT_EQ(ipc::launch_argument({"w", "--task-id=", "x"}, "--task-id"), "");
}

TEST(SamePath, ComponentWise) {
  EXPECT_TRUE(ipc::same_path("/a/b/c", "/a//b/./c/"));
  EXPECT_TRUE(ipc::same_path("/", "//"));
  EXPECT_FALSE(ipc::same_path("a/b", "/a/b"));
  EXPECT_FALSE(ipc::same_path("/a/b", "/a/bc"));
  EXPECT_FALSE(ipc::same_path("/a/../b", "/b"));
}

state::AgentReservation reservation() {
  state::AgentReservation r;
  r.os_session_generation = "g";
  r.agent_instance_id = "i";
  r.expected_executable = "/opt/zedeviv/zedeviv";
  r.target_os_session = 5;
  r.target_uid = 501;
  r.launched_pid = 42;
  return r;
}

TEST(ValidateOsPeer, ChecksInOrder) {
  const ipc::PeerIdentity ok{"/opt/zedeviv//zedeviv", 5, 501, 42};
  EXPECT_TRUE(ipc::validate_os_peer(ok, reservation()));
  struct Case {
    ipc::PeerIdentity peer;
    const char* error;
  };
  const std::vector<Case> cases = {
      {{"/x", 6, 0, 43}, "peer PID does not match launched agent"},
      {{"/x", std::nullopt, 0, 42}, "peer OS session does not match target"},
      {{"/x", 5, 0, 42}, "peer uid does not match target user"},
      {{std::nullopt, 5, 501, 42}, "cannot determine peer executable"},
      {{"/opt/zedeviv/other", 5, 501, 42}, "peer executable is not the configured agent"},
  };
  for (const auto& c : cases) {
    auto r = ipc::validate_os_peer(c.peer, reservation());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), c.error);
    EXPECT_EQ(r.error().kind(), ipc::IpcError::Kind::permission_denied);
  }
}

TEST(ValidateOsPeer, ACommittedPidNamesOnlyTheProcessThatHadIt) {
  // The commit recorded when the launched process started; a process that
  // got its PID later started later.
  auto r = reservation();
  r.launched_start_time = 1000;
  const ipc::PeerIdentity same{"/opt/zedeviv/zedeviv", 5, 501, 42, 1000};
  EXPECT_TRUE(ipc::validate_os_peer(same, r));
  for (const auto started : {std::optional<std::uint64_t>(2000), std::optional<std::uint64_t>()}) {
    const ipc::PeerIdentity later{"/opt/zedeviv/zedeviv", 5, 501, 42, started};
    auto refused = ipc::validate_os_peer(later, r);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(),
              "peer process is not the launched agent (its PID was reused)");
    EXPECT_EQ(
        ipc::macos::peer_identity_for_reservation(42, 501, "/e", r, started).error().to_string(),
        "Unix peer is not the launched pending agent (its PID was reused)");
  }
  EXPECT_TRUE(ipc::macos::peer_identity_for_reservation(42, 501, "/e", r, 1000));
  // A PID committed after its process had gone names no process at all.
  r.launched_start_time = 0;
  EXPECT_FALSE(ipc::validate_os_peer(ipc::PeerIdentity{"/opt/zedeviv/zedeviv", 5, 501, 42, 0}, r));
}

TEST(PeerIdentityForReservation, Refusals) {
  auto r = reservation();
  EXPECT_TRUE(ipc::macos::peer_identity_for_reservation(42, 501, "/e", r));
  EXPECT_EQ(ipc::macos::peer_identity_for_reservation(42, 501, "/e", r)->os_session, 5u);
  EXPECT_EQ(ipc::macos::peer_identity_for_reservation(43, 501, "/e", r).error().to_string(),
            "Unix peer PID is not the launched pending agent");
  EXPECT_EQ(ipc::macos::peer_identity_for_reservation(42, 502, "/e", r).error().to_string(),
            "Unix peer uid does not match the Agent role");
  r.target_uid.reset();
  EXPECT_EQ(ipc::macos::peer_identity_for_reservation(42, 501, "/e", r).error().to_string(),
            "Unix peer reservation has no expected uid");
  r.launched_pid.reset();
  EXPECT_EQ(ipc::macos::peer_identity_for_reservation(42, 501, "/e", r).error().to_string(),
            "Unix peer PID is not the launched pending agent");
}

std::vector<std::uint8_t> procargs(std::int32_t argc, const std::string& rest) {
  std::string bytes(4, '\0');
  std::memcpy(bytes.data(), &argc, 4);
  bytes += rest;
  return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
}

TEST(Procargs2, Fixtures) {
  using namespace std::string_literals;
  auto ok = ipc::macos::parse_procargs2(procargs(
      3, "/Applications/ZedeVIV.app/zedeviv\0\0\0\0zedeviv\0agent\0--role=rc\0PATH=/x\0"s));
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, (std::vector<std::string>{"zedeviv", "agent", "--role=rc"}));
  auto none = ipc::macos::parse_procargs2(procargs(0, "/bin/sh\0"s));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  struct Case {
    std::vector<std::uint8_t> bytes;
    const char* error;
  };
  const std::vector<Case> cases = {
      {{1, 0, 0}, "KERN_PROCARGS2 response is truncated"},
      {procargs(-1, "/x\0"s), "out of range integral type conversion attempted"},
      {procargs(1, "/no/terminator"s), "KERN_PROCARGS2 has no executable terminator"},
      {procargs(2, "/x\0a\0b"s), "KERN_PROCARGS2 argument is truncated"},
      {procargs(1, "/x\0\xff\xfe\0"s), "invalid utf-8 sequence from index 0"},
  };
  for (const auto& c : cases) {
    auto r = ipc::macos::parse_procargs2(c.bytes);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), c.error);
  }
}

TEST(AgentRole, JsonRule) {
  auto read = [](std::string_view text) {
    protocol::AgentRole role;
    auto v = json::parse(text);
    EXPECT_TRUE(v);
    auto r = protocol::read_value(*v, role);
    return r ? std::optional<std::string>(role.as_str()) : std::nullopt;
  };
  EXPECT_EQ(read("\"rc\""), "rc");
  EXPECT_EQ(read("\"" + std::string("a1.b-c_d") + std::string(24, 'z') + "\""),
            std::string("a1.b-c_d") + std::string(24, 'z'));
  for (const std::string& bad : std::vector<std::string>{
           "\"RC\"", "\"\"", "\"" + std::string(33, 'a') + "\"", "\"r c\"", "3"}) {
    EXPECT_FALSE(read(bad)) << bad;
  }
  protocol::AgentRole role;
  auto err = protocol::read_value(*json::parse("\"Launcher\""), role);
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().message, "agent role must be lowercase ASCII and at most 32 bytes");
  EXPECT_EQ(protocol::AgentRole::window().as_str(), "launcher");
  EXPECT_EQ(protocol::default_role().as_str(), "rc");
  EXPECT_EQ(protocol::default_codec(), "av1_custom");
}

TEST(HelloRecords, ReaderAndWriter) {
  auto hello =
      protocol::read_agent_hello(*json::parse(R"({"type":"agent_hello","protocol_version":3})"));
  ASSERT_TRUE(hello);
  EXPECT_TRUE(hello->build_id.empty());
  EXPECT_TRUE(hello->capabilities.empty());
  auto arr = protocol::read_agent_hello(*json::parse(R"(["agent_hello",3,"b",["video"]])"));
  ASSERT_TRUE(arr);
  EXPECT_EQ(arr->capabilities, std::vector<std::string>{"video"});
  auto wrong = protocol::read_agent_hello(*json::parse("\"secret-text\""));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().to_string().find("secret-text"), std::string::npos);
  EXPECT_NE(wrong.error().to_string().find("struct AgentHello"), std::string::npos);
  auto shortarr = protocol::read_agent_hello(*json::parse(R"(["agent_hello"])"));
  ASSERT_FALSE(shortarr);
  EXPECT_NE(shortarr.error().to_string().find("struct AgentHello with 5 elements"),
            std::string::npos);

  state::AgentReservation r;
  r.role = protocol::AgentRole("permissions");
  protocol::AgentHello h{"agent_hello", 3, "", {"x"}};
  EXPECT_EQ(ipc::validate_hello(h, r).error().to_string(), "agent_hello protocol mismatch");
  r.role = protocol::AgentRole("registration");
  EXPECT_TRUE(ipc::validate_hello(h, r));

  protocol::BootstrapAccepted b;
  b.os_session_generation = "g\"1";
  EXPECT_EQ(protocol::write_bootstrap_accepted(b),
            R"({"type":"bootstrap_accepted","protocol_version":3,"os_session_generation":"g\"1"})");
}

}  // namespace
