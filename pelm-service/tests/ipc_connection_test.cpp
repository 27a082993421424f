// The authenticated agent connection and its frame exchange, served over a
// socket pair whose other end the test drives with plain blocking I/O.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "pelm-base/src/async/runtime.hpp"
#include "pelm-base/src/async/time.hpp"
#include "pelm-service/src/ipc/connection.hpp"
#include "pelm-service/src/ipc/exchange.hpp"
#include "pelm-service/tests/ipc_test_support.hpp"

namespace {

namespace async = pelm_base::async;
namespace ipc = pelm_service::ipc;
namespace state = pelm_service::state;
using ipc::AgentIpcEvent;
using ipc_test::recv_frame_fd;
using ipc_test::send_frame_fd;
using namespace std::chrono_literals;

class AgentLink : public ::testing::Test {
 protected:
  void SetUp() override {
    capture = ipc_test::install_capture();
    auto [tx, rx] = async::channel<AgentIpcEvent>(ipc::kAgentIpcEventCapacity);
    events_tx.emplace(std::move(tx));
    events_rx.emplace(std::move(rx));
  }
  void TearDown() override {
    if (peer >= 0) ::close(peer);
    pelm_base::log::reset_for_tests();
  }

  // Serves one end of a fresh socket pair; the test keeps the other.
  void serve(state::AgentReservation reservation, std::chrono::milliseconds window = 10000ms,
             std::optional<ipc::PeerIdentity> identity = std::nullopt) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    peer = fds[1];
    auto stream = pelm_rmm_proto::framing::LocalStream::adopt(rt.executor(), fds[0]);
    ASSERT_TRUE(stream);
    if (!identity) identity = own_identity();
    served = rt.spawn(ipc::serve_authenticated_stream(
        std::move(*stream), *identity, std::move(reservation), registry, *events_tx, window));
  }
  ipc::PeerIdentity own_identity() {
    auto id = ipc::own_process_identity();
    EXPECT_TRUE(id);
    return *id;
  }
  std::expected<void, ipc::IpcError> result() {
    auto r = served.blocking_join();
    EXPECT_TRUE(r) << r.error().to_string();
    return *r;
  }
  std::optional<AgentIpcEvent> next_event(std::chrono::milliseconds limit = 20000ms) {
    auto r = rt.block_on(async::timeout(limit, events_rx->recv()));
    if (!r) return std::nullopt;
    return std::move(*r);
  }
  // Says hello and expects the answer.
  void hello(std::string_view text = R"({"type":"agent_hello","protocol_version":3})") {
    ASSERT_TRUE(send_frame_fd(peer, text));
    auto answer = recv_frame_fd(peer);
    ASSERT_TRUE(answer) << capture->dump();
    ASSERT_TRUE(answer->starts_with(R"({"type":"bootstrap_accepted")")) << *answer;
    auto connected = next_event();
    ASSERT_TRUE(connected);
    ASSERT_EQ(connected->name(), "AgentConnected");
  }
  void insert(const state::AgentReservation& r) { rt.block_on(registry->insert_reservation(r)); }
  // Links an "rc" agent through the hello and gives its registry handle.
  std::optional<state::AgentHandle> link_rc() {
    auto r = ipc_test::own_reservation("rc");
    insert(r);
    serve(r);
    hello();
    if (::testing::Test::HasFatalFailure()) return std::nullopt;
    return rt.block_on(registry->handle(r.key()));
  }

  async::Runtime rt{async::RuntimeOptions::multi_thread(2, "ipc-test")};
  std::shared_ptr<ipc_test::Capture> capture;
  std::shared_ptr<state::AgentRegistry> registry = state::AgentRegistry::create();
  std::optional<ipc::AgentIpcEventSender> events_tx;
  std::optional<ipc::AgentIpcEventReceiver> events_rx;
  async::JoinHandle<std::expected<void, ipc::IpcError>> served;
  int peer = -1;
};

