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

#include "linux-host/desktop/screen_capture.hpp"
#include "linux-host/facilities/atspi/live_internal.hpp"
#include "linux-host/facilities/atspi/status.hpp"
#include "pelm-base/src/log/log.hpp"

namespace linux_host::accessibility::live {

using namespace internal;

// --- windows of no known place --------------------------------------------------------

WindowId internal::unplaced_window_id(const LiveElement& window) {
  return screen_capture::kUnplacedWindowBase |
         static_cast<WindowId>(element_hash(&window) & 0xFFFFFF);
}

bool internal::is_unplaced(WindowId id) {
  return (id & screen_capture::kUnplacedWindowBase) == screen_capture::kUnplacedWindowBase;
}

bool internal::placed_application(const LiveElement& e) {
  if (!screen_capture::unplaced_windows()) return true;
  // An application stays an X client or a Wayland one; one that is not
  // listed yet may still map its X window, so a no is asked again later.
  static std::mutex mutex;
  static std::unordered_map<std::string, Clock::time_point> unplaced;  // guarded
  static std::set<std::string, std::less<>> placed;                    // guarded
  {
    std::lock_guard lock(mutex);
    if (placed.contains(e.bus)) return true;
    if (auto it = unplaced.find(e.bus); it != unplaced.end() && Clock::now() - it->second < 1s)
      return false;
  }
  const Pid pid = e.pid.load() != 0 ? e.pid.load() : pid_of_bus(e.bus);
  const auto windows = x_windows();
  const bool x_client =
      pid != 0 && windows &&
      std::any_of(windows->begin(), windows->end(), [&](const XWindow& w) { return w.pid == pid; });
  std::lock_guard lock(mutex);
  if (x_client) {
    placed.insert(e.bus);
  } else {
    unplaced[e.bus] = Clock::now();
  }
  return x_client;
}

void internal::note_limit(std::string_view what, std::string_view cause) {
  static std::mutex mutex;
  static std::set<std::string, std::less<>> said;
  {
    std::lock_guard lock(mutex);
    const std::string key = std::string(what) + '\0' + std::string(cause);
    if (!said.insert(key).second) return;
  }
  PELM_INFO("linux_host::accessibility", "the desktop refuses", {"what", what}, {"cause", cause});
}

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
  return (std::hash<std::string>()(x->bus) * 31 + std::hash<std::string>()(x->path)) * 7 +
         static_cast<std::size_t>(x->kind);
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
  if (e->kind == Kind::CloseButton || e->kind == Kind::ZoomButton) {
    TypeRef press = create_string("AXPress");
    *names = create_array(&press, 1);
    release_ref(press);
    return kSuccess;
  }
  if (e->kind != Kind::Accessible) return e->kind == Kind::SystemWide ? kSuccess : kInvalidElement;
  Reader reader(*e);
  auto* array = new ArrayObject;
  std::set<std::string> listed;
  auto add = [&](std::string_view name) {
    if (listed.emplace(name).second) array->items.push_back(create_string(name));
  };
  if (is_window_role(reader.ax_role())) add("AXRaise");
  if (reader.has_interface(kAction)) {
    ActionNames found = action_names(*e);
    if (found.code != kSuccess && found.code != kAttributeUnsupported) {
      release_ref(array);
      return found.code;
    }
    for (const std::string& n : found.names) {
      if (is_press_name(n)) {
        add("AXPress");
      } else if (std::find(kShowMenuNames.begin(), kShowMenuNames.end(), n) !=
                 kShowMenuNames.end()) {
        add("AXShowMenu");
      } else if (n == "increment" || n == "decrement") {
        add(n == "increment" ? "AXIncrement" : "AXDecrement");
      } else if (!n.empty()) {
        add(n);
      }
    }
  }
  if (steps_value(reader)) {
    add("AXIncrement");
    add("AXDecrement");
  }
  *names = array;
  return kSuccess;
}

