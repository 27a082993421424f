// Small helpers over the accessibility system's entry points: an owning
// reference, attribute-name strings, type tests and one-attribute copies.
// Every system call goes through the exception-safe entry points; only the
// strings the backend makes itself are created and read directly.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "native/src/ax/shim.hpp"

namespace quarl_macos::ax {

namespace sys = linux_host::accessibility;
using AxError = sys::AxError;
using NativeRef = sys::TypeRef;

inline constexpr AxError kSuccess = sys::kSuccess;
inline constexpr AxError kNoValue = sys::kNoValue;
inline constexpr AxError kAttributeUnsupported = sys::kAttributeUnsupported;
inline constexpr AxError kActionUnsupported = sys::kActionUnsupported;
inline constexpr AxError kInvalidElement = sys::kInvalidElement;
inline constexpr AxError kCannotComplete = sys::kCannotComplete;
inline constexpr AxError kNotImplemented = sys::kNotImplemented;
inline constexpr AxError kCaughtException = pelm_native::ax::kCaughtException;

// One owned reference, released when the holder goes.
class Ref {
 public:
  Ref() = default;
  static Ref adopt(NativeRef object) {
    Ref ref;
    ref.object_ = object;
    return ref;
  }
  // Takes a reference of its own on a lent object.
  static Ref retain(NativeRef object) { return adopt(safe_cf_retain(object)); }

  Ref(Ref&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  Ref& operator=(Ref&& other) noexcept {
    if (this != &other) {
      reset();
      object_ = std::exchange(other.object_, nullptr);
    }
    return *this;
  }
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  ~Ref() { reset(); }

  void reset() {
    if (object_) safe_cf_release(std::exchange(object_, nullptr));
  }
  NativeRef get() const { return object_; }
  // For a copy function's out-parameter.
  NativeRef* out() {
    reset();
    return &object_;
  }
  NativeRef release() { return std::exchange(object_, nullptr); }
  explicit operator bool() const { return object_ != nullptr; }

 private:
  NativeRef object_ = nullptr;
};

Ref make_string(std::string_view text);
std::string text_of(NativeRef string);

bool is_string(NativeRef value);
bool is_number(NativeRef value);
bool is_boolean(NativeRef value);
bool is_array(NativeRef value);

struct Copied {
  AxError code = kSuccess;
  Ref value;
};
// One attribute through safe_ax_copy_attribute_value.
Copied copy_attribute(NativeRef element, std::string_view attribute);

// The non-null entries of an array, each with a reference of its own.
std::vector<Ref> array_items(NativeRef array);

}  // namespace quarl_macos::ax
