// The agent's service link: connect, frame limits on both directions, the
// message-type peek and the hello records, and a whole bootstrap against
// the service's in-process link.
#include "pelm-agent/src/service_ipc/service_stream.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include "pelm-agent/src/service_ipc/protocol/hello.hpp"
#include "pelm-base/src/async/runtime.hpp"
#include "pelm-base/src/process/executable.hpp"
#include "pelm-service/src/ipc/connection.hpp"

namespace {

namespace async = pelm_base::async;
namespace sipc = pelm_agent::service_ipc;
namespace proto = pelm_agent::service_ipc::protocol;
using sipc::IoError;
using namespace std::chrono_literals;

std::string prefix(std::uint32_t n) {
  return std::string{static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                     static_cast<char>(n >> 8), static_cast<char>(n)};
}

class Link : public ::testing::Test {
 protected:
  // A reader and writer over one end of a socket pair; `raw` is the other.
  void SetUp() override {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    raw = fds[1];
    auto s = sipc::LocalStream::adopt(rt.executor(), fds[0]);
    ASSERT_TRUE(s);
    auto halves = sipc::ServiceStream::unix_socket(std::move(*s)).split();
    ASSERT_TRUE(halves);
    reader.emplace(std::move(halves->first));
    writer.emplace(std::move(halves->second));
  }
  void TearDown() override {
    if (raw >= 0) ::close(raw);
  }
  void feed(const std::string& bytes, bool then_close) {
    ASSERT_EQ(::send(raw, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
    if (then_close) ::shutdown(raw, SHUT_WR);
  }
  std::expected<std::string, IoError> read() { return rt.block_on(reader->read_frame()); }

  async::Runtime rt{async::RuntimeOptions::multi_thread(2, "agent-test")};
  std::optional<sipc::ServiceReader> reader;
  std::optional<sipc::ServiceWriter> writer;
  int raw = -1;
};

TEST_F(Link, ReadsUpToTheLimitAndRefusesBeyondIt) {
  std::thread feeder([&] {
    std::string big = prefix(1048576) + std::string(1048576, 'a');
    const char* p = big.data();
    std::size_t left = big.size();
    while (left > 0) {
      const ssize_t n = ::send(raw, p, left, 0);
      if (n <= 0) return;
      p += n;
      left -= static_cast<std::size_t>(n);
    }
  });
  auto big = read();
  feeder.join();
  ASSERT_TRUE(big);
  EXPECT_EQ(big->size(), 1048576u);
  feed(prefix(1048577) + "x", false);
  auto refused = read();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "IPC frame length 1048577 outside 1..1048576");
  EXPECT_EQ(refused.error().kind(), IoError::Kind::invalid_data);
  // Nothing of the body was taken.
  char c;
  EXPECT_EQ(::recv(raw, &c, 1, MSG_DONTWAIT), -1);
}

TEST_F(Link, EndsAndBadBodies) {
  feed(prefix(3) + "\"\xff\"" + prefix(0), false);
  auto bad = read();
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().to_string().starts_with("IPC frame not UTF-8: "))
      << bad.error().to_string();
  auto zero = read();
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().to_string(), "IPC frame length 0 outside 1..1048576");
  feed(prefix(10) + "abc", true);
  auto cut = read();
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().to_string(), "early eof");
  EXPECT_TRUE(cut.error().is_eof());
}

TEST_F(Link, EndInsideTheLength) {
  feed(prefix(10).substr(0, 2), true);
  auto r = read();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is_eof());
}

TEST_F(Link, WriterLimits) {
  auto empty = rt.block_on(writer->write_frame(""));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().to_string(), "IPC frame length 0 outside 1..1048576");
  EXPECT_EQ(empty.error().kind(), IoError::Kind::invalid_input);
  const std::string over(1048577, 'o');
  auto too_long = rt.block_on(writer->write_frame(over));
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().to_string(), "IPC frame length 1048577 outside 1..1048576");
  char c;
  EXPECT_EQ(::recv(raw, &c, 1, MSG_DONTWAIT), -1);  // nothing written
  ASSERT_TRUE(rt.block_on(writer->write_frame(R"({"type":"pong","protocol_version":3})")));
  std::string got(4 + 36, '\0');
  ASSERT_EQ(::recv(raw, got.data(), got.size(), MSG_WAITALL), 40);
  EXPECT_EQ(got, prefix(36) + R"({"type":"pong","protocol_version":3})");
}

