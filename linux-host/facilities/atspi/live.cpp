// The accessibility system of a live desktop, over AT-SPI 2.
//
// The applications are those on the accessibility bus (the registry's
// children); an element is one accessible, named by its application's bus
// name and its object path, so two reads of one control give equal
// elements. The platform attributes the library reads ("AXRole", "AXTitle",
// "AXChildren", ...) are answered from the accessible's role, states, name,
// description, extents and its text, value and action interfaces; windows
// and their numbers come from the X server's window list.
//
// The protocol is spoken directly with sd-bus, one connection per calling
// thread: the library reads from many threads at once, and every call to
// another process carries a time limit of its own. An application that let
// a call time out is not asked again for a few seconds, so one hung
// application costs one time-out per read, not one per attribute.
//
// Events arrive on a connection of their own, read by one pump thread that
// runs while some observer exists; it hands each event to the run loops of
// the observers of its application.
#include "linux-host/facilities/atspi/live.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <systemd/sd-bus.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <thread>
#include <unordered_map>

#include "linux-host/facilities/x11/x11_connection.hpp"

namespace linux_host::accessibility::live {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr const char* kAccessible = "org.a11y.atspi.Accessible";
constexpr const char* kComponent = "org.a11y.atspi.Component";
constexpr const char* kText = "org.a11y.atspi.Text";
constexpr const char* kEditableText = "org.a11y.atspi.EditableText";
constexpr const char* kValue = "org.a11y.atspi.Value";
constexpr const char* kAction = "org.a11y.atspi.Action";
constexpr const char* kProperties = "org.freedesktop.DBus.Properties";
constexpr const char* kRegistry = "org.a11y.atspi.Registry";
constexpr const char* kRootPath = "/org/a11y/atspi/accessible/root";
constexpr const char* kNullPath = "/org/a11y/atspi/null";

// The time limit of one call to an application, unless the element was
// given another; the bus daemons' own calls get a short one.
constexpr auto kDefaultTimeout = 2s;
constexpr auto kDaemonTimeout = 1s;
// How long an application that let a call time out is answered "cannot
// complete" without being asked.
constexpr auto kUnresponsivePause = 5s;

// --- the buses ---------------------------------------------------------------

struct BusDeleter {
  void operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }
};
using BusPtr = std::unique_ptr<sd_bus, BusDeleter>;

struct Message {
  sd_bus_message* m = nullptr;
  Message() = default;
  Message(const Message&) = delete;
  Message& operator=(const Message&) = delete;
  ~Message() { sd_bus_message_unref(m); }
};

struct Error {
  sd_bus_error e = SD_BUS_ERROR_NULL;
  Error() = default;
  Error(const Error&) = delete;
  Error& operator=(const Error&) = delete;
  ~Error() { sd_bus_error_free(&e); }
};

// The accessibility bus's address: AT_SPI_BUS_ADDRESS, else what the
// session bus's accessibility service gives; a failed look-up is retried
// after a pause.
// Never destroyed, like the observers: the pump may read it while the
// process exits.
struct Address {
  std::mutex mutex;
  std::string text;           // guarded by mutex
  Clock::time_point retry{};  // guarded by mutex
};
Address& address_state() {
  static Address* state = new Address;
  return *state;
}

BusPtr open_session_bus() {
  sd_bus* bus = nullptr;
  if (sd_bus_open_user(&bus) < 0) return nullptr;
  BusPtr owned(bus);
  sd_bus_set_method_call_timeout(bus, std::chrono::microseconds(kDaemonTimeout).count());
  return owned;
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
  const char* address = nullptr;
  if (sd_bus_message_read(reply.m, "s", &address) < 0 || !address) return {};
  return address;
}

std::string bus_address() {
  Address& a = address_state();
  std::lock_guard lock(a.mutex);
  if (!a.text.empty()) return a.text;
  if (Clock::now() < a.retry) return {};
  a.text = lookup_address();
  if (a.text.empty()) a.retry = Clock::now() + 2s;
  return a.text;
}

// Forgets an address whose bus went away, so the next call looks again.
void forget_address(const std::string& address) {
  Address& a = address_state();
  std::lock_guard lock(a.mutex);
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

// This thread's connection to the accessibility bus.
struct ThreadBus {
  BusPtr bus;
  std::string address;
};
thread_local ThreadBus t_bus;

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

std::mutex g_unresponsive_mutex;
std::unordered_map<std::string, Clock::time_point> g_unresponsive;  // guarded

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

// One method call to `destination`; `append` adds the arguments.
template <class Append>
AxError call(const std::string& destination, const std::string& path, const char* interface,
             const char* member, std::chrono::microseconds timeout, Message& reply,
             Append&& append) {
  if (destination.empty()) return kInvalidElement;
  if (paused(destination)) return kCannotComplete;
  sd_bus* bus = accessibility_bus();
  if (!bus) return kCannotComplete;
  Message request;
  if (sd_bus_message_new_method_call(bus, &request.m, destination.c_str(), path.c_str(), interface,
                                     member) < 0)
    return kFailure;
  if (append(request.m) < 0) return kIllegalArgument;
  Error error;
  const int r =
      sd_bus_call(bus, request.m, static_cast<std::uint64_t>(timeout.count()), &error.e, &reply.m);
  if (r >= 0) return kSuccess;
  if (r == -ETIMEDOUT || (sd_bus_error_is_set(&error.e) &&
                          std::string_view(error.e.name) == "org.freedesktop.DBus.Error.NoReply"))
    pause_application(destination);
  if (r == -ENOTCONN || r == -ECONNRESET) t_bus.bus.reset();
  return code_of(r, error.e);
}

constexpr auto kNoArguments = [](sd_bus_message*) { return 0; };

// --- elements ------------------------------------------------------------------

enum class Kind { Accessible, SystemWide, MissingApplication };

struct LiveElement : ElementBase {
  LiveElement(Kind k, std::string b, std::string p, Pid known_pid = 0)
      : ElementBase(true), kind(k), bus(std::move(b)), path(std::move(p)), pid(known_pid) {}
  const Kind kind;
  const std::string bus;
  const std::string path;
  mutable std::atomic<Pid> pid;
  mutable std::atomic<std::int64_t> timeout_us{0};  // 0: the default
  mutable std::mutex mutex;
  mutable std::optional<std::string> role_name;  // guarded by mutex; a role never changes
};

const LiveElement* as_live(TypeRef ref) {
  if (!ref || ref->type != kElementType || !static_cast<const ElementBase*>(ref)->live)
    return nullptr;
  return static_cast<const LiveElement*>(ref);
}

std::chrono::microseconds timeout_of(const LiveElement& e) {
  const std::int64_t t = e.timeout_us.load();
  return t > 0 ? std::chrono::microseconds(t) : std::chrono::microseconds(kDefaultTimeout);
}

template <class Append>
AxError call_on(const LiveElement& e, const char* interface, const char* member, Message& reply,
                Append&& append) {
  if (e.kind != Kind::Accessible) return kInvalidElement;
  return call(e.bus, e.path, interface, member, timeout_of(e), reply, std::forward<Append>(append));
}

// A property of the element's accessible.
AxError get_property(const LiveElement& e, const char* interface, const char* name,
                     Message& reply) {
  return call_on(e, kProperties, "Get", reply, [&](sd_bus_message* m) {
    return sd_bus_message_append(m, "ss", interface, name);
  });
}

std::mutex g_pids_mutex;
std::unordered_map<std::string, Pid> g_pids;  // bus name -> process; guarded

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
  std::uint32_t pid = 0;
  if (sd_bus_message_read(reply.m, "u", &pid) < 0) return 0;
  std::lock_guard lock(g_pids_mutex);
  // Unique bus names are never reused, so the answer stays true.
  g_pids[bus_name] = static_cast<Pid>(pid);
  return static_cast<Pid>(pid);
}

