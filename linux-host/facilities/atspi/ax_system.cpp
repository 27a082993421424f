#include "linux-host/facilities/atspi/ax_system.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <type_traits>

#include "linux-host/facilities/atspi/live.hpp"
#include "linux-host/facilities/atspi/objects.hpp"

namespace linux_host::accessibility {

std::atomic<std::int64_t> g_live{0};
const BooleanObject g_true(true);
const BooleanObject g_false(false);
pelm_base::Mutex g_loops_mutex;

namespace {

#ifdef PELM_TEST_HOOKS
// --- the fixture's seam -----------------------------------------------------

std::atomic<FixtureBackend*> g_fixture{nullptr};

FixtureBackend* fixture() { return g_fixture.load(std::memory_order_acquire); }

// --- fault injection --------------------------------------------------------

pelm_base::Mutex g_throw_mutex;
std::string g_throw_function PELM_GUARDED_BY(g_throw_mutex);
bool g_throw_foreign PELM_GUARDED_BY(g_throw_mutex) = false;
std::atomic<bool> g_throw_armed{false};

void armed_throw(std::string_view function) {
  if (!g_throw_armed.load(std::memory_order_relaxed)) return;
  pelm_base::MutexLock lock(g_throw_mutex);
  if (!g_throw_armed.load() || g_throw_function != function) return;
  g_throw_armed.store(false);
  g_throw_function.clear();
  if (g_throw_foreign) throw std::runtime_error("foreign failure in " + std::string(function));
  throw PlatformException("injected failure in " + std::string(function));
}
#endif

bool is_live(TypeRef element) {
  return element && element->type == kElementType && static_cast<const ElementBase*>(element)->live;
}

bool is_live_observer(TypeRef observer) {
  return observer && observer->type == kObserverType &&
         static_cast<const ObserverBase*>(observer)->live;
}

}  // namespace

#ifdef PELM_TEST_HOOKS
void install_fixture_backend(FixtureBackend* backend) {
  g_fixture.store(backend, std::memory_order_release);
}
#endif

void maybe_throw([[maybe_unused]] std::string_view function) {
#ifdef PELM_TEST_HOOKS
  armed_throw(function);
#endif
}

void retain_ref(TypeRef object) {
  if (object) object->refs.fetch_add(1, std::memory_order_relaxed);
}

void release_ref(TypeRef object) {
  if (!object || !object->counted) return;
  if (object->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete object;
}

bool equal_ref(TypeRef a, TypeRef b) {
  if (a == b) return true;
  if (!a || !b || a->type != b->type) return false;
  switch (a->type) {
    case kStringType:
      return static_cast<const StringObject*>(a)->text == static_cast<const StringObject*>(b)->text;
    case kNumberType: {
      double x = 0, y = 0;
      number_ref(a, kNumberFloat64, &x);
      number_ref(b, kNumberFloat64, &y);
      return x == y;
    }
    case kElementType: {
      if (is_live(a) != is_live(b)) return false;
      if (is_live(a)) return live::same_element(a, b);
#ifdef PELM_TEST_HOOKS
      if (FixtureBackend* f = fixture()) return f->same_element(a, b);
      return false;
#else
      return false;
#endif
    }
    default:
      return false;
  }
}

bool number_ref(TypeRef number, NumberType type, void* out) {
  if (!number || number->type != kNumberType || !out) return false;
  const auto& v = static_cast<const NumberObject*>(number)->value;
  auto from_double = [](double d, auto* target) {
    using T = std::remove_pointer_t<decltype(target)>;
    constexpr double lo = static_cast<double>(std::numeric_limits<T>::min());
    constexpr double hi = static_cast<double>(std::numeric_limits<T>::max());
    if (std::isnan(d)) {
      *target = 0;
      return false;
    }
    if (d <= lo) {
      *target = std::numeric_limits<T>::min();
      return d == lo;
    }
    if (d >= hi) {
      *target = std::numeric_limits<T>::max();
      return false;
    }
    *target = static_cast<T>(d);
    return static_cast<double>(*target) == d;
  };
  switch (type) {
    case kNumberSInt32: {
      auto* target = static_cast<std::int32_t*>(out);
      if (const auto* i = std::get_if<std::int64_t>(&v)) {
        *target = static_cast<std::int32_t>(
            std::clamp<std::int64_t>(*i, std::numeric_limits<std::int32_t>::min(),
                                     std::numeric_limits<std::int32_t>::max()));
        return *target == *i;
      }
      return from_double(std::get<double>(v), target);
    }
    case kNumberSInt64: {
      auto* target = static_cast<std::int64_t*>(out);
      if (const auto* i = std::get_if<std::int64_t>(&v)) {
        *target = *i;
        return true;
      }
      return from_double(std::get<double>(v), target);
    }
    case kNumberFloat64: {
      auto* target = static_cast<double*>(out);
      if (const auto* i = std::get_if<std::int64_t>(&v)) {
        *target = static_cast<double>(*i);
        // Exact when the double reads back as the same integer.
        const double d = *target;
        return d < 9223372036854775808.0 && static_cast<std::int64_t>(d) == *i;
      }
      *target = std::get<double>(v);
      return true;
    }
  }
  return false;
}

// --- values --------------------------------------------------------------------

TypeRef retain(TypeRef object) {
  maybe_throw("retain");
  retain_ref(object);
  return object;
}

void release(TypeRef object) {
  maybe_throw("release");
  release_ref(object);
}

TypeId type_id(TypeRef object) {
  maybe_throw("type_id");
  return object ? object->type : 0;
}

bool equal(TypeRef a, TypeRef b) {
  maybe_throw("equal");
  return equal_ref(a, b);
}

TypeId string_type_id() {
  maybe_throw("string_type_id");
  return kStringType;
}
TypeId number_type_id() {
  maybe_throw("number_type_id");
  return kNumberType;
}
TypeId boolean_type_id() {
  maybe_throw("boolean_type_id");
  return kBooleanType;
}
TypeId array_type_id() {
  maybe_throw("array_type_id");
  return kArrayType;
}
TypeId dictionary_type_id() { return kDictionaryType; }
TypeId element_type_id() { return kElementType; }
TypeId value_type_id() { return kValueType; }

StringRef create_string(std::string_view utf8) { return new StringObject(std::string(utf8)); }

std::string string_text(StringRef string) {
  const StringObject* s = as_string(string);
  return s ? s->text : std::string();
}

NumberRef create_number(double value) { return new NumberObject(value); }
NumberRef create_number(std::int64_t value) { return new NumberObject(value); }
BooleanRef boolean_true() { return &g_true; }
BooleanRef boolean_false() { return &g_false; }

bool boolean_value(BooleanRef boolean) {
  maybe_throw("boolean_value");
  return boolean && boolean->type == kBooleanType &&
         static_cast<const BooleanObject*>(boolean)->value;
}

bool number_value(NumberRef number, NumberType type, void* out) {
  maybe_throw("number_value");
  return number_ref(number, type, out);
}

Index array_count(ArrayRef array) {
  maybe_throw("array_count");
  if (!array || array->type != kArrayType) return 0;
  return static_cast<Index>(static_cast<const ArrayObject*>(array)->items.size());
}

TypeRef array_value(ArrayRef array, Index index) {
  maybe_throw("array_value");
  if (!array || array->type != kArrayType || index < 0) return nullptr;
  const auto& items = static_cast<const ArrayObject*>(array)->items;
  return static_cast<std::size_t>(index) < items.size() ? items[index] : nullptr;
}

ArrayRef create_array(const TypeRef* values, Index count) {
  maybe_throw("create_array");
  auto* array = new ArrayObject;
  for (Index i = 0; i < count; ++i) {
    retain_ref(values[i]);
    array->items.push_back(values[i]);
  }
  return array;
}

TypeRef dictionary_value(DictionaryRef dictionary, TypeRef key) {
  maybe_throw("dictionary_value");
  if (!dictionary || dictionary->type != kDictionaryType || !key) return nullptr;
  for (const auto& [k, v] : static_cast<const DictionaryObject*>(dictionary)->entries) {
    if (equal_ref(k, key)) return v;
  }
  return nullptr;
}

ValueRef create_value(ValueType type, const void* data) {
  maybe_throw("create_value");
  if (!data) return nullptr;
  auto* value = new ValueObject(type);
  switch (type) {
    case kValuePoint:
      std::memcpy(&value->point, data, sizeof(Point));
      break;
    case kValueSize:
      std::memcpy(&value->size, data, sizeof(Size));
      break;
    case kValueRect:
      std::memcpy(&value->rect, data, sizeof(Rect));
      break;
    case kValueRange:
      std::memcpy(&value->range, data, sizeof(Range));
      break;
    case kValueError:
      std::memcpy(&value->error, data, sizeof(AxError));
      break;
    default:
      delete value;
      return nullptr;
  }
  return value;
}

bool value_get(ValueRef ref, ValueType type, void* out) {
  maybe_throw("value_get");
  if (!ref || ref->type != kValueType || !out) return false;
  const auto* value = static_cast<const ValueObject*>(ref);
  if (value->kind != type) return false;
  switch (type) {
    case kValuePoint:
      std::memcpy(out, &value->point, sizeof(Point));
      return true;
    case kValueSize:
      std::memcpy(out, &value->size, sizeof(Size));
      return true;
    case kValueRect:
      std::memcpy(out, &value->rect, sizeof(Rect));
      return true;
    case kValueRange:
      std::memcpy(out, &value->range, sizeof(Range));
      return true;
    case kValueError:
      std::memcpy(out, &value->error, sizeof(AxError));
      return true;
    default:
      return false;
  }
}

ValueType value_type(ValueRef ref) {
  if (!ref || ref->type != kValueType) return kValueIllegal;
  return static_cast<const ValueObject*>(ref)->kind;
}

std::size_t hash(TypeRef object) {
  maybe_throw("hash");
  if (!object) return 0;
  switch (object->type) {
    case kStringType:
      return std::hash<std::string>()(static_cast<const StringObject*>(object)->text);
    case kNumberType: {
      double d = 0;
      number_ref(object, kNumberFloat64, &d);
      return std::hash<double>()(d);
    }
    case kElementType:
      if (is_live(object)) return live::element_hash(object);
#ifdef PELM_TEST_HOOKS
      if (FixtureBackend* f = fixture()) return f->element_hash(object);
#endif
      break;
    default:
      break;
  }
  return std::hash<const void*>()(object);
}

// --- elements --------------------------------------------------------------------
//
// Calls on an element go to the backend that made it; the system calls go to
// the fixture while one is in force (test builds only), else to the desktop.

#ifdef PELM_TEST_HOOKS
#define PELM_AX_ROUTE(live_test, call)               \
  if (live_test) return live::call;                  \
  if (FixtureBackend* f = fixture()) return f->call; \
  return kIllegalArgument
#define PELM_AX_SYSTEM(call)     \
  FixtureBackend* f = fixture(); \
  return f && f->active() ? f->call : live::call
#else
#define PELM_AX_ROUTE(live_test, call) \
  if (live_test) return live::call;    \
  return kIllegalArgument
#define PELM_AX_SYSTEM(call) return live::call
#endif

AxError copy_attribute_value(ElementRef element, StringRef attribute, TypeRef* value) {
  PELM_AX_ROUTE(is_live(element), copy_attribute_value(element, attribute, value));
}

AxError copy_multiple_attribute_values(ElementRef element, ArrayRef attributes,
                                       std::uint32_t options, ArrayRef* values) {
  PELM_AX_ROUTE(is_live(element),
                copy_multiple_attribute_values(element, attributes, options, values));
}

AxError copy_action_names(ElementRef element, ArrayRef* names) {
  PELM_AX_ROUTE(is_live(element), copy_action_names(element, names));
}

AxError perform_action(ElementRef element, StringRef action) {
  PELM_AX_ROUTE(is_live(element), perform_action(element, action));
}

AxError set_attribute_value(ElementRef element, StringRef attribute, TypeRef value) {
  PELM_AX_ROUTE(is_live(element), set_attribute_value(element, attribute, value));
}

AxError is_attribute_settable(ElementRef element, StringRef attribute, std::uint8_t* settable) {
  PELM_AX_ROUTE(is_live(element), is_attribute_settable(element, attribute, settable));
}

AxError get_pid(ElementRef element, Pid* pid) {
  PELM_AX_ROUTE(is_live(element), get_pid(element, pid));
}

AxError set_messaging_timeout(ElementRef element, float seconds) {
  PELM_AX_ROUTE(is_live(element), set_messaging_timeout(element, seconds));
}

AxError get_window(ElementRef element, WindowId* window) {
  PELM_AX_ROUTE(is_live(element), get_window(element, window));
}

ElementRef create_application(Pid pid) { PELM_AX_SYSTEM(create_application(pid)); }

ElementRef create_system_wide() { PELM_AX_SYSTEM(create_system_wide()); }

bool is_process_trusted() { PELM_AX_SYSTEM(is_process_trusted()); }

ArrayRef window_list_copy(std::uint32_t options, WindowId relative_to) {
  PELM_AX_SYSTEM(window_list_copy(options, relative_to));
}

// --- observers and run loops ----------------------------------------------------

AxError observer_create(Pid pid, ObserverCallback callback, ObserverRef* observer) {
  PELM_AX_SYSTEM(observer_create(pid, callback, observer));
}

AxError observer_add_notification(ObserverRef observer, ElementRef element, StringRef notification,
                                  void* context) {
  PELM_AX_ROUTE(is_live_observer(observer),
                observer_add_notification(observer, element, notification, context));
}

AxError observer_remove_notification(ObserverRef observer, ElementRef element,
                                     StringRef notification) {
  PELM_AX_ROUTE(is_live_observer(observer),
                observer_remove_notification(observer, element, notification));
}

#undef PELM_AX_ROUTE
#undef PELM_AX_SYSTEM

RunLoopSourceRef observer_get_run_loop_source(ObserverRef observer) {
  maybe_throw("observer_get_run_loop_source");
  if (!observer || observer->type != kObserverType) return nullptr;
  return &static_cast<const ObserverBase*>(observer)->source;
}

RunLoopRef run_loop_get_current() {
  thread_local std::shared_ptr<RunLoopObject> loop = [] {
    auto created = std::make_shared<RunLoopObject>();
    created->self = created;
    return created;
  }();
  return loop.get();
}

void run_loop_add_source(RunLoopRef loop, RunLoopSourceRef source) {
  maybe_throw("run_loop_add_source");
  if (!loop || loop->type != kRunLoopType || !source || source->type != kRunLoopSourceType) return;
  auto* s = static_cast<const SourceObject*>(source);
  pelm_base::MutexLock lock(g_loops_mutex);
  s->observer->loop = static_cast<const RunLoopObject*>(loop)->self.lock();
}

void run_loop_run() {
  auto* loop =
      const_cast<RunLoopObject*>(static_cast<const RunLoopObject*>(run_loop_get_current()));
  std::unique_lock lock(loop->mutex);
  loop->running = true;
  loop->stop_requested = false;
  // A stop ends the loop once the notifications already queued have been
  // delivered, so a test that posts and then stops sees every event.
  for (;;) {
    if (loop->queue.empty()) {
      if (loop->stop_requested) break;
      loop->wake.wait(lock);
      continue;
    }
    auto task = std::move(loop->queue.front());
    loop->queue.pop_front();
    lock.unlock();
    task();
    lock.lock();
  }
  loop->running = false;
  loop->stop_requested = false;
}

void run_loop_stop(RunLoopRef loop) {
  maybe_throw("run_loop_stop");
  if (!loop || loop->type != kRunLoopType) return;
  auto* l = const_cast<RunLoopObject*>(static_cast<const RunLoopObject*>(loop));
  std::lock_guard lock(l->mutex);
  if (!l->running) return;
  l->stop_requested = true;
  l->wake.notify_all();
}

bool post_to_loop(ObserverBase& observer, std::function<void()> task) {
  pelm_base::MutexLock lock(g_loops_mutex);
  if (!observer.loop) return false;
  RunLoopObject& loop = *observer.loop;
  std::lock_guard loop_lock(loop.mutex);
  loop.queue.push_back(std::move(task));
  loop.wake.notify_all();
  return true;
}

#ifdef PELM_TEST_HOOKS
void throw_on_next_call(std::string_view function, bool foreign) {
  pelm_base::MutexLock lock(g_throw_mutex);
  g_throw_function = std::string(function);
  g_throw_foreign = foreign;
  g_throw_armed.store(true);
}
#endif

}  // namespace linux_host::accessibility
