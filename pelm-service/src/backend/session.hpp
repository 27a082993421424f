// One backend session: the HTTPS registration of the service session, the
// device's identity as the backend knows it, the events WebSocket with its
// one attach message, the announcement to the runtime, and then, until the
// session ends, four sources served one at a time in a fresh random order
// each round: the events socket, the backend control queue, the OS-session
// watch and the shutdown signal.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pelm-base/src/async/select.hpp"
#include "pelm-base/src/async/watch.hpp"
#include "pelm-base/src/secret/secret.hpp"
#include "pelm-service/src/backend/control.hpp"
#include "pelm-service/src/backend/error.hpp"
#include "pelm-service/src/backend/events.hpp"
#include "pelm-service/src/config/config.hpp"
#include "pelm-service/src/device/shared.hpp"
#include "pelm-service/src/platform/facts.hpp"
#include "pelm-service/src/rest/service_session.hpp"
#include "pelm-service/src/state/session_catalog.hpp"

namespace pelm_service::backend {

template <class T>
using Task = pelm_base::async::Task<T>;
using pelm_base::secret::SecretString;

// Messages and frames of the events socket above this are refused.
inline constexpr std::size_t kMaxEventsMessage = 1048576;
// The close reason with which the backend says the installed service took
// the device over.
inline constexpr std::string_view kHandedOverReason = "device_handed_over";

// The runtime's published OS sessions: the catalog's list and its revision.
using SessionSnapshot = state::CatalogSnapshot;
using SessionWatch = pelm_base::async::WatchReceiver<SessionSnapshot>;
using ShutdownWatch = pelm_base::async::WatchReceiver<bool>;

// How a session that did not fail ended.
enum class SessionEnd {
  Stop,        // shutdown, or a runtime queue or signal is gone
  Reconnect,   // the session was up and the backend ended it
  HandedOver,  // the events socket closed with "device_handed_over"
};

// What the backend task lends each of its sessions.
struct SessionContext {
  const config::ServiceConfig* config = nullptr;
  device::SharedDevice* device = nullptr;
  const rest::RestClient* rest = nullptr;
  const std::vector<std::string>* capabilities = nullptr;
  const platform::facts::MachineFacts* facts = nullptr;
  const std::optional<rest::UpdateResult>* update_result = nullptr;
  SessionWatch* sessions = nullptr;
  ControlReceiver* control = nullptr;
  EventSender* events = nullptr;
  ShutdownWatch* shutdown = nullptr;
  // The random choice of the first source of each pump round.
  pelm_base::async::SelectRng* rng = nullptr;
  // The backend task's generation counter: a session takes the next value
  // for its registration notice, and `announced` tells the task that the
  // runtime was given one (so its loss must be signalled).
  std::uint64_t* generation = nullptr;
  bool announced = false;
};

// Runs one session with the device's enrolment id and credential. A refused
// registration is returned as its RestError (the task reads its code).
Task<std::expected<SessionEnd, SessionError>> connect_once(SessionContext& ctx,
                                                           std::string machine_enrollment_id,
                                                           SecretString machine_credential);

// The events URL: the control URL with its final "/ws" replaced by
// "/ws/events"; "backend_control_url must end with /v1/ws" otherwise.
std::expected<std::string, std::string> events_url(const config::ServiceConfig& config);

// The attach message: {"type":"events_attach","protocol_version":1,"token":..}.
pelm_base::json::String attach_message(std::string_view control_token);

// Copies the backend's Computer ID and tenant into the device record when
// the enrolment is still the one registered and something differs (an
// answer without a tenant keeps the stored one); values
// the record could not store are refused before they reach it, and a failed
// store puts the previous values back (both logged at WARN "failed to record
// the registered device state").
Task<void> record_registration(device::SharedDevice& device, std::string_view enrollment_id,
                               const rest::ServiceRegistration& registration);

// Logs at WARN that a move to another tenant turned unattended access off.
void log_unattended_cleared(std::string_view previous_tenant, std::string_view tenant);

// Performs one control item over the session's REST handle; a failure is
// logged and the item dropped.
Task<void> execute_backend_call(const rest::BackendRest& rest, BackendControl item);

// PUTs the snapshot to base + "/service-sessions/self/sessions"; a failure is
// logged.
Task<void> put_sessions(const rest::BackendRest& rest, const SessionSnapshot& snapshot);

#ifdef PELM_TEST_HOOKS
namespace test {
// The events socket's idle limit (60 s): a ping after half of it without a
// received byte, the session lost after all of it.
void set_events_idle_limit(std::chrono::milliseconds limit);
}  // namespace test
#endif

}  // namespace pelm_service::backend