struct Ref2 {
  std::string bus;
  std::string path;
};

// Reads an "(so)" reference.
bool read_reference(sd_bus_message* m, Ref2& out) {
  const char* bus = nullptr;
  const char* path = nullptr;
  if (sd_bus_message_read(m, "(so)", &bus, &path) <= 0) return false;
  out = {bus ? bus : "", path ? path : ""};
  return true;
}

std::optional<std::vector<Ref2>> read_reference_array(sd_bus_message* m) {
  if (sd_bus_message_enter_container(m, 'a', "(so)") < 0) return std::nullopt;
  std::vector<Ref2> out;
  Ref2 one;
  while (read_reference(m, one)) out.push_back(one);
  sd_bus_message_exit_container(m);
  return out;
}

// The applications on the accessibility bus.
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

LiveElement* make_element(const Ref2& ref, Pid pid = 0) {
  return new LiveElement(Kind::Accessible, ref.bus, ref.path, pid);
}

bool is_null_reference(const Ref2& ref) {
  return ref.bus.empty() || ref.path == kNullPath || ref.path.empty();
}

// --- what an accessible is --------------------------------------------------------

// States, by their numbers in the protocol.
enum State : unsigned {
  kActive = 1,
  kBusy = 3,
  kChecked = 4,
  kEnabled = 8,
  kExpandable = 9,
  kExpanded = 10,
  kFocusable = 11,
  kFocused = 12,
  kIconified = 15,
  kModal = 16,
  kMultiLine = 17,
  kPressed = 20,
  kSelectable = 22,
  kSelected = 23,
  kSensitive = 24,
  kShowing = 25,
  kVisible = 30,
  kIndeterminate = 32,
  kCheckable = 41,
};

// The protocol's role names and the platform roles the library maps; a
// role not listed reads as "AXUnknown".
const std::unordered_map<std::string_view, PlatformRole>& role_table() {
  static const std::unordered_map<std::string_view, PlatformRole> kRoles = {
      {"application", {"AXApplication", ""}},
      {"frame", {"AXWindow", "AXStandardWindow"}},
      {"window", {"AXWindow", "AXStandardWindow"}},
      {"dialog", {"AXWindow", "AXDialog"}},
      {"alert", {"AXWindow", "AXDialog"}},
      {"file chooser", {"AXWindow", "AXDialog"}},
      {"color chooser", {"AXWindow", "AXDialog"}},
      {"font chooser", {"AXWindow", "AXDialog"}},
      {"push button", {"AXButton", ""}},
      {"push button menu", {"AXMenuButton", ""}},
      {"toggle button", {"AXCheckBox", "AXToggle"}},
      {"check box", {"AXCheckBox", ""}},
      {"radio button", {"AXRadioButton", ""}},
      {"entry", {"AXTextField", ""}},
      {"password text", {"AXSecureTextField", ""}},
      {"terminal", {"AXTextArea", ""}},
      {"document text", {"AXTextArea", ""}},
      {"label", {"AXStaticText", ""}},
      {"static", {"AXStaticText", ""}},
      {"caption", {"AXStaticText", ""}},
      {"accelerator label", {"AXStaticText", ""}},
      {"combo box", {"AXComboBox", ""}},
      {"list", {"AXList", ""}},
      {"list box", {"AXList", ""}},
      {"tree", {"AXOutline", ""}},
      {"tree table", {"AXOutline", ""}},
      {"list item", {"AXRow", ""}},
      {"tree item", {"AXRow", "AXOutlineRow"}},
      {"menu", {"AXMenu", ""}},
      {"popup menu", {"AXMenu", ""}},
      {"menu bar", {"AXMenuBar", ""}},
      {"menu item", {"AXMenuItem", ""}},
      {"check menu item", {"AXMenuItem", ""}},
      {"radio menu item", {"AXMenuItem", ""}},
      {"tearoff menu item", {"AXMenuItem", ""}},
      {"page tab", {"AXRadioButton", "AXTabButton"}},
      {"page tab list", {"AXTabGroup", ""}},
      {"table", {"AXTable", ""}},
      {"table row", {"AXRow", ""}},
      {"table cell", {"AXCell", ""}},
      {"tool bar", {"AXToolbar", ""}},
      {"scroll bar", {"AXScrollBar", ""}},
      {"slider", {"AXSlider", ""}},
      {"spin button", {"AXIncrementor", ""}},
      {"image", {"AXImage", ""}},
      {"icon", {"AXImage", ""}},
      {"desktop icon", {"AXImage", ""}},
      {"link", {"AXLink", ""}},
      {"panel", {"AXGroup", ""}},
      {"filler", {"AXGroup", ""}},
      {"section", {"AXGroup", ""}},
      {"grouping", {"AXGroup", ""}},
      {"form", {"AXGroup", ""}},
      {"block quote", {"AXGroup", ""}},
      {"article", {"AXGroup", ""}},
      {"header", {"AXGroup", ""}},
      {"footer", {"AXGroup", ""}},
      {"paragraph", {"AXGroup", ""}},
      {"canvas", {"AXGroup", ""}},
      {"drawing area", {"AXGroup", ""}},
      {"viewport", {"AXGroup", ""}},
      {"layered pane", {"AXGroup", ""}},
      {"root pane", {"AXGroup", ""}},
      {"glass pane", {"AXGroup", ""}},
      {"option pane", {"AXGroup", ""}},
      {"internal frame", {"AXGroup", ""}},
      {"embedded", {"AXGroup", ""}},
      {"calendar", {"AXGroup", ""}},
      {"scroll pane", {"AXScrollArea", ""}},
      {"split pane", {"AXSplitGroup", ""}},
      {"landmark", {"AXGroup", "AXLandmarkNavigation"}},
      {"notification", {"AXGroup", "AXApplicationAlert"}},
      {"info bar", {"AXGroup", "AXApplicationAlert"}},
      {"progress bar", {"AXProgressIndicator", ""}},
      {"level bar", {"AXLevelIndicator", ""}},
      {"document web", {"AXWebArea", ""}},
      {"document frame", {"AXWebArea", ""}},
      {"html container", {"AXWebArea", ""}},
      {"heading", {"AXHeading", ""}},
      {"separator", {"AXSplitter", ""}},
      {"tool tip", {"AXHelpTag", ""}},
      {"status bar", {"AXStatusBar", ""}},
  };
  return kRoles;
}

}  // namespace

PlatformRole platform_role(std::string_view name, bool multi_line) {
  const auto& kRoles = role_table();
  if (name == "text")
    return multi_line ? PlatformRole{"AXTextArea", ""} : PlatformRole{"AXTextField", ""};
  auto it = kRoles.find(name);
  return it == kRoles.end() ? PlatformRole{"AXUnknown", ""} : it->second;
}

std::vector<std::string_view> mapped_role_names() {
  std::vector<std::string_view> names{"text"};
  for (const auto& [name, role] : role_table()) names.push_back(name);
  return names;
}

namespace {

bool is_window_role(std::string_view ax_role) { return ax_role == "AXWindow"; }
bool is_text_role(std::string_view ax_role) {
  return ax_role == "AXTextField" || ax_role == "AXSecureTextField" || ax_role == "AXTextArea" ||
         ax_role == "AXStaticText" || ax_role == "AXComboBox";
}
bool is_range_role(std::string_view ax_role) {
  return ax_role == "AXSlider" || ax_role == "AXScrollBar" || ax_role == "AXProgressIndicator" ||
         ax_role == "AXLevelIndicator" || ax_role == "AXIncrementor";
}
bool is_checkable_role(std::string_view ax_role) {
  return ax_role == "AXCheckBox" || ax_role == "AXRadioButton";
}

// Reads what a set of attribute reads needs of one accessible, each part
// asked at most once.
class Reader {
 public:
  explicit Reader(const LiveElement& e) : e_(e) {}

