#include "pelm-rmm/src/actions/logind.hpp"

#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string_view>

#include "pelm-base/src/error/os_error.hpp"

namespace pelm_rmm::actions::logind {

namespace {

using error::ActionError;

constexpr const char* kService = "org.freedesktop.login1";
constexpr const char* kManagerPath = "/org/freedesktop/login1";
constexpr const char* kManager = "org.freedesktop.login1.Manager";
constexpr const char* kSessionPrefix = "/org/freedesktop/login1/session";
constexpr const char* kSeat0Path = "/org/freedesktop/login1/seat/seat0";
// How long one call may wait for logind's answer.
constexpr std::uint64_t kCallTimeoutUsec = 25'000'000;

#ifdef PELM_TEST_HOOKS
std::mutex g_bus_mu;
std::string g_bus_address;
std::string bus_address() {
  std::lock_guard lock(g_bus_mu);
  return g_bus_address;
}
#else
std::string bus_address() { return {}; }
#endif

struct Bus {
  sd_bus* bus = nullptr;
  ~Bus() {
    if (bus != nullptr) sd_bus_flush_close_unref(bus);
  }
};

Outcome open_bus(Bus& out) {
  const std::string address = bus_address();
  int r = 0;
  if (address.empty()) {
    r = sd_bus_open_system(&out.bus);
  } else {
    r = sd_bus_new(&out.bus);
    if (r >= 0) r = sd_bus_set_address(out.bus, address.c_str());
    if (r >= 0) r = sd_bus_set_bus_client(out.bus, 1);
    if (r >= 0) r = sd_bus_start(out.bus);
  }
  if (r < 0) {
    return std::unexpected(
        ActionError::platform("system bus: " + pelm_base::error::os_error_text(-r)));
  }
  return {};
}

// One failed call: refused (access denied, authorization needed), no logind
// at all, or any other failure, with logind's own error name and text.
ActionError call_failure(std::string_view what, const sd_bus_error& err, int r) {
  const std::string_view name = err.name != nullptr ? err.name : "";
  std::string text(what);
  text += ": ";
  if (!name.empty()) text += std::string(name) + ": ";
  text += err.message != nullptr ? std::string(err.message) : pelm_base::error::os_error_text(-r);
  if (name == SD_BUS_ERROR_ACCESS_DENIED ||
      name == SD_BUS_ERROR_INTERACTIVE_AUTHORIZATION_REQUIRED ||
      name == "org.freedesktop.login1.BlockedByInhibitorLock") {
    return ActionError::permission_denied(std::move(text));
  }
  if (name == SD_BUS_ERROR_SERVICE_UNKNOWN || name == SD_BUS_ERROR_NAME_HAS_NO_OWNER) {
    return ActionError::unsupported();
  }
  return ActionError::platform(std::move(text));
}

// The id of the session at a session object path.
std::optional<std::string> session_id(const char* path) {
  char* id = nullptr;
  if (sd_bus_path_decode(path, kSessionPrefix, &id) <= 0 || id == nullptr) return std::nullopt;
  std::string out(id);
  std::free(id);
  if (out.empty()) return std::nullopt;
  return out;
}

// The worker's own session, else the one seat0 shows.
std::expected<std::string, ActionError> session_to_end(sd_bus* bus) {
  sd_bus_error err = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  int r = sd_bus_call_method(bus, kService, kManagerPath, kManager, "GetSessionByPID", &err, &reply,
                             "u", static_cast<std::uint32_t>(::getpid()));
  std::optional<std::string> id;
  if (r >= 0) {
    const char* path = nullptr;
    if (sd_bus_message_read(reply, "o", &path) >= 0 && path != nullptr) id = session_id(path);
  } else if (err.name != nullptr &&
             (std::string_view(err.name) == SD_BUS_ERROR_SERVICE_UNKNOWN ||
              std::string_view(err.name) == SD_BUS_ERROR_NAME_HAS_NO_OWNER)) {
    auto failure = call_failure("GetSessionByPID", err, r);
    sd_bus_message_unref(reply);
    sd_bus_error_free(&err);
    return std::unexpected(std::move(failure));
  }
  sd_bus_message_unref(reply);
  sd_bus_error_free(&err);
  if (id) return *id;

  err = SD_BUS_ERROR_NULL;
  reply = nullptr;
  r = sd_bus_get_property(bus, kService, kSeat0Path, "org.freedesktop.login1.Seat", "ActiveSession",
                          &err, &reply, "(so)");
  if (r >= 0) {
    const char* sid = nullptr;
    const char* path = nullptr;
    if (sd_bus_message_read(reply, "(so)", &sid, &path) >= 0 && sid != nullptr && *sid != '\0') {
      id = sid;
    }
  }
  sd_bus_message_unref(reply);
  sd_bus_error_free(&err);
  if (id) return *id;
  return std::unexpected(ActionError::platform("no login session to log out"));
}

}  // namespace

const char* method_name(PowerCall call) {
  switch (call) {
    case PowerCall::PowerOff:
      return "PowerOff";
    case PowerCall::Reboot:
      return "Reboot";
    case PowerCall::Suspend:
      break;
  }
  return "Suspend";
}

Outcome power(PowerCall call, bool interactive) {
  Bus bus;
  if (auto opened = open_bus(bus); !opened) return opened;
  (void)sd_bus_set_method_call_timeout(bus.bus, kCallTimeoutUsec);
  sd_bus_error err = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  const char* method = method_name(call);
  const int r = sd_bus_call_method(bus.bus, kService, kManagerPath, kManager, method, &err, &reply,
                                   "b", interactive ? 1 : 0);
  Outcome out;
  if (r < 0) out = std::unexpected(call_failure(method, err, r));
  sd_bus_message_unref(reply);
  sd_bus_error_free(&err);
  return out;
}

Outcome log_out() {
  Bus bus;
  if (auto opened = open_bus(bus); !opened) return opened;
  (void)sd_bus_set_method_call_timeout(bus.bus, kCallTimeoutUsec);
  auto id = session_to_end(bus.bus);
  if (!id) return std::unexpected(std::move(id.error()));
  sd_bus_error err = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  const int r = sd_bus_call_method(bus.bus, kService, kManagerPath, kManager, "TerminateSession",
                                   &err, &reply, "s", id->c_str());
  Outcome out;
  if (r < 0) out = std::unexpected(call_failure("TerminateSession(" + *id + ")", err, r));
  sd_bus_message_unref(reply);
  sd_bus_error_free(&err);
  return out;
}

#ifdef PELM_TEST_HOOKS
void set_bus_address_for_tests(std::string address) {
  std::lock_guard lock(g_bus_mu);
  g_bus_address = std::move(address);
}
#endif

}  // namespace pelm_rmm::actions::logind
