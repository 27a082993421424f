// The accessibility system of the desktop, as the accessibility library's
// native shim sees it: reference-counted values (texts, numbers, flags,
// arrays, dictionaries, geometry values), user-interface elements of running
// applications with attributes and actions, the window list, the trust
// check, observers and run loops.
//
// On the desktop these calls are answered over AT-SPI 2 (live.cpp): the
// applications on the accessibility bus, their accessibles (an element is
// one accessible, named by its bus name and object path), and the X
// server's window list. Builds with tests also take a fixture backend
// through a seam (FixtureBackend, at the end): the test doubles' fixture
// (linux-host/test_doubles/accessibility/fixture.md), a JSON description of
// applications, windows and elements that tests load in-process
// (load_fixture) and a child process finds through the environment
// variable PELM_AX_FIXTURE (a file path); while a fixture is in force it
// answers, else the desktop does.
//
// Ownership works as on the platform: "copy" and "create" functions hand out
// one reference that the caller releases; "get" functions lend one.
// A raised PlatformException stands for the platform's own exception object
// thrown out of a call into a misbehaving application; the shim catches it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pelm-base/src/expected.hpp"
#include "pelm-base/src/json/value.hpp"

namespace linux_host::accessibility {

struct Object;

using TypeId = std::uint64_t;
using Index = std::int64_t;
using AxError = std::int32_t;
using Pid = std::int32_t;
using WindowId = std::uint32_t;

// Every value is a reference to an Object; the names say what the callee
// expects to find there.
using TypeRef = const Object*;
using StringRef = const Object*;
using NumberRef = const Object*;
using BooleanRef = const Object*;
using ArrayRef = const Object*;
using DictionaryRef = const Object*;
using ElementRef = const Object*;
using ValueRef = const Object*;
using ObserverRef = const Object*;
using RunLoopRef = const Object*;
using RunLoopSourceRef = const Object*;

// Result codes of the element functions.
inline constexpr AxError kSuccess = 0;
inline constexpr AxError kFailure = -25200;
inline constexpr AxError kIllegalArgument = -25201;
inline constexpr AxError kInvalidElement = -25202;
inline constexpr AxError kCannotComplete = -25204;
inline constexpr AxError kAttributeUnsupported = -25205;
inline constexpr AxError kActionUnsupported = -25206;
inline constexpr AxError kNotImplemented = -25208;
inline constexpr AxError kApiDisabled = -25211;
inline constexpr AxError kNoValue = -25212;

// Kinds of geometry value.
enum ValueType : std::int32_t {
  kValueIllegal = 0,
  kValuePoint = 1,
  kValueSize = 2,
  kValueRect = 3,
  kValueRange = 4,
  kValueError = 5,
};
struct Point {
  double x = 0;
  double y = 0;
};
struct Size {
  double width = 0;
  double height = 0;
};
struct Rect {
  Point origin;
  Size size;
};
struct Range {
  Index location = 0;
  Index length = 0;
};

// Number kinds a number can be read as.
enum NumberType : std::int32_t {
  kNumberSInt32 = 3,
  kNumberSInt64 = 4,
  kNumberFloat64 = 6,
};

// The exception a misbehaving application's call raises.
class PlatformException {
 public:
  explicit PlatformException(std::string reason) : reason_(std::move(reason)) {}
  const std::string& reason() const { return reason_; }