TEST_F(AgentLink, HelloBootstrapRegistrationFramesAndRemoval) {
  auto r = ipc_test::own_reservation("rc");
  insert(r);
  serve(r);
  ASSERT_TRUE(send_frame_fd(
      peer, R"({"capabilities":["quick_gate.v1","video"],"type":"agent_hello","x":{"y":[1]},)"
            R"("protocol_version":3,"build_id":"pelm-agent 0.2.0"})"));
  auto answer = recv_frame_fd(peer);
  ASSERT_TRUE(answer);
  EXPECT_EQ(
      *answer,
      R"({"type":"bootstrap_accepted","protocol_version":3,"os_session_generation":"gen-1"})");
  auto connected = next_event();
  ASSERT_TRUE(connected);
  auto* c = std::get_if<AgentIpcEvent::AgentConnected>(&connected->v);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->agent_instance_id, "inst-1");
  EXPECT_EQ(c->role.as_str(), "rc");
  EXPECT_TRUE(capture->wait_for({"session agent authenticated", "build_id=\"pelm-agent 0.2.0\""}));

  auto handle = rt.block_on(registry->handle(r.key()));
  ASSERT_TRUE(handle);
  EXPECT_EQ(handle->capabilities, (std::vector<std::string>{"quick_gate.v1", "video"}));
  EXPECT_EQ(handle->pid, ::getpid());
  {
    auto g = rt.block_on(registry->lock());
    EXPECT_TRUE(g->pending.empty());
  }
  // The runtime's frames reach the peer through the handle's queue.
  ASSERT_TRUE(
      handle->outbound.try_send(state::AgentOutboundFrame(std::string(R"({"type":"ping"})"))));
  EXPECT_EQ(recv_frame_fd(peer), std::optional<std::string>(R"({"type":"ping"})"));
  // The peer's frames reach the runtime as events.
  ASSERT_TRUE(send_frame_fd(peer, R"({"type":"attempt_status","protocol_version":3,)"
                                  R"("communication_attempt_id":"a1","status":"accepted","z":1})"));
  auto status = next_event();
  ASSERT_TRUE(status);
  auto* s = std::get_if<AgentIpcEvent::AttemptStatus>(&status->v);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->record.communication_attempt_id, "a1");

  handle.reset();
  ::close(peer);
  peer = -1;
  auto gone = next_event();
  ASSERT_TRUE(gone);
  auto* d = std::get_if<AgentIpcEvent::AgentDisconnected>(&gone->v);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->pid, ::getpid());
  EXPECT_TRUE(result());
  EXPECT_FALSE(rt.block_on(registry->handle(r.key())));
  EXPECT_TRUE(capture->has({"agent IPC closed", "agent_instance_id=\"inst-1\""}));
}

TEST_F(AgentLink, HelloRefusalsSendNothing) {
  struct Case {
    const char* role;
    std::string hello;
    const char* error;  // prefix
  };
  const std::vector<Case> cases = {
      {"rc", R"({"type":"agent_hello","protocol_version":2})", "agent_hello protocol mismatch"},
      {"rc", R"({"type":"agent_hello","protocol_version":4})", "agent_hello protocol mismatch"},
      {"rc", R"({"type":"agent_hell0","protocol_version":3})", "agent_hello protocol mismatch"},
      {"permissions", R"({"type":"agent_hello","protocol_version":3,"capabilities":["x"]})",
       "agent_hello protocol mismatch"},
      {"launcher", R"(["agent_hello",3,"",["x"]])", "agent_hello protocol mismatch"},
      {"rc", R"({"type":"agent_hello","type":"agent_hello","protocol_version":3})",
       "invalid IPC JSON: duplicate field `type`"},
      {"rc", R"({"type":"agent_hello","protocol_version":"3"})",
       "invalid IPC JSON: invalid type: string"},
      {"rc", R"(["agent_hello"])", "invalid IPC JSON: invalid length 1"},
      {"rc", "not json", "invalid IPC JSON: "},
      {"rc",
       R"({"type":"agent_hello","protocol_version":3,"pad":")" + std::string(8141, 'p') + "\"}",
       "IPC frame length 8193 exceeds its configured limit"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hello.substr(0, 80));
    auto r = ipc_test::own_reservation(c.role);
    insert(r);
    serve(r);
    // A hello over the cap is refused before its body is read, so sending
    // it may fail part-way.
    (void)send_frame_fd(peer, c.hello);
    EXPECT_TRUE(ipc_test::reads_eof_fd(peer));
    auto res = result();
    ASSERT_FALSE(res);
    EXPECT_TRUE(res.error().to_string().starts_with(c.error)) << res.error().to_string();
    EXPECT_FALSE(rt.block_on(registry->handle(r.key())));
    ::close(peer);
    peer = -1;
  }
  if (auto ok = ipc_test::own_reservation("registration"); true) {
    insert(ok);
    serve(ok);
    hello(R"({"type":"agent_hello","protocol_version":3,"capabilities":["x"]})");
  }
}