  AxError role_name(std::string& out) {
    {
      std::lock_guard lock(e_.mutex);
      if (e_.role_name) {
        out = *e_.role_name;
        return kSuccess;
      }
    }
    Message reply;
    if (AxError code = call_on(e_, kAccessible, "GetRoleName", reply, kNoArguments);
        code != kSuccess)
      return code;
    const char* name = nullptr;
    if (sd_bus_message_read(reply.m, "s", &name) < 0 || !name) return kFailure;
    out = name;
    std::lock_guard lock(e_.mutex);
    e_.role_name = out;
    return kSuccess;
  }

  AxError states(std::uint64_t& out) {
    if (!states_) {
      Message reply;
      states_code_ = call_on(e_, kAccessible, "GetState", reply, kNoArguments);
      std::uint64_t bits = 0;
      if (states_code_ == kSuccess) {
        if (sd_bus_message_enter_container(reply.m, 'a', "u") >= 0) {
          std::uint32_t word = 0;
          for (unsigned i = 0; i < 2 && sd_bus_message_read(reply.m, "u", &word) > 0; ++i)
            bits |= std::uint64_t{word} << (32 * i);
          sd_bus_message_exit_container(reply.m);
        }
      }
      states_ = bits;
    }
    out = *states_;
    return states_code_;
  }

  bool has_state(State s) {
    std::uint64_t bits = 0;
    return states(bits) == kSuccess && (bits >> s) & 1u;
  }

  AxError platform(PlatformRole& out) {
    if (platform_) {
      out = *platform_;
      return kSuccess;
    }
    std::string name;
    if (AxError code = role_name(name); code != kSuccess) return code;
    platform_ = platform_role(name, name == "text" && has_state(kMultiLine));
    out = *platform_;
    return kSuccess;
  }

  std::string_view ax_role() {
    PlatformRole p;
    return platform(p) == kSuccess ? p.role : std::string_view();
  }

  bool has_interface(std::string_view name) {
    if (!interfaces_) {
      interfaces_.emplace();
      Message reply;
      if (call_on(e_, kAccessible, "GetInterfaces", reply, kNoArguments) == kSuccess &&
          sd_bus_message_enter_container(reply.m, 'a', "s") >= 0) {
        const char* one = nullptr;
        while (sd_bus_message_read(reply.m, "s", &one) > 0) interfaces_->insert(one ? one : "");
        sd_bus_message_exit_container(reply.m);
      }
    }
    return interfaces_->contains(std::string(name));
  }

  // Name, description, parent and identifier in one read.
  AxError basics() {
    if (basics_code_) return *basics_code_;
    Message reply;
    AxError code = call_on(e_, kProperties, "GetAll", reply, [](sd_bus_message* m) {
      return sd_bus_message_append(m, "s", kAccessible);
    });
    if (code == kSuccess && sd_bus_message_enter_container(reply.m, 'a', "{sv}") >= 0) {
      while (sd_bus_message_enter_container(reply.m, 'e', "sv") > 0) {
        const char* key = nullptr;
        sd_bus_message_read(reply.m, "s", &key);
        const std::string_view k = key ? key : "";
        const char* text = nullptr;
        if (k == "Name" || k == "Description" || k == "AccessibleId") {
          if (sd_bus_message_read(reply.m, "v", "s", &text) > 0 && text) {
            if (k == "Name") name_ = text;
            if (k == "Description") description_ = text;
            if (k == "AccessibleId") identifier_ = text;
          }
        } else if (k == "Parent" && sd_bus_message_enter_container(reply.m, 'v', "(so)") > 0) {
          Ref2 parent;
          if (read_reference(reply.m, parent)) parent_ = parent;
          sd_bus_message_exit_container(reply.m);
        } else {
          sd_bus_message_skip(reply.m, "v");
        }
        sd_bus_message_exit_container(reply.m);
      }
      sd_bus_message_exit_container(reply.m);
    }
    basics_code_ = code;
    return code;
  }
  const std::string& name() { return (basics(), name_); }
  const std::string& description() { return (basics(), description_); }
  const std::string& identifier() { return (basics(), identifier_); }
  const std::optional<Ref2>& parent() { return (basics(), parent_); }

  AxError extents(Rect& out) {
    if (!extents_code_) {
      Message reply;
      extents_code_ = call_on(e_, kComponent, "GetExtents", reply, [](sd_bus_message* m) {
        return sd_bus_message_append(m, "u", 0u);  // screen coordinates
      });
      std::int32_t x = 0, y = 0, w = 0, h = 0;
      if (*extents_code_ == kSuccess && sd_bus_message_read(reply.m, "(iiii)", &x, &y, &w, &h) <= 0)
        extents_code_ = kFailure;
      extents_ = Rect{{double(x), double(y)}, {double(w), double(h)}};
    }
    out = extents_;
    return *extents_code_;
  }

  AxError text(std::string& out) {
    Message reply;
    AxError code = call_on(e_, kText, "GetText", reply,
                           [](sd_bus_message* m) { return sd_bus_message_append(m, "ii", 0, -1); });
    if (code != kSuccess) return code;
    const char* t = nullptr;
    if (sd_bus_message_read(reply.m, "s", &t) < 0) return kFailure;
    out = t ? t : "";
    return kSuccess;
  }

  AxError value_property(const char* name, double& out) {
    Message reply;
    AxError code = get_property(e_, kValue, name, reply);
    if (code != kSuccess) return code;
    if (sd_bus_message_read(reply.m, "v", "d", &out) <= 0) return kFailure;
    return kSuccess;
  }

  AxError children(std::vector<Ref2>& out) {
    Message reply;
    AxError code = call_on(e_, kAccessible, "GetChildren", reply, kNoArguments);
    if (code != kSuccess) return code;
    auto list = read_reference_array(reply.m);
    if (!list) return kFailure;
    out = std::move(*list);
    return kSuccess;
  }

  const LiveElement& element() const { return e_; }

