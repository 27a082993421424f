#include "libraries/quarl/quarl-macos/src/ax/probes.hpp"

#include <fmt/format.h>

namespace quarl_macos::ax {

namespace error = quarl_core::error;

namespace {

bool means_absent(AxError code) { return code == kNoValue || code == kAttributeUnsupported; }

error::Error platform(AxError code, std::string message) {
  return error::Platform{code, std::move(message)};
}

Result<Ref> find_button(NativeRef window, Role role, std::string_view attribute,
                        std::string_view words) {
  const std::string_view role_text = quarl_core::role::to_string(role);
  {
    Copied direct = copy_attribute(window, attribute);
    if (direct.code != kSuccess && !means_absent(direct.code)) {
      return std::unexpected(platform(
          direct.code, fmt::format("{} read failed for a {} (AXError {}); the {} is unknown, "
                                   "not absent",
                                   attribute, role_text, direct.code, words)));
    }
    if (direct.code == kSuccess && direct.value &&
        safe_cf_get_type_id(direct.value.get()) == safe_cf_get_type_id(window)) {
      return std::move(direct.value);
    }
  }
  Copied children = copy_attribute(window, "AXChildren");
  if (children.code != kSuccess) {
    if (means_absent(children.code)) return Ref();
    return std::unexpected(platform(
        children.code, fmt::format("AXChildren read failed while scanning for the {} of a {} "
                                   "(AXError {}); the {} is unknown, not absent",
                                   words, role_text, children.code, words)));
  }
  if (!is_array(children.value.get())) return Ref();
  const sys::Index count = safe_cf_array_get_count(children.value.get());
  for (sys::Index i = 0; i < count; ++i) {
    NativeRef child = safe_cf_array_get_value(children.value.get(), i);
    if (!child) continue;
    Copied subrole = copy_attribute(child, "AXSubrole");
    if (subrole.code != kSuccess) {
      if (means_absent(subrole.code)) continue;
      return std::unexpected(platform(
          subrole.code, fmt::format("AXSubrole read failed while scanning for the {} of a {} "
                                    "(AXError {}); the {} is unknown, not absent",
                                    words, role_text, subrole.code, words)));
    }
    if (is_string(subrole.value.get()) && text_of(subrole.value.get()) == attribute) {
      return Ref::retain(child);
    }
  }
  return Ref();
}

}  // namespace

Result<bool> attribute_settable(NativeRef element, std::string_view attribute) {
  Ref name = make_string(attribute);
  std::uint8_t settable = 0;
  const AxError code = safe_ax_is_attribute_settable(element, name.get(), &settable);
  if (code == kSuccess) return settable != 0;
  if (means_absent(code)) return false;
  return std::unexpected(platform(code, fmt::format("IsAttributeSettable({}) failed", attribute)));
}

Status set_bool_attribute(NativeRef element, std::string_view attribute, bool value,
                          std::string_view label, Role role) {
  Ref name = make_string(attribute);
  const AxError code = safe_ax_set_attribute_value(
      element, name.get(), value ? sys::boolean_true() : sys::boolean_false());
  if (code == kSuccess) return {};
  if (code == kActionUnsupported)
    return std::unexpected(error::ActionNotSupported{std::string(label), role});
  return std::unexpected(
      platform(code, fmt::format("Set {}={} failed", attribute, value ? "true" : "false")));
}

Status perform_ax_action(NativeRef element, std::string_view action, std::string_view label,
                         Role role) {
  Ref name = make_string(action);
  const AxError code = safe_ax_perform_action(element, name.get());
  if (code == kSuccess) return {};
  if (code == kActionUnsupported)
    return std::unexpected(error::ActionNotSupported{std::string(label), role});
  return std::unexpected(platform(code, fmt::format("{} failed", action)));
}

Result<Ref> find_zoom_button(NativeRef window, Role role) {
  return find_button(window, role, "AXZoomButton", "zoom button");
}

Result<Ref> find_close_button(NativeRef window, Role role) {
  return find_button(window, role, "AXCloseButton", "close button");
}

}  // namespace quarl_macos::ax
