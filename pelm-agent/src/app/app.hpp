// The session agent's service side: its identity and bootstrap state, the
// main loop that keeps one service connection at a time, the connection
// with its hello, frames and events, and the record of every attempt the
// service started on it.
//
// Only the running connection touches its Connection: attempt tasks, lease
// timers and quick-gate sinks reach it through its unbounded AppEvent queue,
// and it stops attempts through their own stop signals.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "pelm-agent/src/attempt/attempt_config.hpp"
#include "pelm-agent/src/attempt/stop_signal.hpp"
#include "pelm-agent/src/service_ipc/service_stream.hpp"
#include "pelm-agent/src/session/attempt.hpp"
#include "pelm-base/src/async/channel.hpp"
#include "pelm-base/src/async/task.hpp"
#include "pelm-base/src/json/value.hpp"

namespace pelm_agent {
struct AgentArgs;
}

namespace pelm_agent::app {

using pelm_base::async::Task;
using Clock = std::chrono::steady_clock;

inline constexpr std::uint32_t kProtocolVersion = 3;
inline constexpr std::string_view kBuildId = "pelm-agent-rs/0.2.0";
inline constexpr std::chrono::milliseconds kTeardownLimit{5000};
inline constexpr std::string_view kPong = R"({"type":"pong","protocol_version":3})";

struct AttemptFinished {
  std::string communication_attempt_id;
  session::Outcome outcome;
};
struct LeaseExpired {
  std::string communication_attempt_id;
  std::string backend_epoch;
  std::uint64_t lease_generation = 0;
};
struct OutboundFrame {
  pelm_base::json::String text;
};
using AppEvent = std::variant<AttemptFinished, LeaseExpired, OutboundFrame>;
using EventSender = pelm_base::async::UnboundedSender<AppEvent>;

// Posts frame texts to a connection's event queue, from any thread.
class OutboundFrameCallback {
 public:
  explicit OutboundFrameCallback(EventSender events)
      : events_(std::make_shared<std::optional<EventSender>>(std::move(events))) {}
  // Posts the text; false (the text dropped) when the queue has no receiver.
  bool operator()(pelm_base::json::String text) const;
  // Posts the text and releases the sender; when it was the queue's last,
  // the receiver sees the end.
  bool call_once(pelm_base::json::String text);

 private:
  std::shared_ptr<std::optional<EventSender>> events_;
};
OutboundFrameCallback outbound_frame_callback(EventSender events);

struct ActiveAttempt {
  std::string backend_epoch;
  std::uint64_t lease_generation = 0;
  Clock::time_point lease_deadline;
  session::StopSender stop_tx;
  std::shared_ptr<std::atomic<bool>> status_reported;
  std::optional<pelm_base::async::UnboundedSender<std::string>> statuses_tx;
};

struct Connection {
  explicit Connection(service_ipc::ServiceWriter w, EventSender e)
      : writer(std::move(w)), events(std::move(e)) {}

  service_ipc::ServiceWriter writer;
  std::map<std::string, ActiveAttempt, std::less<>> attempts;
  std::vector<pelm_base::async::JoinHandle<void>> attempt_tasks;
  EventSender events;
  bool hello_sent = false;
  bool authenticated = false;
  bool frame_send_failed = false;

  // Writes one frame and waits for it; a failure is logged and recorded in
  // frame_send_failed.
  Task<void> send_frame(std::string_view text);
  // "attempt_status" with protocol version 3.
  Task<void> write_status(std::string_view attempt_id, std::string_view status,
                          std::string_view reason);
};

class App {
 public:
  App(const AgentArgs& args, session::StopReceiver stop);

  // One connection from connect to teardown; whether the service
  // acknowledged the agent on it.
  Task<bool> connect_and_listen();
  bool stop_requested() const { return stop_rx.is_raised(); }
  // True (and deadline_expired set) when the bootstrap deadline has passed
  // for an agent that was never acknowledged and is not stopping.
  bool bootstrap_deadline_passed();

  // A service frame; false for a protocol violation.
  Task<bool> handle_service_message(Connection& conn, std::string_view text);
  Task<void> handle_attempt_finished(Connection& conn, AttemptFinished event);
  Task<void> handle_lease_expired(Connection& conn, LeaseExpired event);

  std::string service_endpoint;
  std::string agent_instance_id;
  std::string os_session_id;
  std::string os_session_generation;
  std::string role;
  std::uint64_t service_bootstrap_timeout_ms = 0;
  Clock::time_point bootstrap_deadline;
  session::StopReceiver stop_rx;
  bool authenticated_once = false;
  bool deadline_expired = false;

 private:
  Task<bool> send_hello(Connection& conn);
  bool handle_bootstrap_accepted(Connection& conn, std::string_view text);
  Task<bool> handle_start_attempt(Connection& conn, std::string_view text);
  Task<bool> handle_stop_attempt(Connection& conn, std::string_view text);
  Task<bool> handle_lease_update(Connection& conn, std::string_view text);
  bool handle_quick_gate_result(Connection& conn, std::string_view text);
};

// The failure an attempt reports when its task ended by a fault (an
// exception that escaped the attempt) rather than with an outcome.
inline constexpr std::string_view kAttemptFault = "agent_internal_error";

// Runs one accepted attempt and posts its outcome to `events` as
// AttemptFinished; a fault becomes the failure kAttemptFault.
Task<void> attempt_task(session::AttemptConfig config, std::string attempt_id,
                        session::StopReceiver stop, EventSender events,
                        session::AttemptOptions options = {});

// Waits for the attempt tasks, at most kTeardownLimit.
Task<void> finish_attempt_tasks(std::vector<pelm_base::async::JoinHandle<void>> tasks);

// The agent's main loop over connections; the process's exit status.
Task<int> run_loop(App& app);
// The asynchronous entry of a session agent.
Task<int> run(AgentArgs args);

}  // namespace pelm_agent::app
