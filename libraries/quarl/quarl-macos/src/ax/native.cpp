#include "libraries/quarl/quarl-macos/src/ax/native.hpp"

namespace quarl_macos::ax {

Ref make_string(std::string_view text) { return Ref::adopt(sys::create_string(text)); }

std::string text_of(NativeRef string) { return sys::string_text(string); }

bool is_string(NativeRef value) {
  return value && safe_cf_get_type_id(value) == safe_cf_string_get_type_id();
}
bool is_number(NativeRef value) {
  return value && safe_cf_get_type_id(value) == safe_cf_number_get_type_id();
}
bool is_boolean(NativeRef value) {
  return value && safe_cf_get_type_id(value) == safe_cf_boolean_get_type_id();
}
bool is_array(NativeRef value) {
  return value && safe_cf_get_type_id(value) == safe_cf_array_get_type_id();
}

Copied copy_attribute(NativeRef element, std::string_view attribute) {
  Ref name = make_string(attribute);
  Copied copied;
  copied.code = safe_ax_copy_attribute_value(element, name.get(), copied.value.out());
  if (copied.code != kSuccess) copied.value.reset();
  return copied;
}

std::vector<Ref> array_items(NativeRef array) {
  std::vector<Ref> items;
  const sys::Index count = safe_cf_array_get_count(array);
  items.reserve(static_cast<std::size_t>(count > 0 ? count : 0));
  for (sys::Index i = 0; i < count; ++i) {
    NativeRef item = safe_cf_array_get_value(array, i);
    if (item) items.push_back(Ref::retain(item));
  }
  return items;
}

}  // namespace quarl_macos::ax
