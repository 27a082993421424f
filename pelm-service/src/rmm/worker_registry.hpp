// Pending RMM worker reservations, keyed by task ID, as the worker
// connection reads them: the supervisor inserts a reservation before it
// starts the worker, records the worker's PID once it is started, and
// removes the reservation when the run is over; the worker connection looks
// it up, waits for its PID, and takes its one-shot outcome sender (leaving
// the reservation in place).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>

#include "pelm-base/src/async/channel.hpp"
#include "pelm-base/src/async/notify.hpp"
#include "pelm-base/src/async/oneshot.hpp"
#include "pelm-base/src/async/semaphore.hpp"
#include "pelm-rmm-proto/src/lib/worker_frame.hpp"

namespace pelm_service::rmm {

using pelm_base::async::Task;
using Clock = std::chrono::steady_clock;

// Capacity of the channel of relayed telemetry frames.
inline constexpr std::size_t kTelemetryChannelCapacity = 64;

struct WorkerReservation {
  std::string task_id;
  // Canonical path of the packaged worker executable.
  std::string expected_executable;
  pelm_rmm_proto::ServiceFrame task_frame;
  std::optional<std::uint32_t> target_uid;
  std::optional<std::uint32_t> target_os_session;
  // Recorded by the supervisor once the process is started, with when that
  // process started (state::launched_process_start).
  std::optional<std::int32_t> launched_pid;
  std::optional<std::uint64_t> launched_start_time;
  // A reservation whose deadline is not later than now counts as missing.
  Clock::time_point deadline{};
  // How long after the task frame a query's result or a stream's
  // attachment may take.
  Clock::duration run_timeout{};
};

// How one worker connection went, sent at most once.
struct WorkerOutcome {
  struct Result {
    pelm_rmm_proto::TaskResult result;
  };
  // Completes (closed, no value) when the worker's connection ends.
  struct StreamAttached {
    pelm_base::async::OneshotReceiver<std::monostate> ended;
  };
  // The worker's rmm_sample and rmm_event frames; closed when the
  // connection ends.
  struct Telemetry {
    pelm_base::async::Receiver<pelm_rmm_proto::WorkerFrame> frames;
  };
  struct Failed {
    std::string error;
  };
  std::variant<Result, StreamAttached, Telemetry, Failed> v;
};

using OutcomeSender = pelm_base::async::OneshotSender<WorkerOutcome>;
using OutcomeReceiver = pelm_base::async::OneshotReceiver<WorkerOutcome>;

class WorkerRegistry {
 public:
  struct Entry {
    WorkerReservation reservation;
    // Taken by the worker connection; taking it consumes the reservation.
    std::optional<OutcomeSender> outcome;
  };
  using Table = std::unordered_map<std::string, Entry>;

  static std::shared_ptr<WorkerRegistry> create();

  // Hold the guard only for a lookup, a copy or one update.
  Task<pelm_base::async::Mutex<Table>::Guard> lock() { return table_.lock(); }
  pelm_base::async::Notify::Ticket change_ticket() const { return changed_.ticket(); }
  void notify_changed() { changed_.notify_waiters(); }

  // Stores a reservation (replacing one of the same task ID) and gives the
  // receiving end of its outcome.
  Task<OutcomeReceiver> insert(WorkerReservation reservation);
  // Records the started worker's PID; false when the task ID is unknown.
  Task<bool> record_pid(std::string task_id, std::int32_t pid);
  // Removes the reservation; whether there was one.
  Task<bool> remove(std::string task_id);

  // The supervisor's steps under the names of its runs: insert, then the
  // PID once the worker is started ("unknown or expired worker reservation"
  // when the slot is gone, "worker reservation already has a launched pid"
  // for a second one), then the removal, which gives the reservation back
  // and closes an outcome channel whose sender is still in the slot.
  Task<OutcomeReceiver> reserve(WorkerReservation reservation) {
    return insert(std::move(reservation));
  }
  Task<std::expected<void, std::string>> commit_pid(std::string task_id, std::int32_t pid);
  Task<std::optional<WorkerReservation>> take_reservation(std::string task_id);
  // Whether the slot exists and the worker connection took its sender.
  Task<bool> accepted(std::string task_id);

 private:
  WorkerRegistry() = default;
  pelm_base::async::Mutex<Table> table_;
  pelm_base::async::Notify changed_;
};

}  // namespace pelm_service::rmm