TEST_F(AgentLink, PeerThatDoesNotMatchIsRefusedBeforeTheHello) {
  auto r = ipc_test::own_reservation("rc");
  insert(r);
  auto id = own_identity();
  id.executable = "/usr/bin/true";
  serve(r, 10000ms, id);
  EXPECT_TRUE(ipc_test::reads_eof_fd(peer));
  auto res = result();
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().to_string(), "peer executable is not the configured agent");
  // A refusal leaves the reservation pending for the real process.
  EXPECT_TRUE(rt.block_on(registry->pending_for_instance("inst-1")));
}

TEST_F(AgentLink, ReservationDeadlineCutsTheBootstrapWindow) {
  auto r = ipc_test::own_reservation("rc");
  r.deadline = std::chrono::steady_clock::now() + 300ms;
  insert(r);
  const auto start = std::chrono::steady_clock::now();
  serve(r, 10000ms);
  auto res = result();
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().to_string(), "deadline has elapsed");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 9000ms);
  EXPECT_FALSE(rt.block_on(registry->handle(r.key())));
}

TEST_F(AgentLink, RegistrationConflictsEndTheLinkAfterTheAnswer) {
  auto r = ipc_test::own_reservation("rc");
  insert(r);
  serve(r);
  hello();
  // The same agent instance again: its reservation was consumed.
  const int first_peer = peer;
  auto first = std::move(served);
  serve(r);
  ASSERT_TRUE(send_frame_fd(peer, R"({"type":"agent_hello","protocol_version":3})"));
  EXPECT_TRUE(recv_frame_fd(peer));
  EXPECT_TRUE(ipc_test::reads_eof_fd(peer));
  auto res = result();
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().to_string(), "unknown or expired agent instance");
  ::close(peer);
  // Another instance under the live key is refused; the live agent stays.
  auto other = ipc_test::own_reservation("rc", "inst-2");
  insert(other);
  serve(other);
  ASSERT_TRUE(send_frame_fd(peer, R"({"type":"agent_hello","protocol_version":3})"));
  EXPECT_TRUE(recv_frame_fd(peer));
  auto res2 = result();
  ASSERT_FALSE(res2);
  EXPECT_EQ(res2.error().to_string(), "agent identity conflicts with the pending reservation");
  auto live = rt.block_on(registry->handle(r.key()));
  ASSERT_TRUE(live);
  EXPECT_EQ(live->agent_instance_id, "inst-1");
  EXPECT_FALSE(live->outbound_closed());
  ::close(first_peer);
  (void)first.blocking_join();
}

