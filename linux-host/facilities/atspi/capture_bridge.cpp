#include "linux-host/facilities/atspi/capture_bridge.hpp"

#include <memory>

#include "linux-host/desktop/screen_capture.hpp"
#include "linux-host/facilities/atspi/ax_system.hpp"

namespace linux_host::accessibility {

namespace {

namespace sc = linux_host::screen_capture;

// One attribute copy, released at once; the code counts.
AxError copy_code(const void* element, std::string_view attribute, TypeRef* keep = nullptr) {
  StringRef name = create_string(attribute);
  TypeRef value = nullptr;
  AxError code = kIllegalArgument;
  try {
    code = copy_attribute_value(static_cast<ElementRef>(element), name, &value);
  } catch (const PlatformException&) {
    code = -9999;
  }
  release(name);
  if (keep && code == kSuccess) {
    *keep = value;
  } else {
    release(value);
  }
  return code;
}

class Bridge final : public sc::ElementBridge {
 public:
  std::int32_t window_id(const void* element, std::uint32_t* out) override {
    WindowId id = 0;
    const AxError code = get_window(static_cast<ElementRef>(element), &id);
    if (code == kSuccess) *out = id;
    return code;
  }
  std::int32_t pid(const void* element, std::int32_t* out) override {
    return get_pid(static_cast<ElementRef>(element), out);
  }
  std::int32_t minimized(const void* element, sc::MinimizedRead* out) override {
    TypeRef value = nullptr;
    const AxError code = copy_code(element, "AXMinimized", &value);
    if (code != kSuccess) {
      *out = sc::MinimizedRead::Unreadable;
    } else if (!value || type_id(value) != boolean_type_id()) {
      *out = sc::MinimizedRead::NotBoolean;
    } else {
      *out = boolean_value(value) ? sc::MinimizedRead::True : sc::MinimizedRead::False;
    }
    release(value);
    return code;
  }
  std::int32_t role(const void* element) override { return copy_code(element, "AXRole"); }
};

}  // namespace

void connect_screen_capture() { sc::set_element_bridge(std::make_shared<Bridge>()); }

}  // namespace linux_host::accessibility
