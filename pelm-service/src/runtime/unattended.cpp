// Unattended access and install requests from the launcher window. Each
// request runs as a task of its own (spawned by the IPC event handling) and
// answers the window that asked; the administrator check and the password
// hashing run on the blocking pool.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <utility>

#include "pelm-base/src/async/time.hpp"
#include "pelm-base/src/log/log.hpp"
#include "pelm-base/src/secret/secret.hpp"
#include "pelm-service/src/gate/password.hpp"
#include "pelm-service/src/platform/macos.hpp"
#include "pelm-service/src/runtime/runtime.hpp"

namespace pelm_service::runtime {

namespace log = pelm_base::log;
using pelm_base::secret::SecretString;
using protocol::UnattendedStatus;
using namespace std::chrono_literals;

namespace {

constexpr auto kTakeOverWatch = 600s;
// The watch wakes this often to read the runtime's clock.
constexpr auto kWatchStep = 1s;

constexpr std::string_view kAlreadyInstalled = "ZedeVIV is already installed on this computer.";
constexpr std::string_view kAlreadyRunning = "The installation is already running.";
constexpr std::string_view kNotTakenOver =
    "ZedeVIV was installed, but the installed service did not take over this computer's ID. "
    "Close this window and open ZedeVIV again.";

std::string_view status_code(UnattendedStatus status) {
  switch (status) {
    case UnattendedStatus::ok:
      return "ok";
    case UnattendedStatus::not_installed:
      return "not_installed";
    case UnattendedStatus::not_authorized:
      return "not_authorized";
    case UnattendedStatus::invalid_password:
      return "invalid_password";
    case UnattendedStatus::failed:
      break;
  }
  return "failed";
}

// What the hashing job gives: the PHC text, or the hashing rule's refusal
// (invalid) or another failure.
struct HashOutcome {
  SecretString hash;
  bool refused = false;
  bool failed = false;
};

}  // namespace

Task<void> ServiceRuntime::set_unattended(state::AgentHandle window,
                                          protocol::SetUnattended request) {
  UnattendedStatus status = UnattendedStatus::ok;
  if (mode == mode::ServiceMode::User) {
    status = UnattendedStatus::not_installed;
  } else {
    const auto ex = co_await async::current_executor;
    auto approve = async::spawn_blocking(ex, [text = std::move(request.authorization)]() {
      return platform::administrator_approved(std::string(text.expose()));
    });
    auto approved = co_await approve.join();
    if (!approved || !*approved) {
      status = UnattendedStatus::not_authorized;
    } else {
      HashOutcome hashed;
      if (!request.password.empty()) {
        auto job = async::spawn_blocking(ex, [password = std::move(request.password)]() {
          HashOutcome out;
          auto phc = gate::hash_password_job(std::string(password.expose()));
          if (phc) {
            out.hash = SecretString::take(*phc);
          } else if (phc.error() == gate::kPasswordLengthError) {
            out.refused = true;
          } else {
            out.failed = true;
          }
          return out;
        });
        auto joined = co_await job.join();
        if (!joined) {
          hashed.failed = true;
        } else {
          hashed = std::move(*joined);
        }
      }
      if (hashed.refused) {
        status = UnattendedStatus::invalid_password;
      } else if (hashed.failed) {
        status = UnattendedStatus::failed;
      } else {
        auto changed = co_await change_unattended(std::move(hashed.hash));
        status = changed ? UnattendedStatus::ok : UnattendedStatus::failed;
      }
    }
  }
  request.password.clear();
  request.authorization.clear();

  PELM_INFO(kLogTarget, "unattended access change answered", {"status", status_code(status)});
  auto frame = protocol::write_unattended_result(status);
  (void)co_await send_window_command(std::move(window), outbound_frame(std::move(frame)));
  co_await push_window_state();
}

Task<Result<void>> ServiceRuntime::change_unattended(SecretString hash) {
  const bool enabled = !hash.empty();
  auto record = co_await device->lock();
  SecretString kept = record->unattended_hash;
  record->set_unattended_hash(std::move(hash));
  auto committed = co_await device->commit(record);
  if (!committed) {
    PELM_WARN(kLogTarget, "failed to persist the unattended access change",
              {"error", log::display(committed.error().to_string())});
    // Memory keeps what the file holds.
    record->set_unattended_hash(std::move(kept));
    co_return std::unexpected(service_error(committed.error().to_string()));
  }
  PELM_INFO(kLogTarget, "unattended access changed by an administrator of this machine",
            {"enabled", enabled});
  co_return Result<void>{};
}

Task<void> ServiceRuntime::install(state::AgentHandle window) {
  std::string status = "failed";
  std::string message;
  bool started = false;
  if (mode == mode::ServiceMode::Machine) {
    message = kAlreadyInstalled;
  } else if (install_running->exchange(true, std::memory_order_seq_cst)) {
    message = kAlreadyRunning;
  } else {
    started = true;
    auto outcome = co_await hand_over_and_elevate();
    if (outcome) {
      status = std::move(outcome->first);
      message = std::move(outcome->second);
      install_running->store(false, std::memory_order_seq_cst);
    } else {
      status = "ok";
    }
  }
  PELM_INFO(kLogTarget, "install answered", {"status", status});
  co_await send_install_result(window, status, message);
  if (!started || status != "ok") co_return;

  // The installed service normally takes the device over meanwhile, which
  // stops this service and this task with it.
  const Instant deadline = now() + kTakeOverWatch;
  for (;;) {
    const Instant t = now();
    if (t >= deadline) break;
    const Clock::duration left = deadline - t;
    co_await async::sleep(std::min<Clock::duration>(left, kWatchStep));
  }
  install_running->store(false, std::memory_order_seq_cst);
  PELM_WARN(kLogTarget, "the installed service did not take this device over");
  co_await send_install_result(std::move(window), "failed", std::string(kNotTakenOver));
}

}  // namespace pelm_service::runtime
