#include "linux-host/facilities/atspi/live_internal.hpp"

namespace linux_host::accessibility::live::internal {

namespace {

// The state of the accessibility bus's address. Never destroyed, like the observers: the pump may
// read it while the process exits.
struct Address {
  pelm_base::Mutex mutex;
  std::string text PELM_GUARDED_BY(mutex);
  Clock::time_point retry PELM_GUARDED_BY(mutex);
};
Address& address_state() {
  static Address* state = new Address;
  return *state;
}

std::string lookup_address() {
  if (const char* env = std::getenv("AT_SPI_BUS_ADDRESS"); env && *env) return env;
  BusPtr session = open_session_bus();
  if (!session) return {};
  Error error;
  Message reply;
  if (sd_bus_call_method(session.get(), "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus",
                         "GetAddress", &error.e, &reply.m, "") < 0)
    return {};
  return answers::read_string(reply.m).value_or(std::string());
}

}  // namespace

BusPtr open_session_bus() {
  sd_bus* bus = nullptr;
  if (sd_bus_open_user(&bus) < 0) return nullptr;
  BusPtr owned(bus);
  sd_bus_set_method_call_timeout(bus, std::chrono::microseconds(kDaemonTimeout).count());
  return owned;
}

std::string bus_address() {
  Address& a = address_state();
  pelm_base::MutexLock lock(a.mutex);
  if (!a.text.empty()) return a.text;
  if (Clock::now() < a.retry) return {};
  a.text = lookup_address();
  if (a.text.empty()) a.retry = Clock::now() + 2s;
  return a.text;
}

// Forgets an address whose bus went away, so the next call looks again.
void forget_address(const std::string& address) {
  Address& a = address_state();
  pelm_base::MutexLock lock(a.mutex);
  if (a.text == address) a.text.clear();
}

BusPtr open_bus(const std::string& address) {
  sd_bus* bus = nullptr;
  if (sd_bus_new(&bus) < 0) return nullptr;
  BusPtr owned(bus);
  if (sd_bus_set_address(bus, address.c_str()) < 0 || sd_bus_set_bus_client(bus, 1) < 0 ||
      sd_bus_start(bus) < 0)
    return nullptr;
  sd_bus_set_method_call_timeout(bus, std::chrono::microseconds(kDaemonTimeout).count());
  return owned;
}

namespace {

// This thread's connection to the accessibility bus.
struct ThreadBus {
  BusPtr bus;
  std::string address;
};
thread_local ThreadBus t_bus;

}  // namespace

void drop_thread_bus() { t_bus.bus.reset(); }

sd_bus* accessibility_bus() {
  const std::string address = bus_address();
  if (address.empty()) return nullptr;
  if (t_bus.bus && t_bus.address == address && sd_bus_is_open(t_bus.bus.get()) > 0)
    return t_bus.bus.get();
  t_bus.bus = open_bus(address);
  t_bus.address = address;
  if (!t_bus.bus) {
    forget_address(address);
    return nullptr;
  }
  return t_bus.bus.get();
}

namespace {

std::mutex g_unresponsive_mutex;
std::unordered_map<std::string, Clock::time_point> g_unresponsive;  // guarded

}  // namespace

bool paused(const std::string& bus_name) {
  std::lock_guard lock(g_unresponsive_mutex);
  auto it = g_unresponsive.find(bus_name);
  if (it == g_unresponsive.end()) return false;
  if (Clock::now() < it->second) return true;
  g_unresponsive.erase(it);
  return false;
}

void pause_application(const std::string& bus_name) {
  std::lock_guard lock(g_unresponsive_mutex);
  g_unresponsive[bus_name] = Clock::now() + kUnresponsivePause;
}

AxError code_of(int r, const sd_bus_error& error) {
  if (r == -ETIMEDOUT) return kCannotComplete;
  if (sd_bus_error_is_set(&error)) {
    const std::string_view name = error.name;
    if (name == "org.freedesktop.DBus.Error.UnknownMethod" ||
        name == "org.freedesktop.DBus.Error.UnknownInterface" ||
        name == "org.freedesktop.DBus.Error.UnknownProperty" ||
        name == "org.freedesktop.DBus.Error.InvalidArgs" ||
        name == "org.freedesktop.DBus.Error.NotSupported")
      return kAttributeUnsupported;
    if (name == "org.freedesktop.DBus.Error.NoReply" ||
        name == "org.freedesktop.DBus.Error.Timeout" ||
        name == "org.freedesktop.DBus.Error.TimedOut")
      return kCannotComplete;
    return kInvalidElement;  // the application or the object is gone
  }
  return r == -ENOTCONN || r == -ECONNRESET ? kCannotComplete : kFailure;
}

const LiveElement* as_live(TypeRef ref) {
  if (!ref || ref->type != kElementType || !static_cast<const ElementBase*>(ref)->live)
    return nullptr;
  return static_cast<const LiveElement*>(ref);
}

std::chrono::microseconds timeout_of(const LiveElement& e) {
  const std::int64_t t = e.timeout_us.load();
  return t > 0 ? std::chrono::microseconds(t) : std::chrono::microseconds(kDefaultTimeout);
}

AxError get_property(const LiveElement& e, const char* interface, const char* name,
                     Message& reply) {
  return call_on(e, kProperties, "Get", reply, [&](sd_bus_message* m) {
    return sd_bus_message_append(m, "ss", interface, name);
  });
}

bool answers_get_all(const std::string& bus_name) {
  static std::mutex mutex;
  static std::unordered_map<std::string, bool> known;  // bus name -> answer; guarded
  {
    std::lock_guard lock(mutex);
    if (auto it = known.find(bus_name); it != known.end()) return it->second;
  }
  Message reply;
  const AxError code =
      call(bus_name, kRootPath, kProperties, "Get", kDefaultTimeout, reply, [](sd_bus_message* m) {
        return sd_bus_message_append(m, "ss", "org.a11y.atspi.Application", "ToolkitName");
      });
  // Unknown until the application answers; asked again then.
  if (code != kSuccess) return false;
  const bool get_all = answers::read_string_property(reply.m).value_or(std::string()) != "Qt";
  std::lock_guard lock(mutex);
  known.emplace(bus_name, get_all);
  return get_all;
}

namespace {

std::mutex g_pids_mutex;
std::unordered_map<std::string, Pid> g_pids;  // bus name -> process; guarded

}  // namespace

Pid pid_of_bus(const std::string& bus_name) {
  {
    std::lock_guard lock(g_pids_mutex);
    if (auto it = g_pids.find(bus_name); it != g_pids.end()) return it->second;
  }
  Message reply;
  if (call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
           "GetConnectionUnixProcessID", kDaemonTimeout, reply, [&](sd_bus_message* m) {
             return sd_bus_message_append(m, "s", bus_name.c_str());
           }) != kSuccess)
    return 0;
  const auto answered = answers::read_uint(reply.m);
  if (!answered) return 0;
  const std::uint32_t pid = *answered;
  std::lock_guard lock(g_pids_mutex);
  // Unique bus names are never reused, so the answer stays true.
  g_pids[bus_name] = static_cast<Pid>(pid);
  return static_cast<Pid>(pid);
}

std::vector<Ref2> applications() {
  Message reply;
  if (call(kRegistry, kRootPath, kAccessible, "GetChildren", kDaemonTimeout, reply, kNoArguments) !=
      kSuccess)
    return {};
  return read_reference_array(reply.m).value_or(std::vector<Ref2>{});
}

std::optional<Ref2> application_of_pid(Pid pid) {
  for (Ref2& app : applications()) {
    if (pid_of_bus(app.bus) == pid) return app;
  }
  return std::nullopt;
}

LiveElement* make_element(const Ref2& ref, Pid pid) {
  return new LiveElement(Kind::Accessible, ref.bus, ref.path, pid);
}

bool is_null_reference(const Ref2& ref) {
  return ref.bus.empty() || ref.path == kNullPath || ref.path.empty();
}

}  // namespace linux_host::accessibility::live::internal
