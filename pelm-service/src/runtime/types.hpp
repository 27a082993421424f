// The small types of the service runtime: its error value, the queue ends
// that the main loop hands to handlers, the host adapter through which it
// discovers OS sessions and starts and stops agents, and the records that
// several handlers share (pending retargets, the window supervisor, a
// prepared connection and its refusal, an in-process window).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pelm-base/src/async/channel.hpp"
#include "pelm-base/src/async/task.hpp"
#include "pelm-base/src/async/watch.hpp"
#include "pelm-base/src/expected.hpp"
#include "pelm-base/src/invariant/mutex.hpp"
#include "pelm-rmm-proto/src/framing/local_stream.hpp"
#include "pelm-service/src/backend/control.hpp"
#include "pelm-service/src/protocol/discovered_session.hpp"
#include "pelm-service/src/state/agent_registry.hpp"
#include "pelm-service/src/state/connection_registry.hpp"
#include "pelm-service/src/state/session_catalog.hpp"

namespace pelm_service::runtime {

namespace async = pelm_base::async;
using async::Task;
using Clock = std::chrono::steady_clock;
using Instant = Clock::time_point;

// The log target of every runtime event.
inline constexpr std::string_view kLogTarget = "pelm_service::runtime";

// The runtime's error: a plain value whose display text is the message.
class ServiceError {
 public:
  explicit ServiceError(std::string text) : text_(std::move(text)) {}
  const std::string& to_string() const { return text_; }
  bool operator==(const ServiceError&) const = default;

 private:
  std::string text_;
};

// An error whose message is exactly `text`.
ServiceError service_error(std::string text);

template <class T>
using Result = std::expected<T, ServiceError>;

// What the two long-running tasks (the backend session and the IPC server)
// end with: success or the text of their error.
using LongTaskOutcome = std::expected<void, std::string>;
using LongTaskHandle = async::JoinHandle<LongTaskOutcome>;

// The end of a task that must never end, as one error: a panic or a
// cancellation as the join error's text, an error as its text, and success
// as `name` + " task stopped unexpectedly".
ServiceError flatten_task(std::string_view name,
                          const std::expected<LongTaskOutcome, async::JoinError>& joined);

// The sending end of the backend control queue (capacity 128).
using ControlTx = backend::ControlSender;

// The watch of catalog snapshots that the backend session publishes as the
// service's OS sessions. The main loop owns the sender; handlers and request
// tasks share it (the watch closes when the last share is gone).
using SessionsWatch = async::WatchSender<state::CatalogSnapshot>;
using SessionsTx = std::shared_ptr<SessionsWatch>;

// Publishes a snapshot on the watch; with no reader left it is dropped.
void publish_snapshot(const SessionsTx& sessions_tx, state::CatalogSnapshot snapshot);

// A hand-over to a bounded queue that did not happen.
class QueueError {
 public:
  enum class Kind : std::uint8_t { timed_out, closed };
  QueueError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind() const { return kind_; }
  // "timed out queueing backend control message" / "window command timed
  // out" for a time-out, "channel closed" for a closed queue.
  const std::string& to_string() const { return text_; }