 private:
  const LiveElement& e_;
  std::optional<std::uint64_t> states_;
  AxError states_code_ = kSuccess;
  std::optional<PlatformRole> platform_;
  std::optional<std::set<std::string>> interfaces_;
  std::optional<AxError> basics_code_;
  std::string name_, description_, identifier_;
  std::optional<Ref2> parent_;
  std::optional<AxError> extents_code_;
  Rect extents_;
};

TypeRef boolean(bool value) { return value ? &g_true : &g_false; }

TypeRef children_array(Reader& r, AxError& code, bool windows_only) {
  std::vector<Ref2> children;
  code = r.children(children);
  if (code != kSuccess) return nullptr;
  auto* array = new ArrayObject;
  const Pid pid = r.element().pid.load();
  for (const Ref2& child : children) {
    if (is_null_reference(child)) continue;
    auto* element = make_element(child, pid);
    if (windows_only) {
      Reader cr(*element);
      if (!is_window_role(cr.ax_role())) {
        release_ref(element);
        continue;
      }
    }
    array->items.push_back(element);
  }
  return array;
}

std::optional<Pid> active_window_pid();

// The attribute of an application's root accessible, or of any other.
AxError read_attribute(Reader& r, std::string_view name, TypeRef* out) {
  const LiveElement& e = r.element();
  if (e.kind == Kind::SystemWide) {
    if (name != "AXFocusedApplication") return kAttributeUnsupported;
    auto pid = active_window_pid();
    if (!pid) return kNoValue;
    auto app = application_of_pid(*pid);
    if (!app) return kNoValue;
    *out = make_element(*app, *pid);
    return kSuccess;
  }
  if (e.kind == Kind::MissingApplication) return kInvalidElement;

  PlatformRole platform;
  if (AxError code = r.platform(platform); code != kSuccess) return code;
  const std::string_view role = platform.role;
  const bool application = role == "AXApplication";

  if (name == "AXRole") {
    *out = create_string(role);
    return kSuccess;
  }
  if (name == "AXSubrole") {
    if (platform.subrole.empty()) return kNoValue;
    *out = create_string(platform.subrole);
    return kSuccess;
  }
  if (name == "AXTitle" || name == "AXDescription" || name == "AXIdentifier") {
    if (AxError code = r.basics(); code != kSuccess) return code;
    const std::string& text = name == "AXTitle"         ? r.name()
                              : name == "AXDescription" ? r.description()
                                                        : r.identifier();
    if (text.empty()) return kNoValue;
    *out = create_string(text);
    return kSuccess;
  }
  if (name == "AXParent") {
    if (AxError code = r.basics(); code != kSuccess) return code;
    const auto& parent = r.parent();
    if (application || !parent || is_null_reference(*parent) || parent->bus != e.bus)
      return kNoValue;
    *out = make_element(*parent, e.pid.load());
    return kSuccess;
  }
  if (name == "AXChildren" || (name == "AXWindows" && application)) {
    AxError code = kSuccess;
    TypeRef list = children_array(r, code, name == "AXWindows");
    if (code != kSuccess) return code;
    *out = list;
    return kSuccess;
  }
  if (name == "AXValue") {
    if (is_checkable_role(role)) {
      std::uint64_t bits = 0;
      if (AxError code = r.states(bits); code != kSuccess) return code;
      const bool on = (bits >> kChecked) & 1u || (role == "AXCheckBox" && (bits >> kPressed) & 1u);
      const bool mixed = (bits >> kIndeterminate) & 1u;
      *out = create_number(std::int64_t{mixed ? 2 : on ? 1 : 0});
      return kSuccess;
    }
    if (is_range_role(role) && r.has_interface(kValue)) {
      double value = 0;
      if (AxError code = r.value_property("CurrentValue", value); code != kSuccess) return code;
      *out = create_number(value);
      return kSuccess;
    }
    if (is_text_role(role) && r.has_interface(kText)) {
      std::string text;
      if (AxError code = r.text(text); code != kSuccess) return code;
      *out = create_string(text);
      return kSuccess;
    }
    return kAttributeUnsupported;
  }
  if ((name == "AXMinValue" || name == "AXMaxValue") && r.has_interface(kValue)) {
    double value = 0;
    if (AxError code =
            r.value_property(name == "AXMinValue" ? "MinimumValue" : "MaximumValue", value);
        code != kSuccess)
      return code;
    *out = create_number(value);
    return kSuccess;
  }
  if (name == "AXPosition" || name == "AXSize") {
    if (application) return kAttributeUnsupported;
    Rect rect;
    if (AxError code = r.extents(rect); code != kSuccess) return code;
    *out = name == "AXPosition" ? create_value(kValuePoint, &rect.origin)
                                : create_value(kValueSize, &rect.size);
    return kSuccess;
  }
  if (name == "AXFrontmost" && application) {
    AxError code = kSuccess;
    TypeRef windows = children_array(r, code, true);
    if (code != kSuccess) return code;
    bool active = false;
    for (TypeRef w : static_cast<const ArrayObject*>(windows)->items) {
      Reader wr(*static_cast<const LiveElement*>(w));
      active = active || wr.has_state(kActive);
    }
    release_ref(windows);
    *out = boolean(active);
    return kSuccess;
  }
  if (application) return kAttributeUnsupported;

  // Flags from the states.
  std::uint64_t bits = 0;
  auto flag = [&](State s) { return ((bits >> s) & 1u) != 0; };
  const bool is_flag = name == "AXEnabled" || name == "AXFocused" || name == "AXSelected" ||
                       name == "AXHidden" || name == "AXExpanded" || name == "AXModal" ||
                       name == "AXElementBusy" ||
                       (is_window_role(role) && (name == "AXMinimized" || name == "AXMain"));
  if (!is_flag) return kAttributeUnsupported;
  if (AxError code = r.states(bits); code != kSuccess) return code;
  if (name == "AXEnabled") {
    *out = boolean(flag(kEnabled) || flag(kSensitive));
  } else if (name == "AXFocused") {
    if (!flag(kFocusable)) return kAttributeUnsupported;
    *out = boolean(flag(kFocused));
  } else if (name == "AXSelected") {
    if (!flag(kSelectable)) return kAttributeUnsupported;
    *out = boolean(flag(kSelected));
  } else if (name == "AXHidden") {
    *out = boolean(!flag(kVisible) || (!flag(kShowing) && !flag(kIconified)));
  } else if (name == "AXExpanded") {
    if (!flag(kExpandable)) return kAttributeUnsupported;
    *out = boolean(flag(kExpanded));
  } else if (name == "AXModal") {
    *out = boolean(flag(kModal));
  } else if (name == "AXElementBusy") {
    *out = boolean(flag(kBusy));
  } else if (name == "AXMinimized") {
    *out = boolean(flag(kIconified));
  } else {  // AXMain
    *out = boolean(flag(kActive));
  }
  return kSuccess;
}

// --- actions ------------------------------------------------------------------------

struct ActionNames {
  AxError code = kSuccess;
  std::vector<std::string> names;  // the protocol's, by index
};

ActionNames action_names(const LiveElement& e) {
  ActionNames out;
  Message count_reply;
  out.code = get_property(e, kAction, "NActions", count_reply);
  if (out.code != kSuccess) return out;
  std::int32_t count = 0;
  if (sd_bus_message_read(count_reply.m, "v", "i", &count) <= 0) {
    out.code = kFailure;
    return out;
  }
  // The names, not the localized ones GetActions gives.
  for (std::int32_t i = 0; i < count && i < 64; ++i) {
    Message reply;
    out.code = call_on(e, kAction, "GetName", reply,
                       [&](sd_bus_message* m) { return sd_bus_message_append(m, "i", i); });
    if (out.code != kSuccess) return out;
    const char* name = nullptr;
    if (sd_bus_message_read(reply.m, "s", &name) < 0) {
      out.code = kFailure;
      return out;
    }
    out.names.emplace_back(name ? name : "");
  }
  return out;
}

// The protocol's names that stand for a press, in the order they are tried.
constexpr std::array<std::string_view, 4> kPressNames = {"click", "press", "activate", "jump"};

bool is_press_name(std::string_view name) {
  return std::find(kPressNames.begin(), kPressNames.end(), name) != kPressNames.end();
}

AxError bool_reply(AxError code, Message& reply) {
  if (code != kSuccess) return code;
  int ok = 0;
  if (sd_bus_message_read(reply.m, "b", &ok) < 0) return kFailure;
  return ok ? kSuccess : kCannotComplete;
}

// --- the X server's windows -----------------------------------------------------

std::mutex g_x_mutex;
x11::Connection& x_connection() {
  static x11::Connection* connection = new x11::Connection(std::string());
  return *connection;
}

struct XWindow {
  WindowId id = 0;
  Pid pid = 0;
  std::string title;
  std::string class_name;
  Rect bounds;
};

Atom atom(Display* dpy, const char* name) { return XInternAtom(dpy, name, False); }

std::optional<std::vector<unsigned long>> cardinals(Display* dpy, Window w, Atom property,
                                                    Atom type) {
  Atom actual = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(dpy, w, property, 0, 1 << 16, False, type, &actual, &format, &count,
                         &after, &data) != Success ||
      actual == None || format != 32) {
    if (data) XFree(data);
    return std::nullopt;
  }
  std::vector<unsigned long> out(reinterpret_cast<unsigned long*>(data),
                                 reinterpret_cast<unsigned long*>(data) + count);
  XFree(data);
  return out;
}

