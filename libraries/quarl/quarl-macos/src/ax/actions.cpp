// The element operations: press, focus, toggle, expand, values, text and
// actions by name.
#include <algorithm>

#include <fmt/format.h>

#include "libraries/quarl/quarl-macos/src/ax/probes.hpp"
#include "libraries/quarl/quarl-macos/src/ax/provider.hpp"
#include "libraries/quarl/quarl-macos/src/ax/read.hpp"

namespace quarl_macos::ax {

namespace error = quarl_core::error;

namespace {

error::Error not_supported(std::string_view label, Role role) {
  return error::ActionNotSupported{std::string(label), role};
}

Status set_attribute(NativeRef element, std::string_view attribute, NativeRef value,
                     std::string_view label, Role role, std::string_view message) {
  Ref name = make_string(attribute);
  const AxError code = safe_ax_set_attribute_value(element, name.get(), value);
  if (code == kSuccess) return {};
  if (code == kActionUnsupported) return std::unexpected(not_supported(label, role));
  return std::unexpected(error::Platform{code, std::string(message)});
}

// "scroll_to_visible" gives "AXScrollToVisible".
std::string ax_form(std::string_view name) {
  std::string out = "AX";
  bool upper = true;
  for (const char c : name) {
    if (c == '_') {
      upper = true;
      continue;
    }
    out.push_back(upper && c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
    upper = false;
  }
  return out;
}

}  // namespace

#define PELM_RESOLVE(native, element)             \
  auto native = resolve_handle((element).handle); \
  if (!native) return std::unexpected(std::move(native.error()))

Status MacOSProvider::press(const ElementData& element) {
  PELM_RESOLVE(native, element);
  return perform_ax_action(native->get(), "AXPress", "press", element.role);
}

Status MacOSProvider::focus(const ElementData& element) {
  PELM_RESOLVE(native, element);
  return set_bool_attribute(native->get(), "AXFocused", true, "focus", element.role);
}

Status MacOSProvider::blur(const ElementData& element) {
  PELM_RESOLVE(native, element);
  return set_bool_attribute(native->get(), "AXFocused", false, "blur", element.role);
}

Status MacOSProvider::toggle(const ElementData& element) {
  if (element.role != Role::CheckBox && element.role != Role::RadioButton &&
      element.role != Role::Switch)
    return std::unexpected(not_supported("toggle", element.role));
  PELM_RESOLVE(native, element);
  return perform_ax_action(native->get(), "AXPress", "toggle", element.role);
}

Status MacOSProvider::select(const ElementData& element) {
  PELM_RESOLVE(native, element);
  return set_bool_attribute(native->get(), "AXSelected", true, "select", element.role);
}

Status MacOSProvider::expand(const ElementData& element) {
  PELM_RESOLVE(native, element);
  auto settable = attribute_settable(native->get(), "AXExpanded");
  if (!settable) return std::unexpected(std::move(settable.error()));
  if (!*settable) return std::unexpected(not_supported("expand", element.role));
  return set_bool_attribute(native->get(), "AXExpanded", true, "expand", element.role);
}

Status MacOSProvider::collapse(const ElementData& element) {
  PELM_RESOLVE(native, element);
  auto settable = attribute_settable(native->get(), "AXExpanded");
  if (!settable) return std::unexpected(std::move(settable.error()));
  if (!*settable) return std::unexpected(not_supported("collapse", element.role));
  return set_bool_attribute(native->get(), "AXExpanded", false, "collapse", element.role);
}

Status MacOSProvider::show_menu(const ElementData& element) {
  PELM_RESOLVE(native, element);
  return perform_ax_action(native->get(), "AXShowMenu", "show_menu", element.role);
}

Status MacOSProvider::increment(const ElementData& element) {
  PELM_RESOLVE(native, element);
  return perform_ax_action(native->get(), "AXIncrement", "increment", element.role);
}

Status MacOSProvider::decrement(const ElementData& element) {
  PELM_RESOLVE(native, element);
  return perform_ax_action(native->get(), "AXDecrement", "decrement", element.role);
}

Status MacOSProvider::set_value(const ElementData& element, std::string_view value) {
  PELM_RESOLVE(native, element);
  Ref text = make_string(value);
  return set_attribute(native->get(), "AXValue", text.get(), "set_value", element.role,
                       "Set AXValue (string) failed");
}

Status MacOSProvider::set_numeric_value(const ElementData& element, double value) {
  PELM_RESOLVE(native, element);
  Ref number = Ref::adopt(sys::create_number(value));
  return set_attribute(native->get(), "AXValue", number.get(), "set_numeric_value", element.role,
                       "Set AXValue (number) failed");
}

Status MacOSProvider::type_text(const ElementData& element, std::string_view text) {
  PELM_RESOLVE(native, element);
  Ref value = make_string(text);
  return set_attribute(native->get(), "AXSelectedText", value.get(), "type_text", element.role,
                       "Set AXSelectedText failed");
}

Status MacOSProvider::set_text_selection(const ElementData& element, std::uint32_t start,
                                         std::uint32_t end) {
  PELM_RESOLVE(native, element);
  const std::int64_t length = static_cast<std::int64_t>(end) - static_cast<std::int64_t>(start);
  Ref range = Ref::adopt(safe_ax_value_create_cf_range(start, length));
  if (!range)
    return std::unexpected(
        error::Platform{-1, "Failed to create CFRange value for text selection"});
  return set_attribute(native->get(), "AXSelectedTextRange", range.get(), "set_text_selection",
                       element.role, "Set AXSelectedTextRange failed");
}

Status MacOSProvider::perform_action(const ElementData& element, std::string_view action) {
  if (action == "press") return press(element);
  if (action == "focus") return focus(element);
  if (action == "blur") return blur(element);
  if (action == "toggle") return toggle(element);
  if (action == "select") return select(element);
  if (action == "expand") return expand(element);
  if (action == "collapse") return collapse(element);
  if (action == "show_menu") return show_menu(element);
  if (action == "increment") return increment(element);
  if (action == "decrement") return decrement(element);
  if (action == "activate") return activate(element);
  if (action == "minimize") return minimize(element);
  if (action == "maximize") return maximize(element);
  if (action == "restore") return restore(element);
  if (action == "close") return close(element);
  if (action == "move_to")
    return std::unexpected(error::InvalidActionData{
        "perform_action(\"move_to\") requires coordinates; call move_to(x, y)"});
  if (action == "resize_to")
    return std::unexpected(error::InvalidActionData{
        "perform_action(\"resize_to\") requires dimensions; call resize_to(width, height)"});
  if (action == "scroll_into_view") return {};

  PELM_RESOLVE(native, element);
  const std::vector<std::string> offered = copy_action_names(native->get());
  const std::string ax = ax_form(action);
  auto offers = [&](std::string_view name) {
    return std::find(offered.begin(), offered.end(), name) != offered.end();
  };
  std::string performed;
  if (offers(ax)) {
    performed = ax;
  } else if (offers(action)) {
    performed = std::string(action);
  } else {
    return std::unexpected(not_supported(action, element.role));
  }
  Ref name = make_string(performed);
  const AxError code = safe_ax_perform_action(native->get(), name.get());
  if (code == kSuccess) return {};
  if (code == kActionUnsupported) return std::unexpected(not_supported(action, element.role));
  return std::unexpected(error::Platform{code, performed});
}

#undef PELM_RESOLVE

}  // namespace quarl_macos::ax