 private:
  Kind kind_;
  std::string text_;
};

// The host operations the runtime needs: OS-session discovery, and the
// launch and termination of session agents. The service's adapter runs them
// over the platform (discovery on the blocking pool, agents as launchd
// jobs); tests give their own.
class HostAdapter {
 public:
  virtual ~HostAdapter() = default;
  // Machine mode (root) or user mode with the service's uid.
  virtual bool machine_mode() const = 0;
  virtual std::uint32_t service_uid() const = 0;
  // The canonical path of the executable that agents are started from; a
  // connecting agent must run it.
  virtual std::string agent_executable() const = 0;
  // The OS sessions of the machine; in user mode only the service user's own
  // sessions that are not the login window, in their order.
  virtual Task<Result<std::vector<protocol::DiscoveredSession>>> enumerate_sessions() const = 0;
  // Whether the OS sessions may have changed since the last call, asked
  // without waiting; a host that cannot tell answers false, and its
  // changes are seen at the next poll.
  virtual bool sessions_changed() const { return false; }
  // Takes the agent job whose committed PID is `pid` out of the job table
  // and terminates it; success when no job has that PID.
  virtual Task<Result<void>> terminate_agent(std::uint32_t pid) const = 0;
  // Starts the reserved agent and records its PID in the reservation; the
  // PID, or the launch error.
  virtual Task<Result<std::uint32_t>> launch_agent(
      state::AgentReservation reservation,
      std::shared_ptr<state::AgentRegistry> registry) const = 0;
};

// A retarget sent to the backend and not yet confirmed: the connection's
// record as it was ("current") and the record prepared for the target.
struct PendingRetarget {
  state::ConnectionRecord current;
  state::ConnectionRecord target;
};

// The one launcher window that the service keeps.
struct WindowSupervisor {
  // The generation of the OS session that hosts the window.
  std::optional<std::string> window_generation;
  // The launcher window agent last found live or launched.
  std::optional<std::string> window_agent;
  // The last device_state frame delivered to window_agent.
  std::optional<std::string> last_state_frame;
  // A failed launch is not retried before this time.
  std::optional<Instant> relaunch_after;
  // (screen recording, accessibility) of the last report that asked for a
  // restart.
  std::optional<std::pair<bool, bool>> reported_permissions;
  // The launch of a window that runs as a task of its own (so that the
  // supervisor is not held while the window starts): its serial number, and
  // the counter the serials come from.
  std::optional<std::uint64_t> launching;
  std::uint64_t launch_serial = 0;
  // Generations whose window was lost while their "rc" agent served
  // attempts, each with that agent's instance: until the moment the agent
  // has to report its attempts' own end is over, those attempts are left to
  // that report (or to the moment's end), not closed by the revoked
  // permissions they would otherwise fail.
  std::multimap<std::string, std::string> agent_report_grace;
};

// The hand-over of an in-memory connection to the launcher window of the
// service's own process (user mode).
struct InProcessWindow {
  std::string agent_instance_id;
  std::string os_session_id;
  std::string os_session_generation;
  // The window's end of the in-memory duplex stream.
  pelm_rmm_proto::framing::LocalStream stream;
  std::uint64_t bootstrap_timeout_ms = 0;
};

// Hands a frame to the launcher window of this process; whether it was
// delivered.
using WindowSink = std::function<bool(InProcessWindow)>;

// A connection request the service refused: a code and a message for people.
struct ConnectionRefusal {
  std::string code;
  std::string message;
  bool operator==(const ConnectionRefusal&) const = default;
};

// What connection preparation settled for a request.
struct PreparedConnection {
  state::SessionEntry session;
  std::string role;
  state::AgentHandle agent;
  std::string selected_codec;
  std::vector<std::string> granted_capabilities;
  state::ClipboardPolicy clipboard_policy;

  // The registry's record of connection `id` served as prepared; what the
  // attempt later adds (its ids, the lease, a quick peer) is left unset.
  state::ConnectionRecord record(std::string id) const {
    state::ConnectionRecord out;
    out.service_connection_id = std::move(id);
    out.session = session;
    out.agent_key = state::AgentKey{session.view.os_session_generation, role};
    out.agent_instance_id = agent.agent_instance_id;
    out.selected_codec = selected_codec;
    out.granted_capabilities = granted_capabilities;
    out.clipboard_policy = clipboard_policy;
    return out;
  }
};

// The text `update_version`: behind a plain mutex, read by synchronous
// frame-building code, held only for a copy.
class SharedText {
 public:
  std::string get() const {
    pelm_base::MutexLock lock(mu_);
    return text_;
  }
  void set(std::string text) {
    pelm_base::MutexLock lock(mu_);
    text_ = std::move(text);
  }

 private:
  mutable pelm_base::Mutex mu_;
  std::string text_ PELM_GUARDED_BY(mu_);
};

// A list of texts as one log field value: ["a", "b"].
std::string text_list(const std::vector<std::string>& texts);

// Durations made from the configuration's millisecond values.
inline Clock::duration from_ms(std::uint64_t ms) {
  // Saturates rather than overflowing the signed clock representation.
  constexpr std::uint64_t kMax = 100ULL * 366 * 24 * 3600 * 1000;
  return std::chrono::milliseconds(static_cast<std::int64_t>(ms > kMax ? kMax : ms));
}

}  // namespace pelm_service::runtime
