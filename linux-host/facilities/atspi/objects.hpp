// The objects behind the accessibility system's references, shared by its
// backends: reference-counted values, the base of every element, observers
// and the run loops their notifications are delivered on. Internal to
// linux-host/facilities/atspi.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "linux-host/facilities/atspi/ax_system.hpp"
#include "pelm-base/src/invariant/mutex.hpp"

namespace linux_host::accessibility {

enum : TypeId {
  kStringType = 1,
  kNumberType,
  kBooleanType,
  kArrayType,
  kDictionaryType,
  kElementType,
  kValueType,
  kObserverType,
  kRunLoopType,
  kRunLoopSourceType,
};

// Objects alive now; counted objects only.
extern std::atomic<std::int64_t> g_live;

struct Object {
  explicit Object(TypeId t, bool counted = true) : type(t), counted(counted) {
    if (counted) g_live.fetch_add(1);
  }
  virtual ~Object() {
    if (counted) g_live.fetch_sub(1);
  }
  Object(const Object&) = delete;
  Object& operator=(const Object&) = delete;

  mutable std::atomic<std::int64_t> refs{1};
  const TypeId type;
  const bool counted;
};

void retain_ref(TypeRef object);
void release_ref(TypeRef object);
bool equal_ref(TypeRef a, TypeRef b);
bool number_ref(TypeRef number, NumberType type, void* out);
// Test builds: raises when a test armed a fault for `function`.
void maybe_throw(std::string_view function);

struct StringObject : Object {
  explicit StringObject(std::string t) : Object(kStringType), text(std::move(t)) {}
  std::string text;
};

struct NumberObject : Object {
  explicit NumberObject(std::variant<std::int64_t, double> v) : Object(kNumberType), value(v) {}
  std::variant<std::int64_t, double> value;
};

struct BooleanObject : Object {
  explicit BooleanObject(bool v) : Object(kBooleanType, false), value(v) {
    refs.store(std::numeric_limits<std::int64_t>::max() / 2);
  }
  bool value;
};

extern const BooleanObject g_true;
extern const BooleanObject g_false;

struct ArrayObject : Object {
  ArrayObject() : Object(kArrayType) {}
  ~ArrayObject() override {
    for (TypeRef item : items) release_ref(item);
  }
  std::vector<TypeRef> items;  // each retained
};

struct DictionaryObject : Object {
  DictionaryObject() : Object(kDictionaryType) {}
  ~DictionaryObject() override {
    for (auto& [k, v] : entries) {
      release_ref(k);
      release_ref(v);
    }
  }
  // Takes over both references.
  void add(std::string_view key, TypeRef value) {
    if (value) entries.emplace_back(new StringObject(std::string(key)), value);
  }
  std::vector<std::pair<TypeRef, TypeRef>> entries;
};

struct ValueObject : Object {
  explicit ValueObject(ValueType k) : Object(kValueType), kind(k) {}
  ValueType kind;
  Point point;
  Size size;
  Rect rect;
  Range range;
  AxError error = 0;
};

// Every element; `live` tells the desktop's own elements from the fixture's.
struct ElementBase : Object {
  explicit ElementBase(bool is_live) : Object(kElementType), live(is_live) {}
  const bool live;
};

inline const StringObject* as_string(TypeRef ref) {
  return ref && ref->type == kStringType ? static_cast<const StringObject*>(ref) : nullptr;
}

// --- run loops -----------------------------------------------------------------

struct RunLoopObject : Object {
  RunLoopObject() : Object(kRunLoopType, false) {}
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<std::function<void()>> queue;
  bool running = false;
  bool stop_requested = false;
  std::weak_ptr<RunLoopObject> self;
};

struct ObserverBase;

// Guards every observer's `loop`.
extern pelm_base::Mutex g_loops_mutex;

struct SourceObject : Object {
  SourceObject() : Object(kRunLoopSourceType) {}
  ObserverBase* observer = nullptr;
};

struct ObserverBase : Object {
  ObserverBase(bool is_live, ObserverCallback cb)
      : Object(kObserverType), live(is_live), callback(cb) {
    source.observer = this;
  }
  const bool live;
  ObserverCallback callback;
  SourceObject source;  // lent out; lives as long as the observer
  // The loop the observer's source was added to; shared so that a
  // notification posted after the loop's thread ended finds it still there.
  std::shared_ptr<RunLoopObject> loop PELM_GUARDED_BY(g_loops_mutex);
};

// Queues `task` on the loop of `observer` (nothing when it has none) and
// wakes the loop; false when it has none. Takes g_loops_mutex.
bool post_to_loop(ObserverBase& observer, std::function<void()> task);

}  // namespace linux_host::accessibility
