// Internal to the AT-SPI backend (live.hpp): the buses, the elements and
// the reader of one accessible, shared by its parts:
//   live_bus.cpp         the accessibility bus, method calls, elements;
//   live_roles.cpp       the protocol's roles as the platform's;
//   live_attributes.cpp  the platform attributes and the action names;
//   live_windows.cpp     the X server's windows;
//   live_events.cpp      observers and the event pump;
//   live.cpp             the entry points.
#pragma once

#include "linux-host/facilities/atspi/live.hpp"
#include "linux-host/facilities/atspi/window_fit.hpp"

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

#include "linux-host/facilities/atspi/answers.hpp"
#include "linux-host/facilities/x11/x11_connection.hpp"
#include "pelm-base/src/invariant/mutex.hpp"

namespace linux_host::accessibility::live::internal {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

inline constexpr const char* kAccessible = "org.a11y.atspi.Accessible";
inline constexpr const char* kComponent = "org.a11y.atspi.Component";
inline constexpr const char* kText = "org.a11y.atspi.Text";
inline constexpr const char* kEditableText = "org.a11y.atspi.EditableText";
inline constexpr const char* kValue = "org.a11y.atspi.Value";
inline constexpr const char* kAction = "org.a11y.atspi.Action";
inline constexpr const char* kSelection = "org.a11y.atspi.Selection";
inline constexpr const char* kProperties = "org.freedesktop.DBus.Properties";
inline constexpr const char* kRegistry = "org.a11y.atspi.Registry";
inline constexpr const char* kRootPath = "/org/a11y/atspi/accessible/root";
inline constexpr const char* kNullPath = "/org/a11y/atspi/null";

// The time limit of one call to an application, unless the element was
// given another; the bus daemons' own calls get a short one.
inline constexpr auto kDefaultTimeout = 2s;
inline constexpr auto kDaemonTimeout = 1s;
// How long an application that let a call time out is answered "cannot
// complete" without being asked.
inline constexpr auto kUnresponsivePause = 5s;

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
std::string bus_address();
BusPtr open_bus(const std::string& address);
// The session bus (the user bus), with the daemons' time limit.
BusPtr open_session_bus();
// This thread's connection to the accessibility bus; nullptr without one.
sd_bus* accessibility_bus();
// Drops this thread's connection (it broke).
void drop_thread_bus();
// Whether an application that let a call time out is still left alone.
bool paused(const std::string& bus_name);
void pause_application(const std::string& bus_name);
AxError code_of(int r, const sd_bus_error& error);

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
  if (r == -ENOTCONN || r == -ECONNRESET) drop_thread_bus();
  return code_of(r, error.e);
}

inline constexpr auto kNoArguments = [](sd_bus_message*) { return 0; };

// --- elements ------------------------------------------------------------------

// An accessible; the desktop as a whole; an application that is not on the
// bus; and the two title-bar buttons of a window accessible (bus and path
// are the window's), which X11 windows do not have as accessibles of their
// own: the window manager closes and zooms them.
enum class Kind { Accessible, SystemWide, MissingApplication, CloseButton, ZoomButton };

struct LiveElement : ElementBase {
  LiveElement(Kind k, std::string b, std::string p, Pid known_pid = 0)
      : ElementBase(true), kind(k), bus(std::move(b)), path(std::move(p)), pid(known_pid) {}
  const Kind kind;
  const std::string bus;
  const std::string path;
  mutable std::atomic<Pid> pid;
  mutable std::atomic<std::int64_t> timeout_us{0};  // 0: the default
  mutable pelm_base::Mutex mutex;
  mutable std::optional<std::string> role_name PELM_GUARDED_BY(mutex);  // a role never changes
};

const LiveElement* as_live(TypeRef ref);
std::chrono::microseconds timeout_of(const LiveElement& e);

template <class Append>
AxError call_on(const LiveElement& e, const char* interface, const char* member, Message& reply,
                Append&& append) {
  if (e.kind != Kind::Accessible) return kInvalidElement;
  return call(e.bus, e.path, interface, member, timeout_of(e), reply, std::forward<Append>(append));
}

