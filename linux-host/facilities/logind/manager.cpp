#include "linux-host/facilities/logind/manager.hpp"

#include <fcntl.h>
#include <systemd/sd-bus.h>
#include <systemd/sd-login.h>

#include <cerrno>
#include <cstdlib>
#include <utility>

#include "pelm-base/src/error/os_error.hpp"

namespace linux_host::logind {

namespace {

constexpr const char* kService = "org.freedesktop.login1";
constexpr const char* kManagerPath = "/org/freedesktop/login1";
constexpr const char* kManager = "org.freedesktop.login1.Manager";
constexpr const char* kSessionPrefix = "/org/freedesktop/login1/session";
constexpr const char* kSeat0Path = "/org/freedesktop/login1/seat/seat0";

// The bus logind answers on: the system bus, or in test builds the test's
// private one.
int open_bus(sd_bus** bus, std::string& where) {
#ifdef PELM_TEST_HOOKS
  const char* address = std::getenv(kTestSystemBusVariable);
  if (address == nullptr || *address == '\0') {
    where = "no test system bus";
    return -ENOENT;
  }
  where = "test system bus";
  if (const int r = sd_bus_new(bus); r < 0) return r;
  int r = sd_bus_set_address(*bus, address);
  if (r >= 0) r = sd_bus_set_bus_client(*bus, 1);
  if (r >= 0) r = sd_bus_start(*bus);
  if (r < 0) {
    sd_bus_unref(*bus);
    *bus = nullptr;
  }
  return r;
#else
  where = "sd_bus_open_system";
  return sd_bus_open_system(bus);
#endif
}

// One method call's reply and error, freed together.
struct Reply {
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* message = nullptr;
  Reply() = default;
  Reply(const Reply&) = delete;
  Reply& operator=(const Reply&) = delete;
  ~Reply() {
    sd_bus_message_unref(message);
    sd_bus_error_free(&error);
  }
  CallError failure(int r) const {
    return CallError{error.name != nullptr ? error.name : "",
                     error.message != nullptr ? std::string(error.message)
                                              : pelm_base::error::os_error_text(-r)};
  }
};

// The id of the session at a session object path.
std::optional<std::string> session_id(const char* path) {
  char* id = nullptr;
  if (sd_bus_path_decode(path, kSessionPrefix, &id) <= 0 || id == nullptr) return std::nullopt;
  std::string out(id);
  std::free(id);
  if (out.empty()) return std::nullopt;
  return out;
}

}  // namespace

bool CallError::refused() const {
  return name == SD_BUS_ERROR_ACCESS_DENIED ||
         name == SD_BUS_ERROR_INTERACTIVE_AUTHORIZATION_REQUIRED;
}

bool CallError::absent() const {
  return name == SD_BUS_ERROR_SERVICE_UNKNOWN || name == SD_BUS_ERROR_NAME_HAS_NO_OWNER;
}

std::string CallError::text(std::string_view what) const {
  std::string out(what);
  out += ": ";
  if (!name.empty()) out += name + ": ";
  out += message;
  return out;
}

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

void Manager::Closer::operator()(sd_bus* bus) const noexcept { sd_bus_flush_close_unref(bus); }

std::expected<Manager, OpenError> Manager::open() {
  sd_bus* bus = nullptr;
  OpenError failure;
  if (const int r = open_bus(&bus, failure.where); r < 0) {
    failure.error = -r;
    return std::unexpected(std::move(failure));
  }
  return Manager(bus);
}

Manager::~Manager() = default;

void Manager::set_call_timeout_usec(std::uint64_t usec) {
  (void)sd_bus_set_method_call_timeout(bus_.get(), usec);
}

CallResult<void> Manager::lock_session(const std::string& name) {
  Reply reply;
  const int r = sd_bus_call_method(bus_.get(), kService, kManagerPath, kManager, "LockSession",
                                   &reply.error, &reply.message, "s", name.c_str());
  if (r < 0) return std::unexpected(reply.failure(r));
  return {};
}

CallResult<int> Manager::inhibit_idle(const std::string& who, const std::string& why) {
  Reply reply;
  const int r =
      sd_bus_call_method(bus_.get(), kService, kManagerPath, kManager, "Inhibit", &reply.error,
                         &reply.message, "ssss", "idle", who.c_str(), why.c_str(), "block");
  if (r < 0) return std::unexpected(reply.failure(r));
  int borrowed = -1;
  if (sd_bus_message_read(reply.message, "h", &borrowed) < 0 || borrowed < 0) return -1;
  return ::fcntl(borrowed, F_DUPFD_CLOEXEC, 3);
}

CallResult<void> Manager::power(PowerCall call, bool interactive) {
  Reply reply;
  const int r = sd_bus_call_method(bus_.get(), kService, kManagerPath, kManager, method_name(call),
                                   &reply.error, &reply.message, "b", interactive ? 1 : 0);
  if (r < 0) return std::unexpected(reply.failure(r));
  return {};
}

CallResult<void> Manager::terminate_session(const std::string& id) {
  Reply reply;
  const int r = sd_bus_call_method(bus_.get(), kService, kManagerPath, kManager, "TerminateSession",
                                   &reply.error, &reply.message, "s", id.c_str());
  if (r < 0) return std::unexpected(reply.failure(r));
  return {};
}

CallResult<std::optional<std::string>> Manager::session_by_pid(pid_t pid) {
  Reply reply;
  const int r =
      sd_bus_call_method(bus_.get(), kService, kManagerPath, kManager, "GetSessionByPID",
                         &reply.error, &reply.message, "u", static_cast<std::uint32_t>(pid));
  if (r < 0) return std::unexpected(reply.failure(r));
  const char* path = nullptr;
  if (sd_bus_message_read(reply.message, "o", &path) < 0 || path == nullptr) return std::nullopt;
  return session_id(path);
}

CallResult<std::optional<std::string>> Manager::seat0_active_session() {
  Reply reply;
  const int r = sd_bus_get_property(bus_.get(), kService, kSeat0Path, "org.freedesktop.login1.Seat",
                                    "ActiveSession", &reply.error, &reply.message, "(so)");
  if (r < 0) return std::unexpected(reply.failure(r));
  const char* sid = nullptr;
  const char* path = nullptr;
  if (sd_bus_message_read(reply.message, "(so)", &sid, &path) < 0 || sid == nullptr ||
      *sid == '\0') {
    return std::nullopt;
  }
  return std::string(sid);
}

std::optional<std::string> session_of_this_process() {
  char* raw = nullptr;
  const int r = sd_pid_get_session(0, &raw);
  std::optional<std::string> out;
  if (r >= 0 && raw != nullptr) out = std::string(raw);
  std::free(raw);
  return out;
}

}  // namespace linux_host::logind
