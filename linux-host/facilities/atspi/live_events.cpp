#include "linux-host/facilities/atspi/live_internal.hpp"

namespace linux_host::accessibility::live::internal {

Observers& observers() {
  static Observers* all = new Observers;
  return *all;
}

// The notification an event stands for, and the roles of its source that
// it needs: AT-SPI has one "showing" change for every kind of element and
// one selection change for every container, and a toolkit may open a menu
// in a popup window of its own (GTK does: the window is created, the menu
// in it never reports itself shown, but hidden when it closes).
enum class Roles { Any, Menu, MenuWindow, Rows, NotRows };
struct Candidate {
  std::string_view notification;
  Roles roles = Roles::Any;
};

std::vector<Candidate> notifications_of(std::string_view interface, std::string_view member,
                                        std::string_view detail, std::int32_t detail1) {
  if (interface == "org.a11y.atspi.Event.Focus" && member == "Focus")
    return {{"AXFocusedUIElementChanged"}};
  if (interface == "org.a11y.atspi.Event.Window") {
    if (member == "Create") return {{"AXWindowCreated"}, {"AXMenuOpened", Roles::MenuWindow}};
    if (member == "Destroy") return {{"AXUIElementDestroyed"}};
    if (member == "Activate") return {{"AXFocusedWindowChanged"}};
    if (member == "Minimize") return {{"AXWindowMiniaturized"}};
    if (member == "Restore") return {{"AXWindowDeminiaturized"}};
    return {};
  }
  if (interface != "org.a11y.atspi.Event.Object") return {};
  if (member == "StateChanged") {
    if (detail == "focused" && detail1 != 0) return {{"AXFocusedUIElementChanged"}};
    if (detail == "checked" || detail == "pressed" || detail == "indeterminate")
      return {{"AXValueChanged"}};
    if (detail == "busy") return {{"AXElementBusyChanged"}};
    if (detail == "defunct" && detail1 != 0) return {{"AXUIElementDestroyed"}};
    if (detail == "showing") return {{detail1 != 0 ? "AXMenuOpened" : "AXMenuClosed", Roles::Menu}};
    return {};
  }
  if (member == "PropertyChange") {
    if (detail == "accessible-name") return {{"AXTitleChanged"}};
    if (detail == "accessible-value") return {{"AXValueChanged"}};
    return {};
  }
  if (member == "TextChanged") return {{"AXValueChanged"}};
  if (member == "TextSelectionChanged") return {{"AXSelectedTextChanged"}};
  if (member == "SelectionChanged")
    return {{"AXSelectedRowsChanged", Roles::Rows}, {"AXSelectedChildrenChanged", Roles::NotRows}};
  if (member == "Announcement") return {{"AXAnnouncementRequested"}};
  return {};
}

bool is_menu_role(std::string_view role) { return role == "menu" || role == "popup menu"; }

// The element a candidate is about, when its source has the roles it needs
// (a menu window's menu, else the source); asked on the observer's thread,
// not the pump's.
std::optional<std::string> event_object(Roles roles, const LiveElement& source) {
  if (roles == Roles::Any) return source.path;
  Reader reader(source);
  std::string role;
  if (reader.role_name(role) != kSuccess) return std::nullopt;
  switch (roles) {
    case Roles::Menu:
      return is_menu_role(role) ? std::optional(source.path) : std::nullopt;
    case Roles::MenuWindow: {
      std::vector<Ref2> children;
      if (role != "window" || reader.children(children) != kSuccess || children.size() != 1)
        return std::nullopt;
      LiveElement child(Kind::Accessible, children.front().bus, children.front().path,
                        source.pid.load());
      std::string child_role;
      if (Reader(child).role_name(child_role) != kSuccess || !is_menu_role(child_role))
        return std::nullopt;
      return children.front().path;
    }
    default: {
      const bool rows = role == "table" || role == "tree table" || role == "tree";
      return (roles == Roles::Rows) == rows ? std::optional(source.path) : std::nullopt;
    }
  }
}

int on_event(sd_bus_message* m, void*, sd_bus_error*) {
  const char* sender = sd_bus_message_get_sender(m);
  const char* path = sd_bus_message_get_path(m);
  const char* interface = sd_bus_message_get_interface(m);
  const char* member = sd_bus_message_get_member(m);
  if (!sender || !path || !interface || !member) return 0;
  const answers::EventDetail detail = answers::read_event_detail(m);
  const auto candidates = notifications_of(interface, member, detail.kind, detail.detail1);
  if (candidates.empty()) return 0;
  // The observers of the sender, each with a reference of ours; one whose
  // last reference is going is left alone.
  std::vector<std::pair<LiveObserver*, std::vector<Registration>>> targets;
  {
    pelm_base::MutexLock lock(observers().mutex);
    for (LiveObserver* o : observers().list) {
      if (o->bus != sender) continue;
      std::int64_t count = o->refs.load();
      do {
        if (count <= 0) break;
      } while (!o->refs.compare_exchange_weak(count, count + 1));
      if (count <= 0) continue;
      pelm_base::MutexLock olock(o->mutex);
      targets.emplace_back(o, o->registrations);
    }
  }
  const std::string bus = sender;
  const std::string object = path;
  for (auto& [o, registrations] : targets) {
    for (const Registration& r : registrations) {
      auto candidate = std::find_if(candidates.begin(), candidates.end(), [&](const Candidate& c) {
        return c.notification == r.notification;
      });
      if (candidate == candidates.end()) continue;
      retain_ref(o);
      const std::string name = r.notification;
      const Roles roles = candidate->roles;
      void* context = r.context;
      const Pid pid = o->pid;
      LiveObserver* observer = o;
      const bool queued = post_to_loop(*o, [observer, bus, object, name, roles, context, pid] {
        const LiveElement source(Kind::Accessible, bus, object, pid);
        const auto about = event_object(roles, source);
        if (!about) {
          release_ref(observer);
          return;
        }
        TypeRef element = new LiveElement(Kind::Accessible, bus, *about, pid);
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

constexpr std::array<const char*, 12> kListenedEvents = {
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
    "object:announcement",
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
      pelm_base::MutexLock lock(observers().mutex);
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
      pelm_base::MutexLock lock(observers().mutex);
      observers().stopping = true;
      last = std::move(observers().pump);
    }
    if (last.joinable()) last.join();
  }
};

void ensure_pump_locked() {
  Observers& all = observers();
  all.mutex.assert_held();  // the caller's, taken as observers().mutex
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

AxError raise_window(const LiveElement& e) {
  Reader reader(e);
  if (!is_window_role(reader.ax_role())) return kActionUnsupported;
  WindowId id = 0;
  if (AxError code = live::get_window(&e, &id); code != kSuccess) return code;
  if (is_unplaced(id)) {
    // No client may raise another's window on a Wayland desktop: one that
    // is active already needs nothing, any other cannot be activated.
    if (reader.has_state(kActive)) return kSuccess;
    note_limit("window activation",
               "the Wayland compositor lets no client raise or focus another client's window");
    return kActionUnsupported;
  }
  if (!activate_x_window(id)) return kCannotComplete;
  const auto deadline = Clock::now() + 1s;
  for (;;) {
    Reader fresh(e);
    if (fresh.has_state(kActive)) return kSuccess;
    if (Clock::now() >= deadline) return kSuccess;  // asked; the window manager decides
    std::this_thread::sleep_for(20ms);
  }
}

}  // namespace linux_host::accessibility::live::internal