AxError perform_action(ElementRef element, StringRef action) {
  const LiveElement* e = as_live(element);
  const StringObject* name = as_string(action);
  if (!name || !e) return kIllegalArgument;
  if (e->kind == Kind::CloseButton || e->kind == Kind::ZoomButton)
    return name->text == "AXPress" ? press_button(*e) : kActionUnsupported;
  if (e->kind != Kind::Accessible) return kActionUnsupported;
  if (name->text == "AXRaise") return raise_window(*e);
  if (name->text == "AXShowMenu" || name->text == "AXIncrement" || name->text == "AXDecrement") {
    Reader reader(*e);
    const ActionNames found = reader.has_interface(kAction) ? action_names(*e) : ActionNames{};
    if (found.code != kSuccess && found.code != kAttributeUnsupported) return found.code;
    if (name->text == "AXShowMenu") return show_menu(reader, found);
    return step_value(reader, found, name->text == "AXIncrement");
  }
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
  if (e->kind == Kind::CloseButton || e->kind == Kind::ZoomButton) return kAttributeUnsupported;
  if (e->kind != Kind::Accessible) return kInvalidElement;
  Reader reader(*e);
  const std::string& attr = name->text;
  Message reply;
  if (auto window = set_window_attribute(reader, attr, value)) return *window;
  if (attr == "AXExpanded") {
    if (value->type != kBooleanType) return kIllegalArgument;
    return set_expanded(reader, static_cast<const BooleanObject*>(value)->value);
  }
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
      const auto answered = answers::read_int_property(caret_reply.m);
      if (!answered) return kFailure;
      caret = *answered;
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
      selections = answers::read_int(count_reply.m).value_or(0);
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
  if (e->kind == Kind::CloseButton || e->kind == Kind::ZoomButton) {
    *settable = 0;
    return kSuccess;
  }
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
  } else if (auto window = window_attribute_settable(reader, attr, settable)) {
    if (*window == kSuccess && !*settable) {
      WindowId id = 0;
      if (live::get_window(element, &id) == kSuccess && is_unplaced(id))
        note_limit("window move, size, minimize and full screen",
                   "the Wayland compositor lets no client place, size, minimize or zoom another "
                   "client's window");
    }
    return *window;
  } else if (attr == "AXExpanded") {
    *settable = expanded_settable(reader);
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
  if (e->pid.load() == 0 && !e->bus.empty()) e->pid = pid_of_bus(e->bus);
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
  const auto windows = x_windows();
  std::vector<const XWindow*> candidates;
  if (windows) {
    for (const XWindow& w : *windows) {
      if (w.pid == pid) candidates.push_back(&w);
    }
  }
  if (candidates.empty() && screen_capture::unplaced_windows()) {
    // A window of the compositor's own clients: named, but of no known place.
    *window = unplaced_window_id(*e);
    screen_capture::note_unplaced_window(*window, pid);
    return kSuccess;
  }
  if (!windows) return kCannotComplete;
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
  // The same test as the permission store's, and a connection of our own.
  const std::string problem = desktop_accessibility_problem();
  if (!problem.empty()) {
    note_limit("accessibility refused", problem);
    return false;
  }
  if (accessibility_bus() == nullptr) {
    note_limit("accessibility refused", "the accessibility bus refuses a connection");
    return false;
  }
  return true;
}

namespace {

// One window of the list as the platform's window list has it.
struct ListedWindow {
  WindowId id = 0;
  Pid pid = 0;
  std::string owner;
  std::string title;
  std::optional<Rect> bounds;  // none: a window of no known place
};

DictionaryObject* window_entry(const ListedWindow& w) {
  auto* entry = new DictionaryObject;
  entry->add("kCGWindowNumber", create_number(std::int64_t{w.id}));
  entry->add("kCGWindowLayer", create_number(std::int64_t{0}));
  if (w.pid > 0) {
    entry->add("kCGWindowOwnerPID", create_number(std::int64_t{w.pid}));
    entry->add("kCGWindowOwnerName", create_string(w.owner));
  }
  entry->add("kCGWindowName", create_string(w.title));
  entry->add("kCGWindowIsOnscreen", boolean(true));
  if (w.bounds) {
    auto* bounds = new DictionaryObject;
    bounds->add("X", create_number(w.bounds->origin.x));
    bounds->add("Y", create_number(w.bounds->origin.y));
    bounds->add("Width", create_number(w.bounds->size.width));
    bounds->add("Height", create_number(w.bounds->size.height));
    entry->add("kCGWindowBounds", bounds);
  }
  return entry;
}

// The window accessibles of the applications on the bus that the X server
// does not list (a Wayland compositor's own clients), in the registry's
// order, each with its application's name.
std::vector<ListedWindow> unplaced_windows_of(const std::vector<Ref2>& apps,
                                              const std::set<Pid>& listed) {
  std::vector<ListedWindow> out;
  for (const Ref2& app : apps) {
    const Pid pid = pid_of_bus(app.bus);
    if (pid == 0 || listed.contains(pid)) continue;
    LiveElement application(Kind::Accessible, app.bus, app.path, pid);
    Reader reader(application);
    std::vector<Ref2> children;
    if (reader.children(children) != kSuccess) continue;
    reader.basics();
    const std::string owner = reader.name().empty() ? process_name(pid) : reader.name();
    for (const Ref2& child : children) {
      if (is_null_reference(child)) continue;
      LiveElement window(Kind::Accessible, child.bus, child.path, pid);
      Reader wr(window);
      if (!is_window_role(wr.ax_role())) continue;
      wr.basics();
      ListedWindow w{unplaced_window_id(window), pid, owner, wr.name(), std::nullopt};
      screen_capture::note_unplaced_window(w.id, pid);
      out.push_back(std::move(w));
    }
  }
  return out;
}

}  // namespace