TEST_F(AgentLink, DispatchByRoleAndType) {
  struct Case {
    const char* role;
    std::string frame;
    const char* event;  // name of the event, or empty: a log line instead
    const char* log;
  };
  const std::string id128(128, 'i'), id129(129, 'i');
  const std::vector<Case> cases = {
      {"rc", R"({"type":"disconnect","protocol_version":3,"service_connection_id":"c"})", "",
       "message_type=\"disconnect\""},
      {"launcher",
       R"({"type":"quick_gate","protocol_version":3,"communication_attempt_id":"a","kind":"auth"})",
       "", "message_type=\"quick_gate\""},
      {"launcher", R"({"type":"get_register_id","protocol_version":3,"gateway_url":""})", "",
       "message_type=\"get_register_id\""},
      {"rc", "[]", "", "message_type=\"\""},
      {"rc", "{}", "", "message_type=\"\""},
      {"rc", R"({"type":7})", "", "message_type=\"\""},
      {"nonsense", R"({"type":"install","protocol_version":3})", "", "message_type=\"install\""},
      {"rc", R"({"type":"linux_input","anything":1})", "", "ignored Linux-only input command"},
      {"launcher",
       R"({"type":"disconnect","protocol_version":3,"service_connection_id":")" + id128 + "\"}",
       "Disconnect", ""},
      {"launcher",
       R"({"type":"disconnect","protocol_version":3,"service_connection_id":")" + id129 + "\"}", "",
       "ignored unsupported disconnect"},
      {"launcher", R"({"type":"disconnect","protocol_version":3,"service_connection_id":""})", "",
       "ignored unsupported disconnect"},
      {"permissions",
       R"({"type":"permission_state","protocol_version":2,"screen_recording":true,"accessibility":true,"restart_required":false})",
       "", "ignored unsupported permission_state version"},
      {"permissions", R"({"type":"permission_state","protocol_version":3,"screen_recording":true})",
       "", "ignored malformed permission_state"},
      {"permissions",
       R"({"type":"permission_state","protocol_version":3,"screen_recording":true,"accessibility":false,"restart_required":false})",
       "PermissionState", ""},
      {"rc",
       R"({"type":"quick_gate","protocol_version":3,"communication_attempt_id":"a","kind":"Auth"})",
       "", "ignored unsupported quick_gate"},
      {"rc",
       R"({"type":"quick_gate","protocol_version":3,"communication_attempt_id":"a","kind":"consent"})",
       "QuickGate", ""},
      {"rc",
       R"({"type":"quick_gate","protocol_version":3,"communication_attempt_id":"a","kind":"auth","password":")" +
           std::string(1025, 'p') + "\"}",
       "", "ignored unsupported quick_gate"},
      {"launcher",
       R"({"type":"set_unattended","protocol_version":3,"password":")" + std::string(1024, 'p') +
           R"(","authorization":")" + std::string(128, 'a') + "\"}",
       "SetUnattended", ""},
      {"launcher",
       R"({"type":"set_unattended","protocol_version":3,"authorization":")" +
           std::string(129, 'a') + "\"}",
       "", "ignored unsupported set_unattended"},
      {"launcher",
       R"({"type":"consent_reply","protocol_version":3,"request_id":"r","accept":true})",
       "WindowReply", ""},
      {"launcher", R"({"type":"join_reply","protocol_version":3,"request_id":"","accept":true})",
       "", "ignored unsupported window reply"},
      {"registration",
       R"({"type":"register_in_token","protocol_version":3,"gateway_url":"","registration_token":"tok"})",
       "RegisterInToken", ""},
      {"launcher", R"({"type":"install","protocol_version":3})", "Install", ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.frame.substr(0, 100));
    auto r = ipc_test::own_reservation(c.role, "inst-" + std::to_string(++n));
    insert(r);
    serve(r);
    hello();
    ASSERT_TRUE(send_frame_fd(peer, c.frame));
    // A marker frame after it shows that the connection goes on.
    ASSERT_TRUE(send_frame_fd(peer, R"({"type":"attempt_status","protocol_version":3,)"
                                    R"("communication_attempt_id":"m","status":"accepted"})"));
    auto first = next_event();
    ASSERT_TRUE(first);
    if (*c.event) {
      EXPECT_EQ(first->name(), c.event);
      auto marker = next_event();
      ASSERT_TRUE(marker);
      EXPECT_EQ(marker->name(), "AttemptStatus");
    } else {
      EXPECT_EQ(first->name(), "AttemptStatus");
      EXPECT_TRUE(
          capture->has({c.log, ("agent_instance_id=\"" + r.agent_instance_id + "\"").c_str()}))
          << capture->dump();
    }
    ::close(peer);
    peer = -1;
    auto gone = next_event();
    ASSERT_TRUE(gone);
    EXPECT_EQ(gone->name(), "AgentDisconnected");
    EXPECT_TRUE(result());
  }
}

