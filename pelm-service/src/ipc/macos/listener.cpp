#include "pelm-service/src/ipc/macos/listener.hpp"

#include <unistd.h>

#include <cerrno>

#include "linux-host/facilities/proc_sys/peer_facts.hpp"
#include "pelm-base/src/async/channel.hpp"
#include "pelm-base/src/async/notify.hpp"
#include "pelm-base/src/async/select.hpp"
#include "pelm-base/src/async/time.hpp"
#include "pelm-base/src/log/log.hpp"
#include "pelm-service/src/ipc/connection.hpp"
#include "pelm-service/src/ipc/identity.hpp"
#include "pelm-service/src/ipc/macos/peer.hpp"
#include "pelm-service/src/ipc/worker_connection.hpp"
#include "pelm-service/src/logging/repeat_limit.hpp"

namespace pelm_service::ipc::macos {

namespace async = pelm_base::async;
namespace log = pelm_base::log;
using Clock = std::chrono::steady_clock;
using pelm_rmm_proto::framing::IoError;

namespace {

constexpr std::string_view kTarget = "pelm_service::ipc";

using Accepted = std::expected<LocalStream, IoError>;

// Accepts connections and hands each over, one at a time; ends after the
// first accept failure (handed over too) or when nobody takes them.
Task<void> accept_loop(LocalListener& listener, async::Sender<Accepted> out) {
  for (;;) {
    Accepted a = co_await listener.accept();
    const bool failed = !a;
    if (!co_await out.send(std::move(a))) co_return;
    if (failed) co_return;
  }
}

// The kernel's facts about the peer must be read while the process is
// still the one that connected: its pidfd, taken from the socket, says so.
std::expected<void, IpcError> still_same_process(const linux_host::peer::Pidfd* pidfd) {
  if (pidfd != nullptr && !pidfd->is_alive()) {
    return std::unexpected(identity_error("peer process ended during identification"));
  }
  return {};
}

Task<std::expected<void, IpcError>> identify_and_serve(LocalStream stream,
                                                       Clock::duration bootstrap_timeout,
                                                       std::shared_ptr<state::AgentRegistry> agents,
                                                       std::shared_ptr<rmm::WorkerRegistry> workers,
                                                       AgentIpcEventSender events) {
  auto cred = peer_credentials(stream);
  if (!cred) co_return std::unexpected(cred.error());
  const std::uint32_t uid = cred->first;
  auto pid = peer_pid(stream);
  if (!pid) co_return std::unexpected(pid.error());
  auto pidfd = linux_host::peer::Pidfd::for_socket_peer(stream.native_handle(), *pid);
  if (!pidfd && pidfd.error().code() == ESRCH) {
    co_return std::unexpected(identity_error("peer process ended during identification"));
  }
  // Without pidfds (an older kernel) the facts are read by PID alone.
  const linux_host::peer::Pidfd* proof = pidfd ? &*pidfd : nullptr;
  // When it started: with the pidfd still alive after the facts, this is
  // the start of the process that connected, which a committed launch must
  // have too.
  std::optional<std::uint64_t> started;
  if (auto t = linux_host::peer::process_start_time(*pid); t) started = *t;

  auto args = process_arguments(*pid);
  if (!args) co_return std::unexpected(args.error());

  if (auto task_id = launch_argument(*args, "--task-id")) {
    auto exe = process_image(*pid);
    if (!exe) co_return std::unexpected(exe.error());
    if (auto ok = still_same_process(proof); !ok) co_return std::unexpected(ok.error());
    PeerIdentity identity{std::move(*exe), std::nullopt, uid, *pid, started};
    co_return co_await serve_worker_stream(std::move(stream), std::move(*task_id),
                                           std::move(identity), bootstrap_timeout,
                                           std::move(workers));
  }

  auto instance = launch_argument(*args, "--agent-instance-id");
  if (!instance) {
    co_return std::unexpected(identity_error("agent process has no launch instance argument"));
  }
  auto reservation = co_await agents->pending_for_instance(*instance);
  if (!reservation) {
    co_return std::unexpected(
        identity_error("Unix peer has no matching pending agent reservation"));
  }
  auto exe = process_image(*pid);
  if (!exe) co_return std::unexpected(exe.error());
  if (auto ok = still_same_process(proof); !ok) co_return std::unexpected(ok.error());
  auto identity = peer_identity_for_reservation(*pid, uid, std::move(*exe), *reservation, started);
  if (!identity) co_return std::unexpected(identity.error());
  if (auto ok = validate_os_peer(*identity, *reservation); !ok)
    co_return std::unexpected(ok.error());

  // The hello deadline there is the earlier of now + the bootstrap timeout
  // and the reservation's own deadline.
  co_return co_await serve_authenticated_stream(std::move(stream), std::move(*identity),
                                                std::move(*reservation), std::move(agents),
                                                std::move(events), bootstrap_timeout);
}

// Any local account can connect at will: the refusal lines are limited, so
// that a flood of connections cannot push the rest of the log out.
logging::RepeatLimit& refusal_limit() {
  static logging::RepeatLimit limit(kRefusalLinesPerInterval, kRefusalInterval);
  return limit;
}

// Raised when an interval first holds a refusal back: the listener's loop
// then writes the summary when that interval ends.
async::Notify& refusal_held_back() {
  static async::Notify notice;
  return notice;
}

void log_refusal_summary(std::uint64_t count) {
  if (count == 0) return;
  PELM_WARN(
      kTarget, "rejected local Unix-domain peers not logged", {"count", count},
      {"interval_s",
       static_cast<std::uint64_t>(
           std::chrono::duration_cast<std::chrono::seconds>(refusal_limit().interval()).count())});
}

// Whether to log this refusal, after the summary of an interval before that
// the listener's loop has not written yet.
bool admit_refusal_line() {
  const auto d = refusal_limit().admit(logging::RepeatLimit::Clock::now());
  log_refusal_summary(d.held_back);
  if (d.first_held_back) refusal_held_back().notify_one();
  return d.log;
}

// The peer's uid and pid as the kernel gave them at connect time, for the
// refusal line (none when even that failed).
struct PeerIds {
  std::optional<std::uint32_t> uid;
  std::optional<std::uint32_t> pid;
};

PeerIds peer_ids(const LocalStream& stream) {
  PeerIds ids;
  if (auto cred = peer_credentials(stream)) ids.uid = cred->first;
  if (auto pid = peer_pid(stream)) ids.pid = static_cast<std::uint32_t>(*pid);
  return ids;
}

void log_refusal(const PeerIds& ids, std::string_view message,
                 std::optional<std::string_view> error = std::nullopt) {
  auto text = [](const std::optional<std::uint32_t>& v) {
    return log::display(v ? std::to_string(*v) : std::string("unknown"));
  };
  if (error) {
    PELM_WARN(kTarget, message, {"error", log::display(*error)}, {"peer_uid", text(ids.uid)},
              {"peer_pid", text(ids.pid)});
  } else {
    PELM_WARN(kTarget, message, {"peer_uid", text(ids.uid)}, {"peer_pid", text(ids.pid)});
  }
}

}  // namespace

Task<std::expected<void, IpcError>> accept_connection(LocalStream stream,
                                                      Clock::duration bootstrap_timeout,
                                                      std::shared_ptr<state::AgentRegistry> agents,
                                                      std::shared_ptr<rmm::WorkerRegistry> workers,
                                                      AgentIpcEventSender events,
                                                      async::SemaphorePermit permit) {
  const PeerIds ids = peer_ids(stream);
  auto r = co_await identify_and_serve(std::move(stream), bootstrap_timeout, std::move(agents),
                                       std::move(workers), std::move(events));
  if (!r && admit_refusal_line()) {
    log_refusal(ids, "rejected local Unix-domain peer", r.error().to_string());
  }
  permit.release();
  co_return r;
}

Task<std::expected<void, IpcError>> run(LocalListener listener, std::string path,
                                        Clock::duration bootstrap_timeout,
                                        std::shared_ptr<state::AgentRegistry> agents,
                                        std::shared_ptr<rmm::WorkerRegistry> workers,
                                        AgentIpcEventSender events,
                                        async::WatchReceiver<bool> shutdown) {
  async::Semaphore admission(kAdmissionLimit);
  const async::Executor ex = co_await async::current_executor;
  auto [accepted_tx, accepted_rx] = async::channel<Accepted>(1);
  auto acceptor = async::spawn(ex, accept_loop(listener, std::move(accepted_tx)));
  async::SelectRng rng;
  std::expected<void, IpcError> result;
  // When the summary of the refusals held back is due (the end of their
  // interval), and the notice that arms it.
  std::optional<Clock::time_point> summary_at;
  auto held_back = refusal_held_back().ticket();
  for (;;) {
    const async::Deadline summary(summary_at.value_or(Clock::now()));
    auto next = co_await async::select(rng, async::on(shutdown), async::on(accepted_rx),
                                       async::on(held_back),
                                       async::enabled(summary_at.has_value(), async::on(summary)));
    if (next.index() == 0) {
      const auto& changed = std::get<0>(next);
      if (!changed || *shutdown.borrow()) break;
      continue;
    }
    if (next.index() == 2) {
      held_back = refusal_held_back().ticket();
      const auto end = refusal_limit().summary_due();
      if (end && (!summary_at || *end < *summary_at)) summary_at = end;
      continue;
    }
    if (next.index() == 3) {
      summary_at.reset();
      log_refusal_summary(refusal_limit().take_ended(Clock::now()));
      summary_at = refusal_limit().summary_due();
      continue;
    }
    auto& got = std::get<1>(next);
    if (!got || !*got) {
      // Accepting failed: the listener ends with that error and leaves the
      // socket file in place.
      result = std::unexpected(got ? IpcError::from_io(got->error())
                                   : IpcError(IpcError::Kind::other, "the accept task ended"));
      acceptor.abort();
      (void)co_await acceptor.join();
      listener.close();
      co_return result;
    }
    auto permit = admission.try_acquire();
    if (!permit) {
      if (admit_refusal_line()) {
        log_refusal(peer_ids(got->value()),
                    "rejected local Unix-domain peer: admission limit reached");
      }
      got->value().close();
      continue;
    }
    async::spawn(ex, accept_connection(std::move(**got), bootstrap_timeout, agents, workers, events,
                                       std::move(*permit)));
  }
  acceptor.abort();
  (void)co_await acceptor.join();
  listener.close();
  // Nothing held back goes unreported.
  log_refusal_summary(refusal_limit().take_all());
  // Removing the file is best effort: any failure, of the removal or of the
  // blocking job itself, is ignored.
  auto remove_file = [p = path] { ::unlink(p.c_str()); };
  (void)co_await async::run_blocking(remove_file);
  co_return result;
}

#ifdef PELM_TEST_HOOKS
void set_refusal_limit_for_tests(std::size_t lines, Clock::duration interval) {
  refusal_limit().reconfigure(lines, interval);
}
#endif

}  // namespace pelm_service::ipc::macos