TEST(Connect, RefusesPathsBeforeAnySystemCall) {
  async::Runtime rt(async::RuntimeOptions::current_thread("agent-test"));
  auto longp = rt.block_on(sipc::connect("/" + std::string(103, 'p')));
  ASSERT_FALSE(longp);
  EXPECT_EQ(longp.error().to_string(), "path must be shorter than SUN_LEN");
  auto nul = rt.block_on(sipc::connect(std::string("/tmp/a\0b", 8)));
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error().to_string(), "paths must not contain interior null bytes");
  auto absent = rt.block_on(sipc::connect("/nonexistent/agent-v1.sock"));
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().kind(), IoError::Kind::not_found);
}

TEST(ServiceProtocol, PeekMessageType) {
  auto t = proto::peek_message_type(
      R"( {"protocol_version":3,"x":[1,{"y":[[]]}],"type":"start_attempt","z":{}} )");
  ASSERT_TRUE(t);
  EXPECT_EQ(*t, "start_attempt");
  EXPECT_FALSE(proto::peek_message_type(R"({"type":"a","type":"b"})"));
  EXPECT_FALSE(proto::peek_message_type(R"({"type":"a"}x)"));
  EXPECT_FALSE(proto::peek_message_type(R"({"protocol_version":3})"));
  std::string deep(200, '[');
  deep += std::string(200, ']');
  EXPECT_FALSE(proto::peek_message_type(R"({"type":"a","d":)" + deep + "}"));
}

TEST(ServiceProtocol, HelloWriterAndBootstrapReader) {
  const std::vector<std::string> caps{"quick_gate.v1", "audio"};
  EXPECT_EQ(proto::write_agent_hello("agent_hello", 3, "pelm-agent 0.2.0", caps),
            R"({"type":"agent_hello","protocol_version":3,"build_id":"pelm-agent 0.2.0",)"
            R"("capabilities":["quick_gate.v1","audio"]})");
  auto b = proto::read_bootstrap_accepted(
      R"({"os_session_generation":"g","extra":1,"protocol_version":3,"type":"bootstrap_accepted"})");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->os_session_generation, "g");
  auto arr = proto::read_bootstrap_accepted(R"(["bootstrap_accepted",3,"g"])");
  ASSERT_TRUE(arr);
  auto shortarr = proto::read_bootstrap_accepted(R"(["bootstrap_accepted",3])");
  ASSERT_FALSE(shortarr);
  EXPECT_NE(shortarr.error().to_string().find("struct BootstrapAccepted with 3 elements"),
            std::string::npos);
  EXPECT_FALSE(proto::read_bootstrap_accepted(
      R"({"type":"bootstrap_accepted","type":"x","protocol_version":3,"os_session_generation":"g"})"));
}

TEST(InProcess, WindowBootstrapsAgainstTheService) {
  namespace ipc = pelm_service::ipc;
  namespace state = pelm_service::state;
  async::Runtime rt(async::RuntimeOptions::multi_thread(2, "agent-test"));
  auto registry = state::AgentRegistry::create();
  auto [tx, rx] = async::channel<ipc::AgentIpcEvent>(ipc::kAgentIpcEventCapacity);
  state::AgentReservation r;
  r.os_session_generation = "gen-7";
  r.role = pelm_service::protocol::AgentRole::window();
  r.agent_instance_id = "launcher-1";
  auto exe = pelm_base::process::running_executable_resolved();
  ASSERT_TRUE(exe);
  r.expected_executable = *exe;
  r.target_uid = ::geteuid();
  r.deadline = std::chrono::steady_clock::now() + 60s;
  rt.block_on(registry->insert_reservation(r));
  ASSERT_TRUE(rt.block_on(registry->commit_launched_pid("launcher-1", ::getpid())));
  auto end = ipc::link_window_in_process(rt.executor(), r, registry, tx, 10s);
  ASSERT_TRUE(end);
  auto halves = sipc::ServiceStream::in_process(std::move(*end)).split();
  ASSERT_TRUE(halves);
  auto& [reader, writer] = *halves;
  ASSERT_TRUE(rt.block_on(writer.write_frame(proto::write_agent_hello("agent_hello", 3, "w", {}))));
  auto answer = rt.block_on(reader.read_frame());
  ASSERT_TRUE(answer);
  auto b = proto::read_bootstrap_accepted(*answer);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->os_session_generation, "gen-7");
  auto connected = rt.block_on(rx.recv());
  ASSERT_TRUE(connected);
  EXPECT_EQ(connected->name(), "AgentConnected");
}

}  // namespace