TEST_F(AgentLink, DecoderErrorsLogNoSecrets) {
  auto r = ipc_test::own_reservation("launcher");
  insert(r);
  serve(r);
  hello();
  ASSERT_TRUE(send_frame_fd(peer,
                            R"({"type":"set_unattended","protocol_version":3,)"
                            R"("password":"hunter2-secret","elevated_pid":"hunter3-secret"})"));
  ASSERT_TRUE(send_frame_fd(peer, R"({"type":"register_in_token","protocol_version":3,)"
                                  R"("gateway_url":"","registration_token":"tok-secret","x":1})"));
  ASSERT_TRUE(send_frame_fd(peer, R"({"type":"install","protocol_version":3})"));
  auto ev = next_event();
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->name(), "Install");
  EXPECT_TRUE(capture->has({"ignored malformed set_unattended"}));
  EXPECT_TRUE(capture->has({"ignored malformed register_in_token"}));
  EXPECT_EQ(capture->dump().find("secret"), std::string::npos) << capture->dump();
}

TEST_F(AgentLink, FramingProblemsEndTheConnection) {
  struct Case {
    const char* role;
    std::size_t size;  // body bytes of a valid JSON value
    bool ends;
  };
  const Case cases[] = {{"rc", 98304, false},       {"rc", 98305, true},
                        {"clipboard", 98305, true}, {"launcher", 8192, false},
                        {"launcher", 8193, true},   {"registration", 8193, true}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.role) + " " + std::to_string(c.size));
    auto r = ipc_test::own_reservation(c.role, "big-" + std::to_string(++n));
    insert(r);
    serve(r);
    hello();
    std::string body = R"({"type":"pad","x":")";
    body += std::string(c.size - body.size() - 2, 'x') + "\"}";
    ASSERT_EQ(body.size(), c.size);
    ASSERT_TRUE(send_frame_fd(peer, body) || c.ends);
    if (c.ends) {
      auto gone = next_event();
      ASSERT_TRUE(gone);
      EXPECT_EQ(gone->name(), "AgentDisconnected");
      EXPECT_TRUE(result());
      EXPECT_TRUE(capture->has({"agent IPC closed", "exceeds its configured limit"}));
    } else {
      EXPECT_TRUE(capture->wait_for({"message_type=\"pad\"", r.agent_instance_id.c_str()}));
    }
    ::close(peer);
    peer = -1;
    if (!c.ends) {
      auto gone = next_event();
      ASSERT_TRUE(gone);
      EXPECT_TRUE(result());
    }
  }
  // A zero length, text after the value, and a body cut short.
  const std::vector<std::pair<std::string, const char*>> raw = {
      {std::string(4, '\0'), "zero-length IPC frame"},
      {std::string("\0\0\0\x03{}x", 7), "trailing characters"},
      {std::string("\0\0\0\x0a{\"a", 7), "early eof"}};
  for (const auto& [bytes, text] : raw) {
    auto r = ipc_test::own_reservation("rc", "raw-" + std::to_string(++n));
    insert(r);
    serve(r);
    hello();
    ASSERT_TRUE(ipc_test::write_all_fd(peer, bytes.data(), bytes.size()));
    if (std::string_view(text) == "early eof") ::shutdown(peer, SHUT_WR);
    auto gone = next_event();
    ASSERT_TRUE(gone);
    EXPECT_EQ(gone->name(), "AgentDisconnected");
    EXPECT_TRUE(result());
    EXPECT_TRUE(capture->has({"agent IPC closed", text})) << capture->dump();
    ::close(peer);
    peer = -1;
  }
}