// A property of the element's accessible.
AxError get_property(const LiveElement& e, const char* interface, const char* name, Message& reply);
// Whether the application answers the properties' GetAll: Qt's toolkit
// (6.4) dies of it, so its accessibles are asked one property at a time.
bool answers_get_all(const std::string& bus_name);
Pid pid_of_bus(const std::string& bus_name);

// The answers' readers (answers.hpp).
using answers::read_reference;
using answers::read_reference_array;
using answers::Ref2;
// The applications on the accessibility bus.
std::vector<Ref2> applications();
std::optional<Ref2> application_of_pid(Pid pid);
LiveElement* make_element(const Ref2& ref, Pid pid = 0);
bool is_null_reference(const Ref2& ref);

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

inline bool is_window_role(std::string_view ax_role) { return ax_role == "AXWindow"; }
inline bool is_text_role(std::string_view ax_role) {
  return ax_role == "AXTextField" || ax_role == "AXSecureTextField" || ax_role == "AXTextArea" ||
         ax_role == "AXStaticText" || ax_role == "AXComboBox";
}
inline bool is_range_role(std::string_view ax_role) {
  return ax_role == "AXSlider" || ax_role == "AXScrollBar" || ax_role == "AXProgressIndicator" ||
         ax_role == "AXLevelIndicator" || ax_role == "AXIncrementor";
}
inline bool is_checkable_role(std::string_view ax_role) {
  return ax_role == "AXCheckBox" || ax_role == "AXRadioButton";
}

// Reads what a set of attribute reads needs of one accessible, each part

// Reads what a set of attribute reads needs of one accessible, each part
// asked at most once.
class Reader {
 public:
  explicit Reader(const LiveElement& e) : e_(e) {}

  AxError role_name(std::string& out) {
    {
      pelm_base::MutexLock lock(e_.mutex);
      if (e_.role_name) {
        out = *e_.role_name;
        return kSuccess;
      }
    }
    Message reply;
    if (AxError code = call_on(e_, kAccessible, "GetRoleName", reply, kNoArguments);
        code != kSuccess)
      return code;
    auto name = answers::read_string(reply.m);
    if (!name) return kFailure;
    out = std::move(*name);
    pelm_base::MutexLock lock(e_.mutex);
    e_.role_name = out;
    return kSuccess;
  }

  AxError states(std::uint64_t& out) {
    if (!states_) {
      Message reply;
      states_code_ = call_on(e_, kAccessible, "GetState", reply, kNoArguments);
      states_ = states_code_ == kSuccess ? answers::read_states(reply.m) : 0;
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
      if (call_on(e_, kAccessible, "GetInterfaces", reply, kNoArguments) == kSuccess)
        interfaces_ = answers::read_string_set(reply.m);
    }
    return interfaces_->contains(std::string(name));
  }

  // Name, description, parent and identifier in one read.
  AxError basics() {
    if (basics_code_) return *basics_code_;
    Message reply;
    if (e_.kind == Kind::Accessible && !answers_get_all(e_.bus)) return basics_one_by_one();
    AxError code = call_on(e_, kProperties, "GetAll", reply, [](sd_bus_message* m) {
      return sd_bus_message_append(m, "s", kAccessible);
    });
    if (code == kSuccess) basics_ = answers::read_basics(reply.m);
    basics_code_ = code;
    return code;
  }
  AxError basics_one_by_one() {
    Message name;
    const AxError code = get_property(e_, kAccessible, "Name", name);
    basics_code_ = code;
    if (code != kSuccess) return code;
    basics_.name = answers::read_string_property(name.m).value_or(std::string());
    Message description;
    if (get_property(e_, kAccessible, "Description", description) == kSuccess)
      basics_.description = answers::read_string_property(description.m).value_or(std::string());
    Message identifier;
    if (get_property(e_, kAccessible, "AccessibleId", identifier) == kSuccess)
      basics_.identifier = answers::read_string_property(identifier.m).value_or(std::string());
    Message parent;
    if (get_property(e_, kAccessible, "Parent", parent) == kSuccess)
      basics_.parent = answers::read_reference_property(parent.m);
    return code;
  }
  const std::string& name() { return (basics(), basics_.name); }
  const std::string& description() { return (basics(), basics_.description); }
  const std::string& identifier() { return (basics(), basics_.identifier); }
  const std::optional<Ref2>& parent() { return (basics(), basics_.parent); }