std::string utf8_property(Display* dpy, Window w, Atom property, Atom type) {
  Atom actual = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::string out;
  if (XGetWindowProperty(dpy, w, property, 0, 4096, False, type, &actual, &format, &count, &after,
                         &data) == Success &&
      data && format == 8)
    out.assign(reinterpret_cast<const char*>(data), count);
  if (data) XFree(data);
  return out;
}

// The top-level windows front to back: the window manager's stacking list,
// or its client list, or with no window manager the mapped children of the
// root that name their process.
std::optional<std::vector<XWindow>> x_windows() {
  std::lock_guard lock(g_x_mutex);
  Display* dpy = x_connection().get();
  if (!dpy) return std::nullopt;
  const Window root = DefaultRootWindow(dpy);
  const Atom pid_atom = atom(dpy, "_NET_WM_PID");
  std::vector<Window> ids;
  if (auto stacking = cardinals(dpy, root, atom(dpy, "_NET_CLIENT_LIST_STACKING"), XA_WINDOW)) {
    ids.assign(stacking->rbegin(), stacking->rend());
  } else if (auto clients = cardinals(dpy, root, atom(dpy, "_NET_CLIENT_LIST"), XA_WINDOW)) {
    ids.assign(clients->begin(), clients->end());
  } else {
    Window root_out = 0, parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    if (XQueryTree(dpy, root, &root_out, &parent, &children, &count) && children) {
      for (unsigned int i = count; i-- > 0;) {
        XWindowAttributes attributes;
        if (!XGetWindowAttributes(dpy, children[i], &attributes) ||
            attributes.map_state != IsViewable || attributes.override_redirect)
          continue;
        if (cardinals(dpy, children[i], pid_atom, XA_CARDINAL)) ids.push_back(children[i]);
      }
      XFree(children);
    }
  }
  const Atom name_atom = atom(dpy, "_NET_WM_NAME");
  const Atom utf8 = atom(dpy, "UTF8_STRING");
  std::vector<XWindow> out;
  for (Window w : ids) {
    XWindow window;
    window.id = static_cast<WindowId>(w);
    if (auto pid = cardinals(dpy, w, pid_atom, XA_CARDINAL); pid && !pid->empty())
      window.pid = static_cast<Pid>(pid->front());
    window.title = utf8_property(dpy, w, name_atom, utf8);
    if (window.title.empty()) window.title = utf8_property(dpy, w, XA_WM_NAME, XA_STRING);
    XClassHint hint{};
    if (XGetClassHint(dpy, w, &hint)) {
      if (hint.res_class) window.class_name = hint.res_class;
      if (hint.res_name) XFree(hint.res_name);
      if (hint.res_class) XFree(hint.res_class);
    }
    XWindowAttributes attributes;
    if (XGetWindowAttributes(dpy, w, &attributes)) {
      int x = 0, y = 0;
      Window child = 0;
      XTranslateCoordinates(dpy, w, root, 0, 0, &x, &y, &child);
      window.bounds = {{double(x), double(y)},
                       {double(attributes.width), double(attributes.height)}};
    } else {
      continue;  // gone while listed
    }
    out.push_back(std::move(window));
  }
  return out;
}

std::optional<Pid> x_active_window_pid() {
  std::lock_guard lock(g_x_mutex);
  Display* dpy = x_connection().get();
  if (!dpy) return std::nullopt;
  auto active = cardinals(dpy, DefaultRootWindow(dpy), atom(dpy, "_NET_ACTIVE_WINDOW"), XA_WINDOW);
  if (!active || active->empty() || active->front() == 0) return std::nullopt;
  auto pid = cardinals(dpy, active->front(), atom(dpy, "_NET_WM_PID"), XA_CARDINAL);
  if (!pid || pid->empty()) return std::nullopt;
  return static_cast<Pid>(pid->front());
}

// The process of the active window: the window manager's, else (no window
// manager) the first application with an active window.
std::optional<Pid> active_window_pid() {
  if (auto pid = x_active_window_pid()) return pid;
  for (const Ref2& app : applications()) {
    LiveElement element(Kind::Accessible, app.bus, app.path);
    Reader reader(element);
    std::vector<Ref2> windows;
    if (reader.children(windows) != kSuccess) continue;
    for (const Ref2& w : windows) {
      LiveElement window(Kind::Accessible, w.bus, w.path);
      Reader wr(window);
      if (wr.has_state(kActive)) {
        if (const Pid pid = pid_of_bus(app.bus)) return pid;
      }
    }
  }
  return std::nullopt;
}

// Raises the window and gives it the keyboard: through the window manager
// when there is one, else directly.
bool activate_x_window(WindowId id) {
  std::lock_guard lock(g_x_mutex);
  Display* dpy = x_connection().get();
  if (!dpy) return false;
  const Window root = DefaultRootWindow(dpy);
  if (cardinals(dpy, root, atom(dpy, "_NET_CLIENT_LIST"), XA_WINDOW)) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = id;
    event.xclient.message_type = atom(dpy, "_NET_ACTIVE_WINDOW");
    event.xclient.format = 32;
    event.xclient.data.l[0] = 2;  // from a pager: a direct request of the person
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(dpy, root, False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
  } else {
    XRaiseWindow(dpy, id);
    XSetInputFocus(dpy, id, RevertToParent, CurrentTime);
  }
  XSync(dpy, False);
  return true;
}