 private:
  std::string reason_;
};

// --- values -----------------------------------------------------------------

TypeRef retain(TypeRef object);
void release(TypeRef object);
TypeId type_id(TypeRef object);
// Texts, numbers and flags by content; elements by the element they denote
// (two references to one element are equal); everything else by identity.
bool equal(TypeRef a, TypeRef b);
// Agrees with equal(): two equal objects hash alike.
std::size_t hash(TypeRef object);

TypeId string_type_id();
TypeId number_type_id();
TypeId boolean_type_id();
TypeId array_type_id();
TypeId dictionary_type_id();
TypeId element_type_id();
TypeId value_type_id();

StringRef create_string(std::string_view utf8);
// The text of a string (empty for anything else).
std::string string_text(StringRef string);
NumberRef create_number(double value);
NumberRef create_number(std::int64_t value);
BooleanRef boolean_true();
BooleanRef boolean_false();
bool boolean_value(BooleanRef boolean);
// Writes the number as `type` to `out`; true only when the conversion is
// exact (a lossy conversion still writes the converted value).
bool number_value(NumberRef number, NumberType type, void* out);
Index array_count(ArrayRef array);
// Lent; no bounds check beyond returning null past the end.
TypeRef array_value(ArrayRef array, Index index);
// Retains each value.
ArrayRef create_array(const TypeRef* values, Index count);
// Lent; the key compared with equal().
TypeRef dictionary_value(DictionaryRef dictionary, TypeRef key);
ValueRef create_value(ValueType type, const void* data);
bool value_get(ValueRef value, ValueType type, void* out);
ValueType value_type(ValueRef value);

// --- elements ----------------------------------------------------------------

AxError copy_attribute_value(ElementRef element, StringRef attribute, TypeRef* value);
// One entry per name: the value, or a geometry value of kind kValueError
// holding the code for a name that could not be read.
AxError copy_multiple_attribute_values(ElementRef element, ArrayRef attributes,
                                       std::uint32_t options, ArrayRef* values);
AxError copy_action_names(ElementRef element, ArrayRef* names);
AxError perform_action(ElementRef element, StringRef action);
AxError set_attribute_value(ElementRef element, StringRef attribute, TypeRef value);
AxError is_attribute_settable(ElementRef element, StringRef attribute, std::uint8_t* settable);
ElementRef create_application(Pid pid);
ElementRef create_system_wide();
AxError get_pid(ElementRef element, Pid* pid);
AxError set_messaging_timeout(ElementRef element, float seconds);
// The window-server number of a window element.
AxError get_window(ElementRef element, WindowId* window);
bool is_process_trusted();
// Dictionaries of the window list, in list order; null when the fixture says so.
ArrayRef window_list_copy(std::uint32_t options, WindowId relative_to);

// --- observers and run loops ---------------------------------------------

using ObserverCallback = void (*)(ObserverRef observer, ElementRef element, StringRef notification,
                                  void* context);
AxError observer_create(Pid pid, ObserverCallback callback, ObserverRef* observer);
AxError observer_add_notification(ObserverRef observer, ElementRef element, StringRef notification,
                                  void* context);
AxError observer_remove_notification(ObserverRef observer, ElementRef element,
                                     StringRef notification);
RunLoopSourceRef observer_get_run_loop_source(ObserverRef observer);
RunLoopRef run_loop_get_current();
void run_loop_add_source(RunLoopRef loop, RunLoopSourceRef source);
// Runs the calling thread's loop until stopped; what was queued before the
// stop is still delivered.
void run_loop_run();
// Stops a loop that is running; a loop that is not running is not affected.
void run_loop_stop(RunLoopRef loop);

#ifdef PELM_TEST_HOOKS
// --- the fixture's seam -----------------------------------------------------

// A backend that answers in place of the desktop: the calls on the elements
// and observers it made, and the system calls while it is in force. The
// test doubles' fixture installs itself when it is linked into a program
// (linux_host_test_doubles, or linux_host_ax_fixture for a program that
// only reads PELM_AX_FIXTURE); without one, tests' builds answer as the
// product does.
class FixtureBackend {
 public:
  virtual ~FixtureBackend() = default;
  // A fixture is in force: loaded by a test, or named by PELM_AX_FIXTURE.
  virtual bool active() = 0;
  virtual bool same_element(TypeRef a, TypeRef b) = 0;
  virtual std::size_t element_hash(TypeRef a) = 0;
  virtual AxError copy_attribute_value(ElementRef element, StringRef attribute, TypeRef* value) = 0;
  virtual AxError copy_multiple_attribute_values(ElementRef element, ArrayRef attributes,
                                                 std::uint32_t options, ArrayRef* values) = 0;
  virtual AxError copy_action_names(ElementRef element, ArrayRef* names) = 0;
  virtual AxError perform_action(ElementRef element, StringRef action) = 0;
  virtual AxError set_attribute_value(ElementRef element, StringRef attribute, TypeRef value) = 0;
  virtual AxError is_attribute_settable(ElementRef element, StringRef attribute,
                                        std::uint8_t* settable) = 0;
  virtual ElementRef create_application(Pid pid) = 0;
  virtual ElementRef create_system_wide() = 0;
  virtual AxError get_pid(ElementRef element, Pid* pid) = 0;
  virtual AxError set_messaging_timeout(ElementRef element, float seconds) = 0;
  virtual AxError get_window(ElementRef element, WindowId* window) = 0;
  virtual bool is_process_trusted() = 0;
  virtual ArrayRef window_list_copy(std::uint32_t options, WindowId relative_to) = 0;
  virtual AxError observer_create(Pid pid, ObserverCallback callback, ObserverRef* observer) = 0;
  virtual AxError observer_add_notification(ObserverRef observer, ElementRef element,
                                            StringRef notification, void* context) = 0;
  virtual AxError observer_remove_notification(ObserverRef observer, ElementRef element,
                                               StringRef notification) = 0;
};

// Puts `backend` in place (it lives as long as the process); null removes it.
void install_fixture_backend(FixtureBackend* backend);

// --- the fixture and what tests observe ------------------------------------

// Replaces the whole emulated system. Elements handed out before stay valid
// objects but keep answering from the old fixture.
std::expected<void, std::string> load_fixture(std::string_view json_text);
std::expected<void, std::string> load_fixture_file(const std::string& path);
// An empty system: untrusted, no applications, an empty window list.
void clear_fixture();

// Objects alive now (the two flags excepted): a test compares it before and
// after an operation to see that everything copied was released.
std::int64_t live_objects();

// Single-attribute reads of one attribute of the element with fixture id
// `node` (every attribute with an empty name), and its batched reads.
std::uint64_t attribute_reads(std::string_view node, std::string_view attribute = {});
std::uint64_t batch_reads(std::string_view node);

// One change a caller made: a set attribute, a performed action, a changed
// messaging time-out ("AXMessagingTimeout").
struct Change {
  std::string node;
  std::string kind;  // "set", "action", "timeout"
  std::string name;
  pelm_base::json::Value value;
};
std::vector<Change> changes();

// A new reference to the element with fixture id `node`, or null.
ElementRef copy_element(std::string_view node);

// Makes every call of the element answer kInvalidElement from now on (its
// application quit).
void destroy_node(std::string_view node);
// Replaces one attribute of a node (a value in the fixture's notation).
void set_node_attribute(std::string_view node, std::string_view attribute,
                        pelm_base::json::Value value);

// The next call of the function named `function` ("copy_attribute_value",
// "retain", ...) raises: a PlatformException, or with `foreign` a
// std::runtime_error, which no guard should catch.
void throw_on_next_call(std::string_view function, bool foreign = false);

// Delivers a notification to every observer registered for it on the node's
// element (its application's observers for the node itself); the callbacks
// run on the observers' run loops.
void post_notification(std::string_view node, std::string_view notification);
#endif  // PELM_TEST_HOOKS

}  // namespace linux_host::accessibility
