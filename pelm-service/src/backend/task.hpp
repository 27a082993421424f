// The backend task: the one long-running task of the service that keeps it
// enrolled and connected. It makes sure the device record holds an enrolment
// (redeeming a pending hand-over in machine mode, registering at the gateway
// otherwise), runs one backend session at a time, tells the runtime when a
// session is lost, and waits between sessions with a doubling, randomised
// back-off (500 ms to 30 s, plus up to a third and 1 ms).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pelm-service/src/backend/session.hpp"
#include "pelm-service/src/mode/service_mode.hpp"
#include "pelm-service/src/registration/registration.hpp"

namespace pelm_service::backend {

// Redeems a hand-over file left by a portable instance into the locked
// record (adopt and commit, then remove the file); success also when there is
// nothing to redeem. An error fails the credential step.
using HandoverRedeemer = std::function<Task<std::expected<void, std::string>>(
    device::SharedDevice& device, device::SharedDevice::Guard& record,
    const registration::RegistrationClient& gateway)>;

struct BackendInputs {
  std::shared_ptr<const config::ServiceConfig> config;
  std::shared_ptr<device::SharedDevice> device;
  SessionWatch sessions;
  ControlReceiver control;
  EventSender events;
  // Raised by the runtime while this instance installs the machine service
  // (and kept raised after a hand-over); read with acquire ordering.
  std::shared_ptr<const std::atomic<bool>> install_running;
  ShutdownWatch shutdown;
  // The backend-loss signal: after a session that was announced to the
  // runtime ends (other than by a stop or a hand-over), the task publishes a
  // generation above that session's registration. Unlike the offline notice
  // on the bounded queue it cannot be lost when the queue is full.
  std::optional<pelm_base::async::WatchSender<std::uint64_t>> loss;
  mode::ServiceMode mode = mode::ServiceMode::Machine;
  bool rmm_available = false;
  std::optional<rest::UpdateResult> update_result;
  // Machine mode only; install::handover::adopt_handed_over_device unless
  // replaced.
  HandoverRedeemer redeem_handover;

  // The machine facts (blocking; run on the blocking pool); platform's by
  // default.
  std::function<platform::facts::MachineFacts()> collect_facts;
  // A uniform random integer from 0 to `max` inclusive; a CSPRNG-seeded
  // generator by default.
  std::function<std::uint64_t(std::uint64_t max)> jitter;
};

// Runs until the shutdown signal is true (or gone), a session ends with Stop,
// or after a hand-over. Fails only at start, when the REST client, the
// gateway URL or the gateway client cannot be built.
Task<std::expected<void, std::string>> run_backend(BackendInputs inputs);

// The capability list: "remote_control.vdc.v1", "service.sessions.v1",
// "service.agent_roles.v1", and "rmm.v1" when an RMM worker is available.
std::vector<std::string> capabilities(bool rmm_available);

// The back-off after `current`: twice it, at most 30 s.
std::chrono::milliseconds next_backoff(std::chrono::milliseconds current);
// The largest jitter for a back-off of `ms` milliseconds: ms / 3 + 1.
std::uint64_t max_jitter_ms(std::uint64_t ms);

// Stores the record as it stands (the credential step's commit).
using RecordPersister = std::function<Task<std::expected<void, std::string>>()>;

// Registers an unenrolled record at the gateway: with its registration token
// when it holds one, else as a device. An answer to the token without a
// credential (the backend knows the device from an enrolment whose answer was
// lost) keeps the token and the tenant it names and sends the token once
// more under a new software identity. A refusal other than a transport
// failure wipes the token and falls back to a registration without tenant,
// unless the record holds the token's tenant from such an answer: then the
// token and tenant stay and the registration fails.
// "machine_already_registered" gets one more try with a new software
// identity. Before each further request the changed record is stored with
// `persist` (when given); the grant is accepted into the record, which the
// caller stores.
Task<registration::RegistrationResult<void>> register_(
    device::DeviceRecord& record, const registration::RegistrationClient& gateway,
    mode::ServiceMode mode, const RecordPersister& persist = {});

}  // namespace pelm_service::backend
