// Session agent launch, removal and emergency clean-up.
#include "pelm-service/src/platform/macos_launchd_agent.hpp"

#include <unistd.h>

#include <boost/asio/execution/context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/query.hpp>
#include <cerrno>
#include <csignal>
#include <system_error>

#include "pelm-base/src/async/runtime.hpp"
#include "pelm-base/src/async/thread_keeper.hpp"
#include "pelm-base/src/async/time.hpp"
#include "pelm-base/src/log/log.hpp"
#include "pelm-base/src/text/utf8.hpp"
#include "pelm-service/src/platform/macos_launchd_stale.hpp"

namespace pelm_service::platform::macos_launchd {

namespace {

namespace async = pelm_base::async;
namespace log = pelm_base::log;
namespace process = pelm_base::process;
using linux_host::peer::Pidfd;
using namespace std::chrono_literals;

OsError join_error(const async::JoinError& e) {
  return make_error(ErrorKind::other, e.to_string());
}

// Whether the calling thread is running the runtime that `ex` belongs to.
// Every executor of this program comes from an async::Runtime, whose
// context is an io_context.
bool runs_on_this_thread(const Executor& ex) {
  try {
    auto& ctx = boost::asio::query(ex, boost::asio::execution::context);
    return static_cast<boost::asio::io_context&>(ctx).get_executor().running_in_this_thread();
  } catch (...) {
    return false;
  }
}

Task<void> clean_up_cancelled_launch(LaunchdAgentManager manager, std::string agent_instance_id) {
  auto r = co_await remove_pending_job(manager, agent_instance_id);
  if (!r) {
    PELM_WARN(kLogTarget, "failed to clean up cancelled macOS Agent launch",
              {"agent_instance_id", agent_instance_id}, {"error", log::display(r.error())});
  }
}

Task<LaunchResult> run_launch(LaunchdAgentManager manager, state::AgentReservation reservation,
                              std::shared_ptr<state::AgentRegistry> registry) {
  co_return co_await manager.launch_agent(std::move(reservation), std::move(registry));
}

// Polls launchd for the job's PID until a process proven to be the agent
// shows up, or the deadline passes.
Task<std::expected<std::uint32_t, OsError>> discover_aqua_pid(std::string label, std::uint32_t uid,
                                                              std::filesystem::path executable,
                                                              std::string agent_instance_id,
                                                              Clock::time_point deadline) {
  const std::string target = "gui/" + std::to_string(uid) + "/" + label;
  for (;;) {
    const auto now = Clock::now();
    const Clock::duration left = deadline > now ? deadline - now : Clock::duration::zero();
    if (left == Clock::duration::zero()) {
      co_return std::unexpected(
          make_error(ErrorKind::timed_out, "launchd did not start the configured macOS Agent"));
    }
    std::vector<std::string> args{"print", target};
    const Clock::duration limit = std::min<Clock::duration>(left, 500ms);
    auto run = co_await launchctl_with_timeout(std::move(args), limit);
    if (run && run->status.success()) {
      if (const auto pid = parse_launchctl_pid(run->out)) {
        auto proven = prove_process(*pid, uid, executable, kAgentInstanceOption, agent_instance_id);
        if (!proven) co_return std::unexpected(proven.error());
        if (*proven) co_return *pid;
      }
    }
    const Clock::duration pause = std::min<Clock::duration>(left, kPollInterval);
    co_await async::sleep(pause);
  }
}

}  // namespace

// ---- LaunchdAgentJob --------------------------------------------------------

LaunchdAgentJob::LaunchdAgentJob(std::string label_, std::string agent_instance_id_,
                                 std::filesystem::path plist_path_,
                                 std::filesystem::path executable_, std::uint32_t uid_,
                                 bool login_window_)
    : label(std::move(label_)),
      agent_instance_id(std::move(agent_instance_id_)),
      plist_path(std::move(plist_path_)),
      executable(std::move(executable_)),
      uid(uid_),
      login_window(login_window_) {}

LaunchdAgentJob::LaunchdAgentJob(LaunchdAgentJob&& other) noexcept
    : label(std::move(other.label)),
      agent_instance_id(std::move(other.agent_instance_id)),
      plist_path(std::move(other.plist_path)),
      executable(std::move(other.executable)),
      pid(other.pid),
      uid(other.uid),
      login_window(other.login_window),
      needs_removal(std::exchange(other.needs_removal, false)) {}

LaunchdAgentJob::~LaunchdAgentJob() {
  if (!needs_removal) return;
  try {
    start_background_launchctl("pelm-launchd-emergency-bootout", removal_arguments(), std::nullopt);
  } catch (const std::exception& e) {
    PELM_WARN(kLogTarget, "could not start emergency launchd job removal thread",
              {"agent_instance_id", agent_instance_id}, {"error", log::display(e.what())});
  }
  if (pid) {
    auto proven = prove();
    if (proven && *proven) (void)signal_proven(**proven, SIGKILL);
  }
}

std::vector<std::string> LaunchdAgentJob::removal_arguments() const {
  if (login_window) return {"unload", "-S", "LoginWindow", plist_path.string()};
  return {"bootout", "gui/" + std::to_string(uid) + "/" + label};
}

std::string LaunchdAgentJob::removal_target() const {
  if (login_window) return pelm_base::text::to_utf8_lossy(plist_path.native());
  return "gui/" + std::to_string(uid) + "/" + label;
}

std::expected<std::optional<Pidfd>, OsError> LaunchdAgentJob::prove() const {
  if (!pid) return std::optional<Pidfd>();
  return prove_process(*pid, uid, executable, kAgentInstanceOption, agent_instance_id);
}

std::expected<bool, OsError> LaunchdAgentJob::matches_live_process() const {
  auto proven = prove();
  if (!proven) return std::unexpected(proven.error());
  return proven->has_value();
}

std::expected<void, OsError> LaunchdAgentJob::signal_if_matching(int signo) const {
  auto proven = prove();
  if (!proven) return std::unexpected(proven.error());
  if (!*proven) return {};
  return signal_proven(**proven, signo);
}

Task<std::expected<void, OsError>> LaunchdAgentJob::terminate() {
  if (!needs_removal) co_return std::expected<void, OsError>{};
  const std::string target = removal_target();
  const std::string_view step = login_window ? "unload -S LoginWindow" : "bootout";
  std::optional<OsError> removal_error;

  std::vector<std::string> args = removal_arguments();
  auto run = co_await launchctl_with_timeout(std::move(args), kLaunchctlLimit);
  if (!run) {
    if (run.error().code() == ETIMEDOUT) {
      PELM_WARN(kLogTarget, "launchctl job removal timed out", {"target", target});
    } else {
      PELM_WARN(kLogTarget, "launchctl job removal could not start", {"target", target},
                {"error", log::display(run.error())});
    }
    removal_error = run.error();
  } else if (!run->status.success()) {
    if (launchctl_job_absent(*run)) {
      PELM_WARN(kLogTarget, "launchd job was already absent; removing recovery marker",
                {"target", target});
    } else {
      OsError e = launchctl_error(step, *run);
      PELM_WARN(kLogTarget, "launchd job removal failed; using verified PID cleanup",
                {"target", target}, {"error", log::display(e)});
      removal_error = std::move(e);
    }
  }

  // Whatever launchd said, the exact agent process must be gone.
  const int signals[2] = {SIGTERM, SIGKILL};
  for (const int signo : signals) {
    if (auto sent = signal_if_matching(signo); !sent) co_return std::unexpected(sent.error());
    const auto deadline = Clock::now() + kSignalGrace;
    for (;;) {
      auto alive = matches_live_process();
      if (!alive) co_return std::unexpected(alive.error());
      if (!*alive || Clock::now() >= deadline) break;
      co_await async::sleep(kPollInterval);
    }
  }
  auto survived = matches_live_process();
  if (!survived) co_return std::unexpected(survived.error());
  if (*survived) {
    co_return std::unexpected(
        make_error(ErrorKind::timed_out, "exact macOS Agent process survived SIGKILL"));
  }

  if (removal_error) co_return std::unexpected(*removal_error);

  auto remove = [file = plist_path]() -> std::expected<void, OsError> {
    if (::unlink(file.c_str()) != 0 && errno != ENOENT) return std::unexpected(OsError::last());
    return {};
  };
  auto removed = co_await async::run_blocking(remove);
  if (!removed) co_return std::unexpected(join_error(removed.error()));
  if (!*removed) co_return std::unexpected(removed->error());
  needs_removal = false;
  co_return std::expected<void, OsError>{};
}

// ---- LaunchdAgentManager ------------------------------------------------------

LaunchdAgentManager::LaunchdAgentManager(std::filesystem::path runtime_dir_, LaunchPolicy policy_,
                                         std::filesystem::path executable_, std::string endpoint_)
    : runtime_dir(std::move(runtime_dir_)),
      policy(policy_),
      executable(std::move(executable_)),
      endpoint(std::move(endpoint_)),
      jobs(std::make_shared<async::Mutex<JobMap>>()),
      stale_cleanup(std::make_shared<async::OnceCell<std::monostate>>()) {}

async::JoinHandle<LaunchResult> LaunchdAgentManager::spawn_launch(
    const Executor& ex, state::AgentReservation reservation,
    std::shared_ptr<state::AgentRegistry> registry) const {
  return async::spawn(ex, run_launch(*this, std::move(reservation), std::move(registry)));
}

Task<std::expected<void, OsError>> LaunchdAgentManager::ensure_stale_cleanup() const {
  auto run = [this]() -> Task<std::expected<std::monostate, OsError>> {
    auto r = co_await cleanup_stale_launch_agents(*this);
    if (!r) co_return std::unexpected(r.error());
    co_return std::monostate{};
  };
  auto done = co_await stale_cleanup->get_or_try_init(run);
  if (!done) co_return std::unexpected(done.error());
  co_return std::expected<void, OsError>{};
}

Task<std::optional<LaunchdAgentJob>> LaunchdAgentManager::take_job_with_pid(
    std::uint32_t pid) const {
  auto g = co_await jobs->lock();
  for (auto it = g->begin(); it != g->end(); ++it) {
    if (it->second.pid == pid) {
      std::optional<LaunchdAgentJob> job(std::move(it->second));
      g->erase(it);
      co_return job;
    }
  }
  co_return std::nullopt;
}

Task<LaunchResult> LaunchdAgentManager::launch_agent(
    state::AgentReservation reservation, std::shared_ptr<state::AgentRegistry> registry) const {
  const state::AgentReservation& r = reservation;
  if (auto ok = validate_launch_role(r); !ok) co_return std::unexpected(ok.error());
  if (auto ok = policy.check_launcher_identity(kAgentLaunchKind); !ok) {
    co_return std::unexpected(ok.error());
  }

  auto cleaned = co_await ensure_stale_cleanup();
  if (!cleaned) {
    co_return std::unexpected(launch_step_error("stale launchd job cleanup", cleaned.error()));
  }

  auto uid = launch_uid(r);
  if (!uid) co_return std::unexpected(uid.error());
  if (auto ok = policy.check_launch_target(*uid, r.login_window); !ok) {
    co_return std::unexpected(ok.error());
  }

  const std::uint32_t account_uid = *uid;
  auto lookup = [account_uid] { return account_for_uid(account_uid); };
  auto account = co_await async::run_blocking(lookup);
  if (!account) co_return std::unexpected(join_error(account.error()));
  if (!*account) co_return std::unexpected(launch_step_error("account lookup", account->error()));

  auto label = launch_agent_label(*uid, r.agent_instance_id);
  if (!label) co_return std::unexpected(label.error());
  const std::filesystem::path plist_path = job_file_path(runtime_dir, *label);

  if (Clock::now() >= r.deadline) {
    co_return std::unexpected(make_error(
        ErrorKind::timed_out, "macOS Agent reservation expired before launchd job creation"));
  }

  auto text = launch_agent_plist(*label, executable, endpoint, r, **account);
  if (!text) co_return std::unexpected(text.error());
  auto write = [plist_path, body = std::move(*text)] {
    return write_private_file(plist_path, body);
  };
  auto written = co_await async::run_blocking(write);
  if (!written) co_return std::unexpected(join_error(written.error()));
  if (!*written) {
    co_return std::unexpected(launch_step_error("launchd job file write", written->error()));
  }

  // From here on a job file exists: the job removes it however the launch
  // ends.
  std::optional<LaunchdAgentJob> job;
  job.emplace(*label, r.agent_instance_id, plist_path, executable, *uid, r.login_window);

  std::vector<std::string> load_args;
  std::string_view load_step;
  if (r.login_window) {
    load_args = {"load", "-F", "-S", "LoginWindow", plist_path.string()};
    load_step = "load -S LoginWindow";
  } else {
    load_args = {"bootstrap", "gui/" + std::to_string(*uid), plist_path.string()};
    load_step = "bootstrap";
  }
  auto loaded = co_await launchctl_before_deadline(r.deadline, std::move(load_args));
  if (!loaded) {
    (void)co_await job->terminate();
    co_return std::unexpected(loaded.error());
  }
  if (!loaded->status.success()) {
    OsError e = launchctl_error(load_step, *loaded);
    (void)co_await job->terminate();
    co_return std::unexpected(std::move(e));
  }

  const Executor ex = co_await async::current_executor;
  std::optional<PendingLaunchCleanup> guard;
  {
    auto g = co_await jobs->lock();
    if (!g->contains(r.agent_instance_id)) {
      g->emplace(r.agent_instance_id, std::move(*job));
      job.reset();
      guard.emplace(*this, r.agent_instance_id, ex);
    }
  }
  if (!guard) {
    (void)co_await job->terminate();
    co_return std::unexpected(
        make_error(ErrorKind::other, "duplicate pending macOS Agent instance"));
  }

  std::optional<std::expected<std::uint32_t, OsError>> found;
  if (r.login_window) {
    auto wait = [exe = executable, id = r.agent_instance_id, deadline = r.deadline,
                 wait_uid = *uid] {
      return wait_for_loginwindow_agent(wait_uid, exe, id, deadline);
    };
    auto waited = co_await async::run_blocking(wait);
    if (!waited) {
      found.emplace(std::unexpected(join_error(waited.error())));
    } else {
      found.emplace(std::move(*waited));
    }
  } else {
    auto discovered =
        co_await discover_aqua_pid(*label, *uid, executable, r.agent_instance_id, r.deadline);
    found.emplace(std::move(discovered));
  }
  if (!*found) {
    co_await guard->rollback();
    co_return std::unexpected(launch_step_error("launched Agent process wait", found->error()));
  }
  const std::uint32_t pid = **found;

  std::optional<OsError> commit_error;
  {
    auto g = co_await jobs->lock();
    for (const auto& [id, other] : *g) {
      if (id != r.agent_instance_id && other.pid == pid) {
        commit_error = make_error(ErrorKind::other, "duplicate live macOS Agent PID");
        break;
      }
    }
    if (!commit_error) {
      auto it = g->find(r.agent_instance_id);
      if (it == g->end()) {
        commit_error = make_error(ErrorKind::not_found,
                                  "pending macOS Agent job disappeared before PID commit");
      } else if (it->second.pid) {
        // The first committed PID stays: it is the one that was proven.
        commit_error = make_error(ErrorKind::other, "macOS Agent PID was already committed");
      } else {
        it->second.pid = pid;
      }
    }
  }
  if (commit_error) {
    co_await guard->rollback();
    co_return std::unexpected(std::move(*commit_error));
  }

  auto committed =
      co_await registry->commit_launched_pid(r.agent_instance_id, static_cast<std::int32_t>(pid));
  if (!committed) {
    co_await guard->rollback();
    co_return std::unexpected(make_error(ErrorKind::other, committed.error().to_string()));
  }
  guard->disarm();
  co_return pid;
}

// ---- PendingLaunchCleanup -------------------------------------------------------

Task<std::expected<void, OsError>> remove_pending_job(LaunchdAgentManager manager,
                                                      std::string agent_instance_id) {
  std::optional<LaunchdAgentJob> job;
  {
    auto g = co_await manager.jobs->lock();
    auto node = g->extract(agent_instance_id);
    if (!node.empty()) job.emplace(std::move(node.mapped()));
  }
  if (!job) co_return std::expected<void, OsError>{};
  co_return co_await job->terminate();
}

PendingLaunchCleanup::PendingLaunchCleanup(LaunchdAgentManager manager_,
                                           std::string agent_instance_id_,
                                           std::optional<Executor> ex)
    : manager(std::move(manager_)),
      agent_instance_id(std::move(agent_instance_id_)),
      executor_(std::move(ex)) {}

Task<void> PendingLaunchCleanup::rollback() {
  auto id = disarm();
  if (!id) co_return;
  auto r = co_await remove_pending_job(manager, *id);
  if (!r) {
    PELM_WARN(kLogTarget, "failed to roll back pending macOS Agent launch",
              {"agent_instance_id", *id}, {"error", log::display(r.error())});
  }
}

PendingLaunchCleanup::~PendingLaunchCleanup() {
  auto id = disarm();
  if (!id) return;
  LaunchdAgentManager copy = manager;
  if (executor_ && runs_on_this_thread(*executor_)) {
    try {
      (void)async::spawn(*executor_, clean_up_cancelled_launch(std::move(copy), *id));
      return;
    } catch (...) {
      // The runtime refused the task: fall back to a thread of its own.
      copy = manager;
    }
  }
  try {
    async::ThreadKeeper::instance().spawn(
        "pelm-launchd-cleanup", [copy = std::move(copy), id = *id] {
          try {
            async::Runtime rt(async::RuntimeOptions::current_thread("pelm-launchd-cleanup"));
            auto r = rt.block_on(remove_pending_job(copy, id));
            if (!r) {
              PELM_WARN(kLogTarget,
                        "failed to clean up cancelled macOS Agent launch without service "
                        "runtime",
                        {"agent_instance_id", id}, {"error", log::display(r.error())});
            }
          } catch (...) {
            // Without a runtime of its own the thread can do nothing; the job
            // stays in the map and is removed when the map goes.
          }
        });
  } catch (const std::exception& e) {
    PELM_WARN(kLogTarget, "could not start emergency macOS Agent cleanup thread",
              {"agent_instance_id", *id}, {"error", log::display(e.what())});
  }
}

}  // namespace pelm_service::platform::macos_launchd