  AxError extents(Rect& out) {
    if (!extents_code_) {
      Message reply;
      extents_code_ = call_on(e_, kComponent, "GetExtents", reply, [](sd_bus_message* m) {
        return sd_bus_message_append(m, "u", 0u);  // screen coordinates
      });
      if (*extents_code_ == kSuccess) {
        const auto rect = answers::read_extents(reply.m);
        if (!rect) extents_code_ = kFailure;
        extents_ = rect.value_or(Rect{});
      }
    }
    out = extents_;
    return *extents_code_;
  }

  AxError text(std::string& out) {
    Message reply;
    AxError code = call_on(e_, kText, "GetText", reply,
                           [](sd_bus_message* m) { return sd_bus_message_append(m, "ii", 0, -1); });
    if (code != kSuccess) return code;
    auto t = answers::read_string(reply.m);
    if (!t) return kFailure;
    out = std::move(*t);
    return kSuccess;
  }

  AxError value_property(const char* name, double& out) {
    Message reply;
    AxError code = get_property(e_, kValue, name, reply);
    if (code != kSuccess) return code;
    const auto value = answers::read_double_property(reply.m);
    if (!value) return kFailure;
    out = *value;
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
  answers::Basics basics_;
  std::optional<AxError> extents_code_;
  Rect extents_;
};

TypeRef boolean(bool value);
TypeRef children_array(Reader& r, AxError& code, bool windows_only);
// The attribute of an application's root accessible, or of any other.
AxError read_attribute(Reader& r, std::string_view name, TypeRef* out);

// --- actions ------------------------------------------------------------------------

struct ActionNames {
  AxError code = kSuccess;
  std::vector<std::string> names;  // the protocol's, by index
};
ActionNames action_names(const LiveElement& e);
// The protocol's names of actions that press.
inline constexpr std::array<std::string_view, 4> kPressNames = {"click", "press", "activate",
                                                                "jump"};
bool is_press_name(std::string_view name);
// The protocol's names of actions that open a context menu.
inline constexpr std::array<std::string_view, 4> kShowMenuNames = {"showmenu", "show menu", "menu",
                                                                   "showContextMenu"};
AxError bool_reply(AxError code, Message& reply);

// --- the X server's windows -----------------------------------------------------

struct XWindow {
  WindowId id = 0;
  Pid pid = 0;
  std::string title;
  std::string class_name;
  Rect bounds;
};
std::optional<std::vector<XWindow>> x_windows();
std::optional<Pid> active_window_pid();
bool activate_x_window(WindowId id);
std::string process_name(Pid pid);

// What the X server and its window manager say of one top-level window.
// A window manager counts when it names itself as EWMH asks
// (_NET_SUPPORTING_WM_CHECK on the root and on its own window).
struct XWindowState {
  bool exists = false;
  bool manager = false;               // a window manager runs
  bool fullscreen_supported = false;  // it lists _NET_WM_STATE_FULLSCREEN
  bool close_supported = false;       // it lists _NET_CLOSE_WINDOW
  bool moveresize_supported = false;  // it lists _NET_MOVERESIZE_WINDOW
  bool takes_delete = false;          // WM_PROTOCOLS has WM_DELETE_WINDOW
  bool viewable = false;
  bool minimized = false;  // WM_STATE iconic, or _NET_WM_STATE_HIDDEN
  bool fullscreen = false;
  // The window manager's frame around the window: left, right, top, bottom.
  std::array<long, 4> frame{};
  // The steps, minimum and maximum of its size (WM_NORMAL_HINTS), and the
  // size of the screen it is on (the root window's).
  window_fit::SizeHints size_hints;
  Size screen;
};
XWindowState x_window_state(WindowId id);
// Each sends one request and returns whether it could be sent; the window
// manager (or, without one, the X server) decides what happens.
bool x_iconify(WindowId id);
bool x_map(WindowId id);
bool x_set_fullscreen(WindowId id, bool on);
bool x_close(WindowId id);
// Moves the frame's top-left corner to `origin` and sizes the client to
// `size` (either may be absent).
bool x_move_resize(WindowId id, std::optional<Point> origin, std::optional<Size> size);
// The context-menu key, pressed and released through XTest.
bool x_press_menu_key();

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
  pelm_base::Mutex mutex;
  std::vector<LiveObserver*> list PELM_GUARDED_BY(mutex);
  bool pump_running PELM_GUARDED_BY(mutex) = false;
  bool stopping PELM_GUARDED_BY(mutex) = false;  // the process is ending
  std::thread pump PELM_GUARDED_BY(mutex);       // the last pump started
};
Observers& observers();