std::string process_name(Pid pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

// --- events ----------------------------------------------------------------------------

struct Registration {
  std::string notification;
  void* context;
};

struct LiveObserver;

// The observers and the pump's state. Never destroyed: an observer may be
// released while the process exits. The pump thread is joined before the
// next one starts, and when the process ends.
struct Observers {
  std::mutex mutex;
  std::vector<LiveObserver*> list;  // guarded by mutex
  bool pump_running = false;        // guarded by mutex
  bool stopping = false;            // guarded by mutex: the process is ending
  std::thread pump;                 // guarded by mutex: the last pump started
};
Observers& observers() {
  static Observers* all = new Observers;
  return *all;
}

struct LiveObserver : ObserverBase {
  LiveObserver(Pid p, std::string b, ObserverCallback cb)
      : ObserverBase(true, cb), pid(p), bus(std::move(b)) {}
  ~LiveObserver() override {
    std::lock_guard lock(observers().mutex);
    std::erase(observers().list, this);
  }
  const Pid pid;
  const std::string bus;
  mutable std::mutex mutex;
  std::vector<Registration> registrations;  // guarded by mutex
};

// The notification names an event stands for.
std::vector<std::string_view> notifications_of(std::string_view interface, std::string_view member,
                                               std::string_view detail, std::int32_t detail1) {
  if (interface == "org.a11y.atspi.Event.Focus" && member == "Focus")
    return {"AXFocusedUIElementChanged"};
  if (interface == "org.a11y.atspi.Event.Window") {
    if (member == "Create") return {"AXWindowCreated"};
    if (member == "Destroy") return {"AXUIElementDestroyed"};
    if (member == "Activate") return {"AXFocusedWindowChanged"};
    if (member == "Minimize") return {"AXWindowMiniaturized"};
    if (member == "Restore") return {"AXWindowDeminiaturized"};
    return {};
  }
  if (interface != "org.a11y.atspi.Event.Object") return {};
  if (member == "StateChanged") {
    if (detail == "focused" && detail1 != 0) return {"AXFocusedUIElementChanged"};
    if (detail == "checked" || detail == "pressed" || detail == "indeterminate")
      return {"AXValueChanged"};
    if (detail == "busy") return {"AXElementBusyChanged"};
    if (detail == "defunct" && detail1 != 0) return {"AXUIElementDestroyed"};
    return {};
  }
  if (member == "PropertyChange") {
    if (detail == "accessible-name") return {"AXTitleChanged"};
    if (detail == "accessible-value") return {"AXValueChanged"};
    return {};
  }
  if (member == "TextChanged") return {"AXValueChanged"};
  if (member == "TextSelectionChanged") return {"AXSelectedTextChanged"};
  if (member == "SelectionChanged") return {"AXSelectedChildrenChanged"};
  return {};
}

int on_event(sd_bus_message* m, void*, sd_bus_error*) {
  const char* sender = sd_bus_message_get_sender(m);
  const char* path = sd_bus_message_get_path(m);
  const char* interface = sd_bus_message_get_interface(m);
  const char* member = sd_bus_message_get_member(m);
  if (!sender || !path || !interface || !member) return 0;
  const char* detail = nullptr;
  std::int32_t detail1 = 0;
  if (sd_bus_message_read(m, "si", &detail, &detail1) < 0) detail = nullptr;
  const auto names = notifications_of(interface, member, detail ? detail : "", detail1);
  if (names.empty()) return 0;
  // The observers of the sender, each with a reference of ours; one whose
  // last reference is going is left alone.
  std::vector<std::pair<LiveObserver*, std::vector<Registration>>> targets;
  {
    std::lock_guard lock(observers().mutex);
    for (LiveObserver* o : observers().list) {
      if (o->bus != sender) continue;
      std::int64_t count = o->refs.load();
      do {
        if (count <= 0) break;
      } while (!o->refs.compare_exchange_weak(count, count + 1));
      if (count <= 0) continue;
      std::lock_guard olock(o->mutex);
      targets.emplace_back(o, o->registrations);
    }
  }
  const std::string bus = sender;
  const std::string object = path;
  for (auto& [o, registrations] : targets) {
    for (const Registration& r : registrations) {
      if (std::find(names.begin(), names.end(), r.notification) == names.end()) continue;
      retain_ref(o);
      const std::string name = r.notification;
      void* context = r.context;
      const Pid pid = o->pid;
      LiveObserver* observer = o;
      const bool queued = post_to_loop(*o, [observer, bus, object, name, context, pid] {
        TypeRef element = new LiveElement(Kind::Accessible, bus, object, pid);
        TypeRef text = create_string(name);
        observer->callback(observer, element, text, context);
        release_ref(text);
        release_ref(element);
        release_ref(observer);
      });
      if (!queued) release_ref(o);
    }
    release_ref(o);
  }
  return 0;
}

constexpr std::array<const char*, 11> kListenedEvents = {
    "focus:",
    "window:create",
    "window:destroy",
    "window:activate",
    "window:minimize",
    "window:restore",
    "object:state-changed",
    "object:property-change",
    "object:text-changed",
    "object:text-selection-changed",
    "object:selection-changed",
};

// Reads events while some observer exists; each wait is bounded, so the
// thread sees within a fraction of a second that the last one went.
void pump() {
  BusPtr bus;
  const std::string address = bus_address();
  if (!address.empty()) bus = open_bus(address);
  if (bus) {
    for (const char* interface : {"org.a11y.atspi.Event.Object", "org.a11y.atspi.Event.Window",
                                  "org.a11y.atspi.Event.Focus"}) {
      const std::string rule = std::string("type='signal',interface='") + interface + "'";
      sd_bus_add_match(bus.get(), nullptr, rule.c_str(), &on_event, nullptr);
    }
    // Applications send only the events some listener asked the registry for.
    for (const char* event : kListenedEvents) {
      Error error;
      Message reply;
      if (sd_bus_call_method(bus.get(), kRegistry, "/org/a11y/atspi/registry", kRegistry,
                             "RegisterEvent", &error.e, &reply.m, "sass", event, 0, "") < 0) {
        sd_bus_error_free(&error.e);
        sd_bus_call_method(bus.get(), kRegistry, "/org/a11y/atspi/registry", kRegistry,
                           "RegisterEvent", nullptr, nullptr, "s", event);
      }
    }
  }
  for (;;) {
    {
      std::lock_guard lock(observers().mutex);
      if (observers().list.empty() || !bus || observers().stopping) {
        observers().pump_running = false;
        return;
      }
    }
    const int r = sd_bus_process(bus.get(), nullptr);
    if (r < 0) {
      bus.reset();
      continue;
    }
    if (r > 0) continue;
    sd_bus_wait(bus.get(), std::chrono::microseconds(200ms).count());
  }
}

// Stops the pump and joins it when the process ends.
struct PumpOwner {
  ~PumpOwner() {
    std::thread last;
    {
      std::lock_guard lock(observers().mutex);
      observers().stopping = true;
      last = std::move(observers().pump);
    }
    if (last.joinable()) last.join();
  }
};

// Starts the pump unless it runs; called with observers().mutex held.
void ensure_pump_locked() {
  Observers& all = observers();
  if (all.pump_running || all.stopping) return;
  static PumpOwner owner;
  // A pump that is no longer running has let go of the mutex for good and
  // is only returning.
  if (all.pump.joinable()) all.pump.join();
  all.pump_running = true;
  try {
    all.pump = std::thread(pump);
  } catch (const std::system_error&) {
    all.pump_running = false;
  }
}

// Activates the window of a window accessible and waits a little for the
// application to see it active.
AxError raise_window(const LiveElement& e) {
  Reader reader(e);
  if (!is_window_role(reader.ax_role())) return kActionUnsupported;
  WindowId id = 0;
  if (AxError code = live::get_window(&e, &id); code != kSuccess) return code;
  if (!activate_x_window(id)) return kCannotComplete;
  const auto deadline = Clock::now() + 1s;
  for (;;) {
    Reader fresh(e);
    if (fresh.has_state(kActive)) return kSuccess;
    if (Clock::now() >= deadline) return kSuccess;  // asked; the window manager decides
    std::this_thread::sleep_for(20ms);
  }
}

}  // namespace

// --- the entry points -------------------------------------------------------------

bool same_element(TypeRef a, TypeRef b) {
  const LiveElement* x = as_live(a);
  const LiveElement* y = as_live(b);
  if (!x || !y || x->kind != y->kind) return false;
  if (x->kind == Kind::MissingApplication) return x->pid.load() == y->pid.load();
  return x->bus == y->bus && x->path == y->path;
}

std::size_t element_hash(TypeRef a) {
  const LiveElement* x = as_live(a);
  if (!x) return 0;
  if (x->kind == Kind::MissingApplication) return std::hash<Pid>()(x->pid.load());
  return std::hash<std::string>()(x->bus) * 31 + std::hash<std::string>()(x->path);
}

AxError copy_attribute_value(ElementRef element, StringRef attribute, TypeRef* value) {
  const LiveElement* e = as_live(element);
  const StringObject* name = as_string(attribute);
  if (!value || !name || !e) return kIllegalArgument;
  *value = nullptr;
  Reader reader(*e);
  return read_attribute(reader, name->text, value);
}

AxError copy_multiple_attribute_values(ElementRef element, ArrayRef attributes,
                                       std::uint32_t /*options*/, ArrayRef* values) {
  const LiveElement* e = as_live(element);
  if (!values || !attributes || attributes->type != kArrayType || !e) return kIllegalArgument;
  *values = nullptr;
  Reader reader(*e);
  // An element that cannot be reached at all fails the whole batch.
  if (e->kind == Kind::Accessible) {
    PlatformRole platform;
    if (AxError code = reader.platform(platform); code != kSuccess) return code;
  } else if (e->kind == Kind::MissingApplication) {
    return kInvalidElement;
  }
  auto* out = new ArrayObject;
  for (TypeRef item : static_cast<const ArrayObject*>(attributes)->items) {
    const StringObject* name = as_string(item);
    TypeRef value = nullptr;
    AxError code = name ? read_attribute(reader, name->text, &value) : kIllegalArgument;
    if (code == kSuccess && value) {
      out->items.push_back(value);
    } else {
      if (code == kSuccess) code = kNoValue;
      out->items.push_back(create_value(kValueError, &code));
    }
  }
  *values = out;
  return kSuccess;
}