TEST_F(AgentLink, MalformedClipboardBridgeEventEndsTheConnection) {
  auto r = ipc_test::own_reservation("rc");
  insert(r);
  serve(r);
  hello();
  ASSERT_TRUE(send_frame_fd(peer, R"({"type":"clipboard_bridge_event","protocol_version":3})"));
  auto gone = next_event();
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->name(), "AgentDisconnected");
  auto res = result();
  ASSERT_FALSE(res);
  EXPECT_TRUE(res.error().to_string().starts_with("malformed clipboard bridge event: "));
}

TEST_F(AgentLink, OutboundFramesAtAndOverTheCap) {
  auto handle = link_rc();
  ASSERT_TRUE(handle);
  std::string exact = "\"" + std::string(1048574, 'e') + "\"";
  ASSERT_TRUE(handle->outbound.try_send(state::AgentOutboundFrame(std::move(exact))));
  auto got = recv_frame_fd(peer);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->size(), 1048576u);
  std::string over(1048577, 'o');
  ASSERT_TRUE(handle->outbound.try_send(state::AgentOutboundFrame(std::move(over))));
  auto gone = next_event();
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->name(), "AgentDisconnected");
  auto res = result();
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().to_string(), "IPC frame length 1048577 exceeds its configured limit");
  EXPECT_TRUE(ipc_test::reads_eof_fd(peer));
}

TEST_F(AgentLink, RemovedHandleEndsTheExchangeMidFrame) {
  auto r = ipc_test::own_reservation("rc");
  insert(r);
  serve(r);
  hello();
  // Half a frame is on its way when the runtime forgets the agent.
  ASSERT_TRUE(ipc_test::send_prefix_fd(peer, 100));
  ASSERT_TRUE(ipc_test::write_all_fd(peer, "{\"ty", 4));
  auto removed = rt.block_on(registry->remove_key(r.key()));
  ASSERT_TRUE(removed.second);
  removed.second.reset();
  auto gone = next_event();
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->name(), "AgentDisconnected");
  EXPECT_TRUE(result());
  EXPECT_TRUE(ipc_test::reads_eof_fd(peer));
}

TEST_F(AgentLink, FullEventQueueHoldsThePeerBackAndLosesNothing) {
  auto [tx, rx] = async::channel<AgentIpcEvent>(2);
  events_tx.emplace(std::move(tx));
  events_rx.emplace(std::move(rx));
  auto r = ipc_test::own_reservation("rc");
  insert(r);
  serve(r);
  hello();
  for (int i = 0; i < 6; ++i) {
    ASSERT_TRUE(send_frame_fd(peer, R"({"type":"attempt_status","protocol_version":3,)"
                                    R"("communication_attempt_id":"a)" +
                                        std::to_string(i) + R"(","status":"accepted"})"));
  }
  ::usleep(100000);
  EXPECT_EQ(events_rx->size(), 2u);
  for (int i = 0; i < 6; ++i) {
    auto ev = next_event();
    ASSERT_TRUE(ev);
    auto* s = std::get_if<AgentIpcEvent::AttemptStatus>(&ev->v);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->record.communication_attempt_id, "a" + std::to_string(i));
  }
}

TEST_F(AgentLink, OutboundQueueTakesSixteenWithoutAReader) {
  auto handle = link_rc();
  ASSERT_TRUE(handle);
  // A peer that stops reading: the socket buffers fill first, then the
  // queue's 16 places; the next send has to wait.
  const std::string big(256 * 1024, 'b');
  int queued = 0;
  for (int i = 0; i < 200; ++i) {
    if (!handle->outbound.try_send(state::AgentOutboundFrame("\"" + big + "\""))) break;
    ++queued;
    ::usleep(2000);
  }
  EXPECT_LT(queued, 200);
  auto later = rt.block_on(
      async::timeout(200ms, handle->outbound.send(state::AgentOutboundFrame(std::string("{}")))));
  EXPECT_FALSE(later);  // still no room
  ::close(peer);
  peer = -1;
  handle.reset();
  auto gone = next_event();
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->name(), "AgentDisconnected");
}