struct LiveObserver : ObserverBase {
  LiveObserver(Pid p, std::string b, ObserverCallback cb)
      : ObserverBase(true, cb), pid(p), bus(std::move(b)) {}
  ~LiveObserver() override {
    pelm_base::MutexLock lock(observers().mutex);
    std::erase(observers().list, this);
  }
  const Pid pid;
  const std::string bus;
  mutable pelm_base::Mutex mutex;
  std::vector<Registration> registrations PELM_GUARDED_BY(mutex);
};
// Starts the pump unless it runs; called with observers().mutex held.
void ensure_pump_locked() PELM_REQUIRES(observers().mutex);

// --- windows of no known place (live.cpp) -------------------------------------

// A Wayland compositor tells no client where another client's window is, nor
// lets it move or raise one: such a window is named by an id of the screen
// capture's unplaced range, made from the accessible's identity, so that the
// window list and the window id of one window agree.
WindowId unplaced_window_id(const LiveElement& window);
// Whether `id` names a window of no known place.
bool is_unplaced(WindowId id);
// Whether the element's application shows its windows where the desktop's
// coordinates say: always outside a Wayland desktop, there only an X client
// (of Xwayland). A Wayland client's toolkit knows no place of its windows,
// and its "screen" coordinates are its window's.
bool placed_application(const LiveElement& e);
// Logs once per process, with the Linux cause, why the desktop refused
// what the caller answers with a fixed code (`what` names the refusal).
void note_limit(std::string_view what, std::string_view cause);
// Activates the window of a window accessible and waits a little for the
// application to see it active.
AxError raise_window(const LiveElement& e);

// --- window actions (live_window_actions.cpp) -----------------------------------

// How long a request to the window manager may take to show: past it, the
// request was ignored.
inline constexpr auto kWindowManagerWait = 2s;

// The attributes and actions of windows that the X server answers:
// AXMinimized, AXFullScreen, AXPosition, AXSize, AXCloseButton and
// AXZoomButton. Each answers nothing for a name or an element it does not
// take, so that the caller goes on to the accessible's own.
std::optional<AxError> read_window_attribute(Reader& r, std::string_view name, TypeRef* out);
std::optional<AxError> window_attribute_settable(Reader& r, std::string_view name,
                                                 std::uint8_t* settable);
std::optional<AxError> set_window_attribute(Reader& r, std::string_view name, TypeRef value);
// A title-bar button (Kind::CloseButton or Kind::ZoomButton).
AxError read_button_attribute(const LiveElement& button, std::string_view name, TypeRef* out);
AxError press_button(const LiveElement& button);

// --- controls (live_controls.cpp) -----------------------------------------------

// AXExpanded set through the accessible's action, AXShowMenu, AXIncrement
// and AXDecrement, the menu bar of an application and the selected
// children of a container.
AxError set_expanded(Reader& r, bool expanded);
bool expanded_settable(Reader& r);
AxError show_menu(Reader& r, const ActionNames& names);
AxError step_value(Reader& r, const ActionNames& names, bool up);
bool steps_value(Reader& r);
AxError menu_bar_of(Reader& application, TypeRef* out);
AxError selected_children(Reader& r, TypeRef* out);

}  // namespace linux_host::accessibility::live::internal