AxError copy_action_names(ElementRef element, ArrayRef* names) {
  const LiveElement* e = as_live(element);
  if (!names || !e) return kIllegalArgument;
  *names = nullptr;
  if (e->kind != Kind::Accessible) return e->kind == Kind::SystemWide ? kSuccess : kInvalidElement;
  Reader reader(*e);
  auto* array = new ArrayObject;
  if (is_window_role(reader.ax_role())) array->items.push_back(create_string("AXRaise"));
  if (reader.has_interface(kAction)) {
    ActionNames found = action_names(*e);
    if (found.code != kSuccess && found.code != kAttributeUnsupported) {
      release_ref(array);
      return found.code;
    }
    bool press = false;
    for (const std::string& n : found.names) {
      if (is_press_name(n)) {
        if (!press) array->items.push_back(create_string("AXPress"));
        press = true;
      } else if (!n.empty()) {
        array->items.push_back(create_string(n));
      }
    }
  }
  *names = array;
  return kSuccess;
}

AxError perform_action(ElementRef element, StringRef action) {
  const LiveElement* e = as_live(element);
  const StringObject* name = as_string(action);
  if (!name || !e) return kIllegalArgument;
  if (e->kind != Kind::Accessible) return kActionUnsupported;
  if (name->text == "AXRaise") return raise_window(*e);
  ActionNames found = action_names(*e);
  if (found.code == kAttributeUnsupported) return kActionUnsupported;
  if (found.code != kSuccess) return found.code;
  std::optional<std::int32_t> index;
  if (name->text == "AXPress") {
    for (std::string_view wanted : kPressNames) {
      auto it = std::find(found.names.begin(), found.names.end(), wanted);
      if (it != found.names.end()) {
        index = static_cast<std::int32_t>(it - found.names.begin());
        break;
      }
    }
  } else {
    auto it = std::find(found.names.begin(), found.names.end(), name->text);
    if (it != found.names.end()) index = static_cast<std::int32_t>(it - found.names.begin());
  }
  if (!index) return kActionUnsupported;
  Message reply;
  return bool_reply(
      call_on(*e, kAction, "DoAction", reply,
              [&](sd_bus_message* m) { return sd_bus_message_append(m, "i", *index); }),
      reply);
}

AxError set_attribute_value(ElementRef element, StringRef attribute, TypeRef value) {
  const LiveElement* e = as_live(element);
  const StringObject* name = as_string(attribute);
  if (!name || !value || !e) return kIllegalArgument;
  if (e->kind != Kind::Accessible) return kInvalidElement;
  Reader reader(*e);
  const std::string& attr = name->text;
  Message reply;
  if (attr == "AXFrontmost") {
    // The application comes to the front with its active window, else its
    // first one.
    if (value->type != kBooleanType || !static_cast<const BooleanObject*>(value)->value)
      return kAttributeUnsupported;
    if (reader.ax_role() != "AXApplication") return kAttributeUnsupported;
    std::vector<Ref2> children;
    if (AxError code = reader.children(children); code != kSuccess) return code;
    const LiveElement* chosen = nullptr;
    std::vector<std::unique_ptr<LiveElement>> windows;
    for (const Ref2& child : children) {
      windows.push_back(
          std::make_unique<LiveElement>(Kind::Accessible, child.bus, child.path, e->pid.load()));
      Reader wr(*windows.back());
      if (!is_window_role(wr.ax_role())) continue;
      if (!chosen || wr.has_state(kActive)) chosen = windows.back().get();
      if (wr.has_state(kActive)) break;
    }
    if (!chosen) return kCannotComplete;
    return raise_window(*chosen);
  }
  if (attr == "AXFocused") {
    if (value->type != kBooleanType) return kIllegalArgument;
    if (!static_cast<const BooleanObject*>(value)->value) return kAttributeUnsupported;
    if (!reader.has_interface(kComponent)) return kAttributeUnsupported;
    if (AxError code = bool_reply(call_on(*e, kComponent, "GrabFocus", reply, kNoArguments), reply);
        code != kSuccess)
      return code;
    // The toolkit may take the focus a moment later (once its window is
    // active); wait a little for it to say so.
    const auto deadline = Clock::now() + 1s;
    for (;;) {
      Reader fresh(*e);
      if (fresh.has_state(kFocused) || Clock::now() >= deadline) return kSuccess;
      std::this_thread::sleep_for(20ms);
    }
  }
  if (attr == "AXValue") {
    if (const StringObject* text = as_string(value)) {
      if (!reader.has_interface(kEditableText)) return kAttributeUnsupported;
      return bool_reply(call_on(*e, kEditableText, "SetTextContents", reply,
                                [&](sd_bus_message* m) {
                                  return sd_bus_message_append(m, "s", text->text.c_str());
                                }),
                        reply);
    }
    double number = 0;
    if (!number_ref(value, kNumberFloat64, &number)) return kIllegalArgument;
    if (!reader.has_interface(kValue)) return kAttributeUnsupported;
    return call_on(*e, kProperties, "Set", reply, [&](sd_bus_message* m) {
      return sd_bus_message_append(m, "ssv", kValue, "CurrentValue", "d", number);
    });
  }
  if (attr == "AXSelectedText") {
    const StringObject* text = as_string(value);
    if (!text) return kIllegalArgument;
    if (!reader.has_interface(kEditableText)) return kAttributeUnsupported;
    // Inserted at the caret; the length counts bytes.
    std::int32_t caret = 0;
    {
      Message caret_reply;
      if (AxError code = get_property(*e, kText, "CaretOffset", caret_reply); code != kSuccess)
        return code;
      if (sd_bus_message_read(caret_reply.m, "v", "i", &caret) <= 0) return kFailure;
    }
    if (caret < 0) caret = 0;
    return bool_reply(call_on(*e, kEditableText, "InsertText", reply,
                              [&](sd_bus_message* m) {
                                return sd_bus_message_append(
                                    m, "isi", caret, text->text.c_str(),
                                    static_cast<std::int32_t>(text->text.size()));
                              }),
                      reply);
  }
  if (attr == "AXSelectedTextRange") {
    Range range;
    if (!value_get(value, kValueRange, &range)) return kIllegalArgument;
    if (!reader.has_interface(kText)) return kAttributeUnsupported;
    const auto start = static_cast<std::int32_t>(range.location);
    const auto end = static_cast<std::int32_t>(range.location + range.length);
    Message count_reply;
    std::int32_t selections = 0;
    if (call_on(*e, kText, "GetNSelections", count_reply, kNoArguments) == kSuccess)
      sd_bus_message_read(count_reply.m, "i", &selections);
    if (selections > 0)
      return bool_reply(call_on(*e, kText, "SetSelection", reply,
                                [&](sd_bus_message* m) {
                                  return sd_bus_message_append(m, "iii", 0, start, end);
                                }),
                        reply);
    return bool_reply(
        call_on(*e, kText, "AddSelection", reply,
                [&](sd_bus_message* m) { return sd_bus_message_append(m, "ii", start, end); }),
        reply);
  }
  return kAttributeUnsupported;
}

