// The agent registry: agents reserved before their launch and agents that
// have authenticated, each keyed by AgentKey, behind one asynchronous lock,
// with a change notification that wakes every waiting task when an entry is
// added, removed or gets its launched PID.
//
// Shared by reference (std::shared_ptr) between the runtime, the IPC
// listener and its connection tasks, and each agent launch. Nobody holds
// the lock across I/O: every operation here locks once for its table work
// and returns copies.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "pelm-base/src/async/channel.hpp"
#include "pelm-base/src/async/notify.hpp"
#include "pelm-base/src/async/semaphore.hpp"
#include "pelm-base/src/expected.hpp"
#include "pelm-service/src/protocol/agent_role.hpp"
#include "pelm-service/src/state/agent_key.hpp"
#include "pelm-service/src/state/agent_outbound_frame.hpp"

namespace pelm_service::state {

using pelm_base::async::Task;
using Clock = std::chrono::steady_clock;

// Capacity of each agent's outbound queue.
inline constexpr std::size_t kAgentOutboundCapacity = 16;

// What a launch is asked for, given by the caller of reserve().
struct AgentLaunchDetails {
  std::string os_session_id;
  // Canonical path of the agent executable.
  std::string expected_executable;
  std::optional<std::uint32_t> target_os_session;
  std::optional<std::uint32_t> target_uid;
  bool login_window = false;
};

struct AgentReservation {
  std::string os_session_generation;
  protocol::AgentRole role;
  std::string agent_instance_id;
  std::string os_session_id;
  std::string expected_executable;
  std::optional<std::uint32_t> target_os_session;
  std::optional<std::uint32_t> target_uid;
  // Written only by AgentRegistry::commit_launched_pid: the PID, and when
  // that process started (0: it was gone by then), so that a later process
  // that got the same PID is never taken for it.
  std::optional<std::int32_t> launched_pid;
  std::optional<std::uint64_t> launched_start_time;
  Clock::time_point deadline{};
  bool login_window = false;

  AgentKey key() const { return AgentKey{os_session_generation, role.as_str()}; }
  // A reservation whose deadline is not later than `now` counts as expired.
  bool expired_at(Clock::time_point now) const { return deadline <= now; }
};

// When the process `pid` started (in clock ticks since boot), or 0 when that
// cannot be read (the process is gone): what a commit records beside a
// launched PID, for agents and workers alike.
std::uint64_t launched_process_start(std::int32_t pid);

// Whether a peer that started at `peer` is the process committed with the
// start time `recorded`. A PID committed while its process was gone (0)
// matches no peer; a reservation with no recorded start has no commit to
// compare with.
bool same_launched_process(const std::optional<std::uint64_t>& recorded,
                           const std::optional<std::uint64_t>& peer);

using OutboundSender = pelm_base::async::Sender<AgentOutboundFrame>;
using OutboundReceiver = pelm_base::async::Receiver<AgentOutboundFrame>;

// An authenticated agent.
struct AgentHandle {
  std::string agent_instance_id;
  std::int32_t pid = 0;
  std::vector<std::string> capabilities;
  // Why the agent's session cannot be served, as its hello said; empty when
  // it can.
  std::string refusal;
  // The sending end of the agent's outbound queue (capacity 16). Dropping
  // the last copy closes the queue, which ends the agent's writer.
  OutboundSender outbound;
  // The reservation the agent authenticated against.
  AgentReservation reservation;

  // The agent's connection has gone (its writer dropped the queue).
  bool outbound_closed() const { return outbound.is_closed(); }
};

// What reserve() found or made.
struct Reserved {
  enum class Kind { live, pending, reserved };
  Kind kind = Kind::reserved;
  std::optional<AgentHandle> handle;            // live
  std::optional<AgentReservation> reservation;  // pending or reserved
  // pending or reserved: the live entry with a closed queue that was taken
  // out of the key, if there was one.
  std::optional<AgentHandle> stale;
};

class AgentRegistry {
 public:
  struct Tables {
    std::unordered_map<AgentKey, AgentReservation> pending;
    std::unordered_map<AgentKey, AgentHandle> live;
  };

  static std::shared_ptr<AgentRegistry> create();

  // The lock over both tables. Hold the guard only for table work, never
  // across I/O, a queueing wait or a launch; call notify_changed() after
  // releasing it when the tables changed.
  Task<pelm_base::async::Mutex<Tables>::Guard> lock() { return tables_.lock(); }
  // How many tasks wait for the lock now (it is granted in this order).
  std::size_t lock_waiters() const { return tables_.waiters(); }
  // Wakes every task that waits for a change.
  void notify_changed() { changed_.notify_waiters(); }
  // A place in the change notification: take it before looking, then wait
  // on it, so that no change between the look and the wait is missed.
  pelm_base::async::Notify::Ticket change_ticket() const { return changed_.ticket(); }

  // The first pending reservation (in table order) carrying this agent
  // instance id whose deadline is later than now; a copy.
  Task<std::optional<AgentReservation>> pending_for_instance(std::string agent_instance_id);

  // Records the launched PID of the pending reservation with this agent
  // instance id (its deadline not compared). "unknown or expired agent
  // instance" when none has it; "agent identity conflicts with the pending
  // reservation" when it already has a PID, which then stays as it was.
  Task<std::expected<void, RegistryError>> commit_launched_pid(std::string agent_instance_id,
                                                               std::int32_t pid);

  // Copies of what the live table holds.
  Task<std::optional<AgentHandle>> handle(AgentKey key);
  Task<std::optional<AgentHandle>> handle_for_instance(AgentKey key, std::string agent_instance_id);
  Task<std::vector<AgentHandle>> handles();
  // The handle of the key as soon as one is live, or none after `limit`.
  Task<std::optional<AgentHandle>> wait_for_handle(AgentKey key, Clock::duration limit);

  // The live agent of the key (its queue still open), or the reservation
  // already under way, or a new reservation with a fresh agent instance id
  // and a deadline of now + `limit`. A live agent whose queue has closed is
  // removed first and handed back as `stale`.
  Task<Reserved> reserve(AgentKey key, AgentLaunchDetails details, Clock::duration limit);

  // Removes the key from both tables; what each held.
  Task<std::pair<std::optional<AgentReservation>, std::optional<AgentHandle>>> remove_key(
      AgentKey key);
  // Removes the reservation carrying this agent instance id.
  Task<std::optional<AgentReservation>> cancel_reservation(std::string agent_instance_id);

  // Stores a reservation as it is (replacing one under the same key). For
  // the runtime's own links and for tests; reserve() is the normal way.
  Task<void> insert_reservation(AgentReservation reservation);

 private:
  AgentRegistry() = default;
  pelm_base::async::Mutex<Tables> tables_;
  pelm_base::async::Notify changed_;
};

}  // namespace pelm_service::state