// Reading and writing share the connection: frames stream both ways at
// once, the outbound ones large enough that the writer keeps waiting for
// room while the reader waits for data, and each direction arrives whole
// and in order.
TEST_F(AgentLink, FramesBothWaysAtOnceArriveWholeAndInOrder) {
  auto handle = link_rc();
  ASSERT_TRUE(handle);
  constexpr int kIn = 300;
  constexpr int kOut = 60;
  const auto out_body = [](int i) {
    return "\"" + std::to_string(i) + std::string(65536 + 97 * i, 'o') + "\"";
  };
  std::thread peer_writer([fd = peer] {
    for (int i = 0; i < kIn; ++i) {
      if (!send_frame_fd(fd, R"({"type":"attempt_status","protocol_version":3,)"
                             R"("communication_attempt_id":"a)" +
                                 std::to_string(i) + R"(","status":"accepted"})")) {
        return;
      }
    }
  });
  std::vector<std::string> got_out;
  std::thread peer_reader([&, fd = peer] {
    for (int i = 0; i < kOut; ++i) {
      auto f = recv_frame_fd(fd);
      if (!f) return;
      got_out.push_back(std::move(*f));
    }
  });
  auto queued = rt.spawn([](state::OutboundSender out, auto body) -> async::Task<int> {
    int n = 0;
    for (int i = 0; i < kOut; ++i) {
      if (!co_await out.send(state::AgentOutboundFrame(body(i)))) break;
      ++n;
    }
    co_return n;
  }(handle->outbound, out_body));
  for (int i = 0; i < kIn; ++i) {
    auto ev = next_event();
    ASSERT_TRUE(ev) << "event " << i;
    auto* s = std::get_if<AgentIpcEvent::AttemptStatus>(&ev->v);
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(s->record.communication_attempt_id, "a" + std::to_string(i));
  }
  peer_writer.join();
  peer_reader.join();
  auto n = queued.blocking_join();
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, kOut);
  ASSERT_EQ(got_out.size(), static_cast<std::size_t>(kOut));
  for (int i = 0; i < kOut; ++i) EXPECT_TRUE(got_out[i] == out_body(i)) << "frame " << i;
}

TEST_F(AgentLink, InProcessLauncherLink) {
  auto r = ipc_test::own_reservation("launcher");
  r.target_os_session = 7;
  insert(r);
  auto window = ipc::link_window_in_process(rt.executor(), r, registry, *events_tx, 10000ms, 7);
  ASSERT_TRUE(window);
  rt.block_on([](pelm_rmm_proto::framing::LocalStream& s) -> async::Task<void> {
    namespace framing = pelm_rmm_proto::framing;
    auto w = co_await framing::write_frame(
        s, std::string_view(R"({"type":"agent_hello","protocol_version":3,"capabilities":[]})"),
        8192);
    EXPECT_TRUE(w);
    auto answer = co_await framing::read_frame(s, 8192);
    EXPECT_TRUE(answer);
  }(*window));
  auto connected = next_event();
  ASSERT_TRUE(connected);
  EXPECT_EQ(connected->name(), "AgentConnected");
  // The session rule holds for this link: another session is refused.
  auto other = ipc_test::own_reservation("launcher", "inst-9", "gen-9");
  other.target_os_session = 8;
  insert(other);
  auto refused =
      ipc::link_window_in_process(rt.executor(), other, registry, *events_tx, 10000ms, 7);
  ASSERT_TRUE(refused);
  EXPECT_TRUE(capture->wait_for(
      {"the in-process launcher window's link failed.", "peer OS session does not match target"}));
}

}  // namespace