AxError is_attribute_settable(ElementRef element, StringRef attribute, std::uint8_t* settable) {
  const LiveElement* e = as_live(element);
  const StringObject* name = as_string(attribute);
  if (!name || !settable || !e) return kIllegalArgument;
  if (e->kind != Kind::Accessible) return kInvalidElement;
  Reader reader(*e);
  const std::string& attr = name->text;
  PlatformRole platform;
  if (AxError code = reader.platform(platform); code != kSuccess) return code;
  *settable = 0;
  if (attr == "AXFrontmost") {
    *settable = platform.role == "AXApplication";
  } else if (attr == "AXFocused") {
    *settable = reader.has_state(kFocusable) && reader.has_interface(kComponent);
  } else if (attr == "AXValue") {
    *settable = reader.has_interface(kEditableText) || reader.has_interface(kValue);
  } else if (attr == "AXSelectedText") {
    *settable = reader.has_interface(kEditableText);
  } else if (attr == "AXSelectedTextRange") {
    *settable = reader.has_interface(kText);
  } else if (attr == "AXMinimized" || attr == "AXPosition" || attr == "AXSize" ||
             attr == "AXFullScreen" || attr == "AXExpanded") {
    // Readable, never set here.
    if (!is_window_role(platform.role) && attr != "AXExpanded") return kAttributeUnsupported;
  } else {
    return kAttributeUnsupported;
  }
  return kSuccess;
}

ElementRef create_application(Pid pid) {
  if (auto app = application_of_pid(pid)) return make_element(*app, pid);
  return new LiveElement(Kind::MissingApplication, std::string(), std::string(), pid);
}

ElementRef create_system_wide() {
  return new LiveElement(Kind::SystemWide, std::string(), std::string());
}

AxError get_pid(ElementRef element, Pid* pid) {
  const LiveElement* e = as_live(element);
  if (!e || !pid) return kIllegalArgument;
  if (e->kind == Kind::SystemWide) return kIllegalArgument;
  if (e->pid.load() == 0 && e->kind == Kind::Accessible) e->pid = pid_of_bus(e->bus);
  if (e->pid.load() == 0) return kInvalidElement;
  *pid = e->pid.load();
  return kSuccess;
}

AxError set_messaging_timeout(ElementRef element, float seconds) {
  const LiveElement* e = as_live(element);
  if (!e || !(seconds >= 0)) return kIllegalArgument;
  e->timeout_us = static_cast<std::int64_t>(static_cast<double>(seconds) * 1e6);
  return kSuccess;
}

AxError get_window(ElementRef element, WindowId* window) {
  const LiveElement* e = as_live(element);
  if (!e || !window) return kIllegalArgument;
  if (e->kind != Kind::Accessible) return kInvalidElement;
  Reader reader(*e);
  PlatformRole platform;
  if (AxError code = reader.platform(platform); code != kSuccess) return code;
  if (!is_window_role(platform.role)) return kAttributeUnsupported;
  Pid pid = 0;
  if (AxError code = live::get_pid(element, &pid); code != kSuccess) return code;
  auto windows = x_windows();
  if (!windows) return kCannotComplete;
  std::vector<const XWindow*> candidates;
  for (const XWindow& w : *windows) {
    if (w.pid == pid) candidates.push_back(&w);
  }
  if (candidates.empty()) return kAttributeUnsupported;
  if (candidates.size() == 1) {
    *window = candidates.front()->id;
    return kSuccess;
  }
  // Several windows of one process: the one with the accessible's title and
  // the nearest place on the screen.
  reader.basics();
  Rect extents;
  const bool placed = reader.extents(extents) == kSuccess;
  const XWindow* best = nullptr;
  double best_score = 0;
  for (const XWindow* w : candidates) {
    double score = w->title == reader.name() ? 0 : 1e9;
    if (placed)
      score += std::abs(w->bounds.origin.x - extents.origin.x) +
               std::abs(w->bounds.origin.y - extents.origin.y) +
               std::abs(w->bounds.size.width - extents.size.width) +
               std::abs(w->bounds.size.height - extents.size.height);
    if (!best || score < best_score) {
      best = w;
      best_score = score;
    }
  }
  *window = best->id;
  return kSuccess;
}

bool is_process_trusted() {
  BusPtr session = open_session_bus();
  if (!session) return false;
  Error error;
  int enabled = 0;
  if (sd_bus_get_property_trivial(session.get(), "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Status",
                                  "IsEnabled", &error.e, 'b', &enabled) < 0)
    return false;
  return enabled != 0 && accessibility_bus() != nullptr;
}

ArrayRef window_list_copy(std::uint32_t options, WindowId relative_to) {
  auto windows = x_windows();
  if (!windows) return nullptr;
  // Owner names: the application's name on the accessibility bus, else its
  // window class, else the process's name.
  std::unordered_map<Pid, std::string> names;
  for (const Ref2& app : applications()) {
    const Pid pid = pid_of_bus(app.bus);
    if (pid == 0 || names.contains(pid)) continue;
    LiveElement element(Kind::Accessible, app.bus, app.path, pid);
    Reader reader(element);
    if (reader.basics() == kSuccess && !reader.name().empty()) names[pid] = reader.name();
  }
  constexpr std::uint32_t kIncludingWindow = 8;
  auto* list = new ArrayObject;
  for (const XWindow& w : *windows) {
    if ((options & kIncludingWindow) && w.id != relative_to) continue;
    auto* entry = new DictionaryObject;
    entry->add("kCGWindowNumber", create_number(std::int64_t{w.id}));
    entry->add("kCGWindowLayer", create_number(std::int64_t{0}));
    if (w.pid > 0) {
      entry->add("kCGWindowOwnerPID", create_number(std::int64_t{w.pid}));
      std::string owner = names.contains(w.pid) ? names[w.pid] : w.class_name;
      if (owner.empty()) owner = process_name(w.pid);
      entry->add("kCGWindowOwnerName", create_string(owner));
    }
    entry->add("kCGWindowName", create_string(w.title));
    entry->add("kCGWindowIsOnscreen", boolean(true));
    auto* bounds = new DictionaryObject;
    bounds->add("X", create_number(w.bounds.origin.x));
    bounds->add("Y", create_number(w.bounds.origin.y));
    bounds->add("Width", create_number(w.bounds.size.width));
    bounds->add("Height", create_number(w.bounds.size.height));
    entry->add("kCGWindowBounds", bounds);
    list->items.push_back(entry);
  }
  return list;
}

AxError observer_create(Pid pid, ObserverCallback callback, ObserverRef* observer) {
  if (!observer || !callback) return kIllegalArgument;
  *observer = nullptr;
  auto app = application_of_pid(pid);
  if (!app) return kInvalidElement;
  auto* created = new LiveObserver(pid, app->bus, callback);
  {
    std::lock_guard lock(observers().mutex);
    observers().list.push_back(created);
    ensure_pump_locked();
  }
  *observer = created;
  return kSuccess;
}

AxError observer_add_notification(ObserverRef observer, ElementRef element, StringRef notification,
                                  void* context) {
  const LiveElement* e = as_live(element);
  const StringObject* name = as_string(notification);
  if (!observer || !name || !e) return kIllegalArgument;
  auto* o = const_cast<LiveObserver*>(static_cast<const LiveObserver*>(observer));
  if (e->kind != Kind::Accessible || e->bus != o->bus) return kInvalidElement;
  std::lock_guard lock(o->mutex);
  o->registrations.push_back({name->text, context});
  return kSuccess;
}

AxError observer_remove_notification(ObserverRef observer, ElementRef element,
                                     StringRef notification) {
  const LiveElement* e = as_live(element);
  const StringObject* name = as_string(notification);
  if (!observer || !name || !e) return kIllegalArgument;
  auto* o = const_cast<LiveObserver*>(static_cast<const LiveObserver*>(observer));
  std::lock_guard lock(o->mutex);
  const auto before = o->registrations.size();
  std::erase_if(o->registrations,
                [&](const Registration& r) { return r.notification == name->text; });
  return before == o->registrations.size() ? kNoValue : kSuccess;
}

}  // namespace linux_host::accessibility::live