ArrayRef window_list_copy(std::uint32_t options, WindowId relative_to) {
  auto windows = x_windows();
  // In a Wayland desktop the X server (Xwayland), when there is one, shows
  // only its own clients: the compositor's are the windows on the
  // accessibility bus.
  const bool unplaced = screen_capture::unplaced_windows();
  if (!windows && !unplaced) {
    note_limit("no window listed", "the X server of DISPLAY does not answer");
    return nullptr;
  }
  const std::vector<Ref2> apps = applications();
  // Owner names: the application's name on the accessibility bus, else its
  // window class, else the process's name.
  std::unordered_map<Pid, std::string> names;
  for (const Ref2& app : apps) {
    const Pid pid = pid_of_bus(app.bus);
    if (pid == 0 || names.contains(pid)) continue;
    LiveElement element(Kind::Accessible, app.bus, app.path, pid);
    Reader reader(element);
    if (reader.basics() == kSuccess && !reader.name().empty()) names[pid] = reader.name();
  }
  std::vector<ListedWindow> listed;
  std::set<Pid> x_pids;
  for (const XWindow& w : windows ? *windows : std::vector<XWindow>{}) {
    std::string owner = names.contains(w.pid) ? names[w.pid] : w.class_name;
    if (owner.empty() && w.pid > 0) owner = process_name(w.pid);
    listed.push_back({w.id, w.pid, std::move(owner), w.title, w.bounds});
    if (w.pid > 0) x_pids.insert(w.pid);
  }
  if (unplaced) {
    auto more = unplaced_windows_of(apps, x_pids);
    listed.insert(listed.end(), std::make_move_iterator(more.begin()),
                  std::make_move_iterator(more.end()));
  }
  if (listed.empty())
    note_limit("no window listed",
               unplaced ? "no application on the accessibility bus shows a window, and no X "
                          "server lists one"
                        : "the X server lists no application window");
  constexpr std::uint32_t kIncludingWindow = 8;
  auto* list = new ArrayObject;
  for (const ListedWindow& w : listed) {
    if ((options & kIncludingWindow) && w.id != relative_to) continue;
    list->items.push_back(window_entry(w));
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
    pelm_base::MutexLock lock(observers().mutex);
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
  pelm_base::MutexLock lock(o->mutex);
  o->registrations.push_back({name->text, context});
  return kSuccess;
}

AxError observer_remove_notification(ObserverRef observer, ElementRef element,
                                     StringRef notification) {
  const LiveElement* e = as_live(element);
  const StringObject* name = as_string(notification);
  if (!observer || !name || !e) return kIllegalArgument;
  auto* o = const_cast<LiveObserver*>(static_cast<const LiveObserver*>(observer));
  pelm_base::MutexLock lock(o->mutex);
  const auto before = o->registrations.size();
  std::erase_if(o->registrations,
                [&](const Registration& r) { return r.notification == name->text; });
  return before == o->registrations.size() ? kNoValue : kSuccess;
}

}  // namespace linux_host::accessibility::live
