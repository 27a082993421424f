#include "pelm-service/src/backend/task.hpp"

#include <atomic>
#include <random>

#include "pelm-base/src/async/task.hpp"
#include "pelm-base/src/async/time.hpp"
#include "pelm-base/src/log/log.hpp"
#include "pelm-base/src/secret/random.hpp"
#include "pelm-service/src/install/handover.hpp"

namespace pelm_service::backend {

namespace {

namespace async = pelm_base::async;
using pelm_base::log::display;
using namespace std::chrono_literals;

constexpr std::string_view kTarget = "pelm_service::backend";
constexpr std::string_view kRegistrationTarget = "pelm_service::registration";
constexpr std::chrono::milliseconds kFirstBackoff{500};
constexpr std::chrono::milliseconds kMaxBackoff{30000};

std::string_view mode_name(mode::ServiceMode mode) {
  return mode == mode::ServiceMode::Machine ? "installed" : "portable";
}

// What the credential step hands the session: copies that the task wipes.
struct Credential {
  std::string machine_enrollment_id;
  SecretString machine_credential;
};

Task<std::expected<Credential, SessionError>> device_credential(
    BackendInputs& in, const registration::RegistrationClient& gateway) {
  auto guard = co_await in.device->lock();
  if (in.mode == mode::ServiceMode::Machine && in.redeem_handover) {
    auto redeemed = co_await in.redeem_handover(*in.device, guard, gateway);
    if (!redeemed) co_return std::unexpected(SessionError::text(redeemed.error()));
  }
  if (!guard->enrolled()) {
    RecordPersister persist = [&]() -> Task<std::expected<void, std::string>> {
      auto stored = co_await in.device->commit(guard);
      if (!stored) co_return std::unexpected(stored.error().to_string());
      co_return std::expected<void, std::string>{};
    };
    auto registered = co_await register_(*guard, gateway, in.mode, persist);
    if (!registered) co_return std::unexpected(SessionError::text(registered.error().to_string()));
    auto stored = co_await in.device->commit(guard);
    if (!stored) co_return std::unexpected(SessionError::text(stored.error().to_string()));
    PELM_INFO(kTarget, "device registered", {"enrollment_id", guard->machine_enrollment_id},
              {"computer_id", guard->computer_id}, {"tenant_id", guard->tenant_id},
              {"mode", mode_name(in.mode)});
  } else if (in.device->not_persisted()) {
    // An enrolment accepted by an earlier pass that could not be stored: the
    // backend has issued it, so it must reach the file before it is used.
    auto stored = co_await in.device->commit_if_not_persisted(guard);
    if (!stored) co_return std::unexpected(SessionError::text(stored.error().to_string()));
  }
  co_return Credential{guard->machine_enrollment_id, guard->machine_credential};
}

Task<void> forget_refused_registration(device::SharedDevice& device, std::string_view code,
                                       const Credential& used) {
  auto guard = co_await device.lock();
  if (guard->machine_enrollment_id != used.machine_enrollment_id ||
      !guard->machine_credential.equals(used.machine_credential.expose())) {
    co_return;
  }
  guard->forget_registration(code == "enrollment_credential_invalid");
  auto stored = co_await device.commit(guard);
  if (stored) {
    PELM_ERROR(kTarget,
               "backend refused the device credential; registering again as a device of no tenant",
               {"code", code});
  } else {
    PELM_ERROR(kTarget,
               "backend refused the device credential and the device file could not be rewritten",
               {"code", code}, {"error", display(stored.error().to_string())});
  }
}

// Waits `delay`, or less when the shutdown signal changes: true when the
// task must stop (the signal is true or gone).
Task<bool> wait_or_stop(ShutdownWatch& shutdown, std::chrono::milliseconds delay) {
  const auto deadline = async::Deadline::after(delay);
  auto got = co_await async::select(async::on(shutdown), deadline.source());
  if (got.index() == 1) co_return false;
  if (!std::get<0>(got)) co_return true;
  co_return *shutdown.borrow();
}

}  // namespace

std::vector<std::string> capabilities(bool rmm_available) {
  std::vector<std::string> caps = {"remote_control.vdc.v1", "service.sessions.v1",
                                   "service.agent_roles.v1"};
  if (rmm_available) caps.emplace_back("rmm.v1");
  return caps;
}

std::chrono::milliseconds next_backoff(std::chrono::milliseconds current) {
  if (current >= kMaxBackoff / 2) return kMaxBackoff;
  return current * 2;
}

std::uint64_t max_jitter_ms(std::uint64_t ms) { return ms / 3 + 1; }

Task<registration::RegistrationResult<void>> register_(
    device::DeviceRecord& record, const registration::RegistrationClient& gateway,
    mode::ServiceMode mode, const RecordPersister& persist) {
  using registration::RegistrationError;
  // What the next request goes out with reaches the file first: a crash
  // after the gateway answered then finds the identity the backend knows.
  auto keep = [&]() -> Task<registration::RegistrationResult<void>> {
    if (!persist) co_return registration::RegistrationResult<void>{};
    auto stored = co_await persist();
    if (!stored) {
      co_return std::unexpected(
          RegistrationError::protocol("the device file could not be written: " + stored.error()));
    }
    co_return registration::RegistrationResult<void>{};
  };
  if (!record.registration_token.empty()) {
    auto granted = co_await registration::register_with_token(gateway, record.registration_token,
                                                              record.hwid, record.swid);
    if (granted && granted->enrollment_credential.empty()) {
      // The backend knows this device from a token enrolment whose answer
      // never reached the file, and gives a credential only once. The token
      // still holds: it goes out once more under a new software identity, so
      // that the device ends in the token's tenant. The tenant the answer
      // names is kept with the token meanwhile.
      std::string tenant = granted->tenant_id.value_or(std::string());
      PELM_WARN(kRegistrationTarget,
                "the backend knows this device but sent no credential; registering again with "
                "the registration token under a new software identity",
                {"enrollment_id", granted->machine_enrollment_id}, {"tenant_id", tenant});
      granted->enrollment_credential.clear();
      record.swid = device::random_uuid_v4();
      record.set_tenant(std::move(tenant));
      auto kept = co_await keep();
      if (!kept) co_return std::unexpected(std::move(kept.error()));
      granted = co_await registration::register_with_token(gateway, record.registration_token,
                                                           record.hwid, record.swid);
      if (granted && granted->enrollment_credential.empty()) {
        granted->enrollment_credential.clear();
        co_return std::unexpected(
            RegistrationError::protocol("backend returned no credential for a new device"));
      }
    }
    if (granted) {
      record.accept(std::move(*granted));
      co_return registration::RegistrationResult<void>{};
    }
    if (granted.error().kind() == RegistrationError::Kind::Transport) {
      co_return std::unexpected(std::move(granted.error()));
    }
    if (!record.tenant_id.empty()) {
      // A tenant held beside the token comes from the backend's own answer
      // to it: the token did enrol this device, so a refusal now (a token
      // that enrols once) must not move the device out of that tenant.
      // Said once: every later pass that is refused the same way is logged
      // as a failed pass.
      static std::atomic<bool> said{false};
      if (granted.error().kind() == RegistrationError::Kind::Rejected && !said.exchange(true)) {
        PELM_ERROR(kRegistrationTarget,
                   "the registration token that enrolled this device in its tenant is refused "
                   "now; the device keeps that tenant and stays unregistered until it is given a "
                   "new registration token (zedeviv init with the new token, then restart the "
                   "service)",
                   {"code", granted.error().code()}, {"tenant_id", record.tenant_id});
      }
      co_return std::unexpected(std::move(granted.error()));
    }
    PELM_WARN(kRegistrationTarget,
              "registration token refused; registering as a device of no tenant",
              {"code", granted.error().code()});
    record.registration_token_locked = false;
    record.registration_token.clear();
    auto kept = co_await keep();
    if (!kept) co_return std::unexpected(std::move(kept.error()));
  }
  auto granted = co_await registration::register_device(gateway, record.hwid, record.swid,
                                                        std::string(mode_name(mode)));
  if (!granted && granted.error().kind() == RegistrationError::Kind::Rejected &&
      granted.error().status() == "machine_already_registered") {
    record.forget_registration(true);
    auto kept = co_await keep();
    if (!kept) co_return std::unexpected(std::move(kept.error()));
    granted = co_await registration::register_device(gateway, record.hwid, record.swid,
                                                     std::string(mode_name(mode)));
  }
  if (!granted) co_return std::unexpected(std::move(granted.error()));
  record.accept(std::move(*granted));
  co_return registration::RegistrationResult<void>{};
}

Task<std::expected<void, std::string>> run_backend(BackendInputs in) {
  // Start.
  auto rest = rest::RestClient::create(*in.config);
  if (!rest) co_return std::unexpected(rest.error());
  auto gateway_url = in.config->gateway_url();
  if (!gateway_url) co_return std::unexpected(gateway_url.error());
  auto gateway = registration::RegistrationClient::create(
      *gateway_url, in.config->allow_insecure_ws,
      std::chrono::milliseconds(in.config->backend_connect_timeout_ms));
  if (!gateway) co_return std::unexpected(gateway.error().to_string());

  // The backend every pass tries, named in the line of a failed pass (the
  // control URL carries no credentials).
  const std::string host = gateway_url->substr(gateway_url->find("://") + 3);
  std::chrono::milliseconds backoff = kFirstBackoff;
  const std::vector<std::string> caps = capabilities(in.rmm_available);
  if (!in.collect_facts) in.collect_facts = [] { return platform::facts::collect(); };
  if (!in.redeem_handover) {
    in.redeem_handover = [](device::SharedDevice& device, device::SharedDevice::Guard& record,
                            const registration::RegistrationClient& gateway)
        -> Task<std::expected<void, std::string>> {
      auto adopted = co_await install::handover::adopt_handed_over_device(device, record, gateway);
      if (!adopted) co_return std::unexpected(adopted.error().to_string());
      co_return std::expected<void, std::string>{};
    };
  }
  if (!in.jitter) {
    std::uint64_t seed = 0;
    pelm_base::secret::fill_random(std::as_writable_bytes(std::span(&seed, 1)));
    auto engine = std::make_shared<std::mt19937_64>(seed);
    in.jitter = [engine](std::uint64_t max) {
      return std::uniform_int_distribution<std::uint64_t>(0, max)(*engine);
    };
  }
  auto collected = co_await async::run_blocking(in.collect_facts);
  platform::facts::MachineFacts facts =
      collected ? std::move(*collected) : platform::facts::MachineFacts{};
  PELM_INFO(kTarget, "machine facts", {"platform", facts.platform},
            {"os_version", facts.os_version}, {"os_build", facts.os_build}, {"arch", facts.arch},
            {"model", facts.hardware_model}, {"model_identifier", facts.model_identifier},
            {"virtualization", facts.virtualization}, {"cpu", facts.cpu_model},
            {"cpu_cores", facts.cpu_cores}, {"cpu_threads", facts.cpu_threads},
            {"memory_total_bytes", facts.memory_total_bytes});

  async::SelectRng rng;
  std::uint64_t generation = 0;
  SessionContext ctx{.config = in.config.get(),
                     .device = in.device.get(),
                     .rest = &*rest,
                     .capabilities = &caps,
                     .facts = &facts,
                     .update_result = &in.update_result,
                     .sessions = &in.sessions,
                     .control = &in.control,
                     .events = &in.events,
                     .shutdown = &in.shutdown,
                     .rng = &rng,
                     .generation = &generation};

  for (;;) {
    if (*in.shutdown.borrow()) co_return std::expected<void, std::string>{};

    bool handed_over = false;
    ctx.announced = false;
    auto credential = co_await device_credential(in, *gateway);
    if (credential) {
      auto ended = co_await connect_once(ctx, credential->machine_enrollment_id,
                                         credential->machine_credential);
      if (ended) {
        if (*ended == SessionEnd::Stop) co_return std::expected<void, std::string>{};
        if (*ended == SessionEnd::HandedOver) handed_over = true;
        if (*ended == SessionEnd::Reconnect) backoff = kFirstBackoff;
      } else {
        const rest::RestError* rest_error = ended.error().rest_error();
        const std::string_view code = rest_error ? rest_error->code() : std::string_view();
        const bool refused =
            rest_error != nullptr && !rest_error->is_transport() &&
            (code == "enrollment_revoked" || code == "enrollment_credential_invalid");
        if (refused && code == "enrollment_credential_invalid" && in.install_running &&
            in.install_running->load(std::memory_order_acquire)) {
          handed_over = true;
        } else {
          if (refused) co_await forget_refused_registration(*in.device, code, *credential);
          PELM_WARN(kTarget, "backend control connection failed",
                    {"error", display(ended.error().to_string())}, {"host", display(host)});
        }
      }
      // The copy of the credential is wiped with its buffer here.
      credential->machine_credential.clear();
    } else {
      PELM_WARN(kTarget, "backend control connection failed",
                {"error", display(credential.error().to_string())}, {"host", display(host)});
    }

    if (handed_over) {
      PELM_INFO(kTarget, "the installed service took this device over");
      auto sent = co_await in.events.send(BackendEvent{BackendEvent::HandedOver{}});
      (void)sent;
      for (;;) {
        if (*in.shutdown.borrow()) break;
        auto changed = co_await in.shutdown.changed();
        if (!changed) break;
      }
      co_return std::expected<void, std::string>{};
    }

    // Session lost: tell the runtime. The loss signal is a last value beside
    // the queue, so it reaches the runtime even when the queue is full and
    // the offline notice is dropped.
    if (ctx.announced && in.loss) (void)in.loss->send(++generation);
    (void)queue_inbound_event(in.events, BackendEvent{BackendEvent::Offline{}});

    const auto ms = static_cast<std::uint64_t>(backoff.count());
    const std::uint64_t jitter = in.jitter(max_jitter_ms(ms));
    const auto delay = backoff + std::chrono::milliseconds(jitter);
    backoff = next_backoff(backoff);
    if (co_await wait_or_stop(in.shutdown, delay)) co_return std::expected<void, std::string>{};
  }
}

}  // namespace pelm_service::backend
