#include <csignal>

#include "pelm-agent/src/app/app.hpp"
#include "pelm-agent/src/app/run.hpp"
#include "pelm-base/src/async/select.hpp"
#include "pelm-base/src/async/signal.hpp"
#include "pelm-base/src/async/time.hpp"
#include "pelm-base/src/log/log.hpp"

namespace pelm_agent::app {

namespace async = pelm_base::async;
namespace log = pelm_base::log;

namespace {

constexpr std::string_view kTarget = "pelm_agent::app";
constexpr std::chrono::seconds kRetryDelays[] = {std::chrono::seconds(2), std::chrono::seconds(5),
                                                 std::chrono::seconds(10)};

// Raises the agent's stop signal on the first SIGTERM. The listener is set
// up by the caller before anything else runs, so that no early SIGTERM
// takes the default action.
Task<void> watch_sigterm(std::expected<async::Signals, std::error_code> sigterm,
                         session::StopSender stop_tx) {
  if (!sigterm) {
    PELM_INFO(kTarget, "failed to install SIGTERM handler",
              {"error", log::display(sigterm.error().message())});
    // The stop signal's only sender stays alive: its end would read as a
    // stop request to every wait on it.
    for (;;) co_await async::sleep(std::chrono::hours(24));
  }
  const int signo = co_await sigterm->recv();
  (void)signo;
  PELM_INFO(kTarget, "SIGTERM received, stopping session agent");
  stop_tx.raise();
}

}  // namespace

App::App(const AgentArgs& args, session::StopReceiver stop)
    : service_endpoint(args.service_endpoint),
      agent_instance_id(args.agent_instance_id),
      os_session_id(args.os_session_id),
      os_session_generation(args.os_session_generation),
      role(args.role),
      service_bootstrap_timeout_ms(args.service_bootstrap_timeout_ms),
      bootstrap_deadline(Clock::now() +
                         std::chrono::milliseconds(args.service_bootstrap_timeout_ms)),
      stop_rx(std::move(stop)) {}

bool App::bootstrap_deadline_passed() {
  if (authenticated_once || stop_requested()) return false;
  if (deadline_expired) return true;
  if (Clock::now() >= bootstrap_deadline) {
    deadline_expired = true;
    return true;
  }
  return false;
}

Task<int> run_loop(App& app) {
  std::size_t retry = 0;
  async::SelectRng rng;
  for (;;) {
    if (app.stop_requested()) co_return 0;
    if (app.bootstrap_deadline_passed()) {
      PELM_INFO(kTarget, "service bootstrap deadline expired before connection attempt");
      co_return 2;
    }
    const bool authenticated = co_await app.connect_and_listen();
    if (app.stop_requested()) co_return 0;
    if (authenticated) {
      PELM_INFO(kTarget, "authenticated service IPC was lost; exiting for supervised relaunch");
      co_return 0;
    }
    if (app.bootstrap_deadline_passed()) {
      PELM_INFO(kTarget, "service bootstrap deadline expired before authenticated acknowledgement");
      co_return 2;
    }
    const auto delay = kRetryDelays[retry];
    if (retry < 2) ++retry;
    PELM_INFO(kTarget, "next service connect attempt", {"delay_s", delay.count()});
    const auto wake = std::min(Clock::now() + delay, app.bootstrap_deadline);
    const async::Deadline until(wake);
    auto woken = co_await async::select(rng, async::on(until), async::on(app.stop_rx));
    (void)woken;
  }
}

Task<int> run(AgentArgs args) {
  auto [stop_tx, stop_rx] = session::stop_signal();
  const async::Executor ex = co_await async::current_executor;
  auto sigterm = async::Signals::listen(ex, {SIGTERM});
  auto watcher = watch_sigterm(std::move(sigterm), std::move(stop_tx));
  auto watching = async::spawn(ex, std::move(watcher));
  (void)watching;  // detached: it ends with the runtime
  App app(args, std::move(stop_rx));
  const int status = co_await run_loop(app);
  co_return status;
}

}  // namespace pelm_agent::app
