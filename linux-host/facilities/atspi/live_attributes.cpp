#include "linux-host/facilities/atspi/live_internal.hpp"

namespace linux_host::accessibility::live::internal {

TypeRef boolean(bool value) { return value ? &g_true : &g_false; }

TypeRef children_array(Reader& r, AxError& code, bool windows_only) {
  std::vector<Ref2> children;
  code = r.children(children);
  if (code != kSuccess) return nullptr;
  auto* array = new ArrayObject;
  const Pid pid = r.element().pid.load();
  for (const Ref2& child : children) {
    if (is_null_reference(child)) continue;
    auto* element = make_element(child, pid);
    if (windows_only) {
      Reader cr(*element);
      if (!is_window_role(cr.ax_role())) {
        release_ref(element);
        continue;
      }
    }
    array->items.push_back(element);
  }
  return array;
}

AxError read_attribute(Reader& r, std::string_view name, TypeRef* out) {
  const LiveElement& e = r.element();
  if (e.kind == Kind::SystemWide) {
    if (name != "AXFocusedApplication") return kAttributeUnsupported;
    auto pid = active_window_pid();
    if (!pid) return kNoValue;
    auto app = application_of_pid(*pid);
    if (!app) return kNoValue;
    *out = make_element(*app, *pid);
    return kSuccess;
  }
  if (e.kind == Kind::MissingApplication) return kInvalidElement;
  if (e.kind == Kind::CloseButton || e.kind == Kind::ZoomButton)
    return read_button_attribute(e, name, out);

  PlatformRole platform;
  if (AxError code = r.platform(platform); code != kSuccess) return code;
  const std::string_view role = platform.role;
  const bool application = role == "AXApplication";

  if (name == "AXRole") {
    *out = create_string(role);
    return kSuccess;
  }
  if (name == "AXSubrole") {
    if (platform.subrole.empty()) return kNoValue;
    *out = create_string(platform.subrole);
    return kSuccess;
  }
  if (name == "AXTitle" || name == "AXDescription" || name == "AXIdentifier") {
    if (AxError code = r.basics(); code != kSuccess) return code;
    const std::string& text = name == "AXTitle"         ? r.name()
                              : name == "AXDescription" ? r.description()
                                                        : r.identifier();
    if (text.empty()) return kNoValue;
    *out = create_string(text);
    return kSuccess;
  }
  if (name == "AXParent") {
    if (AxError code = r.basics(); code != kSuccess) return code;
    const auto& parent = r.parent();
    if (application || !parent || is_null_reference(*parent) || parent->bus != e.bus)
      return kNoValue;
    *out = make_element(*parent, e.pid.load());
    return kSuccess;
  }
  if (name == "AXChildren" || (name == "AXWindows" && application)) {
    AxError code = kSuccess;
    TypeRef list = children_array(r, code, name == "AXWindows");
    if (code != kSuccess) return code;
    *out = list;
    return kSuccess;
  }
  if (name == "AXValue") {
    if (is_checkable_role(role)) {
      std::uint64_t bits = 0;
      if (AxError code = r.states(bits); code != kSuccess) return code;
      const bool on = (bits >> kChecked) & 1u || (role == "AXCheckBox" && (bits >> kPressed) & 1u);
      const bool mixed = (bits >> kIndeterminate) & 1u;
      *out = create_number(std::int64_t{mixed ? 2 : on ? 1 : 0});
      return kSuccess;
    }
    if (is_range_role(role) && r.has_interface(kValue)) {
      double value = 0;
      if (AxError code = r.value_property("CurrentValue", value); code != kSuccess) return code;
      *out = create_number(value);
      return kSuccess;
    }
    if (is_text_role(role) && r.has_interface(kText)) {
      std::string text;
      if (AxError code = r.text(text); code != kSuccess) return code;
      *out = create_string(text);
      return kSuccess;
    }
    return kAttributeUnsupported;
  }
  if ((name == "AXMinValue" || name == "AXMaxValue") && r.has_interface(kValue)) {
    double value = 0;
    if (AxError code =
            r.value_property(name == "AXMinValue" ? "MinimumValue" : "MaximumValue", value);
        code != kSuccess)
      return code;
    *out = create_number(value);
    return kSuccess;
  }
  if (auto window = read_window_attribute(r, name, out)) return *window;
  if (name == "AXMenuBar") return application ? menu_bar_of(r, out) : kAttributeUnsupported;
  if (name == "AXSelectedChildren") return selected_children(r, out);
  if (name == "AXPosition" || name == "AXSize") {
    if (application) return kAttributeUnsupported;
    if (name == "AXPosition" && !placed_application(e)) {
      // Its window's coordinates would pass for the desktop's.
      note_limit("element places",
                 "the Wayland compositor tells no client where another client's window is, and "
                 "the toolkit's screen coordinates are its window's");
      return kNoValue;
    }
    Rect rect;
    if (AxError code = r.extents(rect); code != kSuccess) return code;
    *out = name == "AXPosition" ? create_value(kValuePoint, &rect.origin)
                                : create_value(kValueSize, &rect.size);
    return kSuccess;
  }
  if (name == "AXFrontmost" && application) {
    AxError code = kSuccess;
    TypeRef windows = children_array(r, code, true);
    if (code != kSuccess) return code;
    bool active = false;
    for (TypeRef w : static_cast<const ArrayObject*>(windows)->items) {
      Reader wr(*static_cast<const LiveElement*>(w));
      active = active || wr.has_state(kActive);
    }
    release_ref(windows);
    *out = boolean(active);
    return kSuccess;
  }
  if (application) return kAttributeUnsupported;

  // Flags from the states.
  std::uint64_t bits = 0;
  auto flag = [&](State s) { return ((bits >> s) & 1u) != 0; };
  const bool is_flag = name == "AXEnabled" || name == "AXFocused" || name == "AXSelected" ||
                       name == "AXHidden" || name == "AXExpanded" || name == "AXModal" ||
                       name == "AXElementBusy" ||
                       (is_window_role(role) && (name == "AXMinimized" || name == "AXMain"));
  if (!is_flag) return kAttributeUnsupported;
  if (AxError code = r.states(bits); code != kSuccess) return code;
  if (name == "AXEnabled") {
    *out = boolean(flag(kEnabled) || flag(kSensitive));
  } else if (name == "AXFocused") {
    if (!flag(kFocusable)) return kAttributeUnsupported;
    *out = boolean(flag(kFocused));
  } else if (name == "AXSelected") {
    if (!flag(kSelectable)) return kAttributeUnsupported;
    *out = boolean(flag(kSelected));
  } else if (name == "AXHidden") {
    *out = boolean(!flag(kVisible) || (!flag(kShowing) && !flag(kIconified)));
  } else if (name == "AXExpanded") {
    if (!flag(kExpandable)) return kAttributeUnsupported;
    *out = boolean(flag(kExpanded));
  } else if (name == "AXModal") {
    *out = boolean(flag(kModal));
  } else if (name == "AXElementBusy") {
    *out = boolean(flag(kBusy));
  } else if (name == "AXMinimized") {
    *out = boolean(flag(kIconified));
  } else {  // AXMain
    *out = boolean(flag(kActive));
  }
  return kSuccess;
}

// --- actions ------------------------------------------------------------------------

ActionNames action_names(const LiveElement& e) {
  ActionNames out;
  Message count_reply;
  out.code = get_property(e, kAction, "NActions", count_reply);
  if (out.code != kSuccess) return out;
  const std::int32_t count = answers::read_int_property(count_reply.m).value_or(-1);
  if (count < 0) {
    out.code = kFailure;
    return out;
  }
  // The names, not the localized ones GetActions gives.
  for (std::int32_t i = 0; i < count && i < 64; ++i) {
    Message reply;
    out.code = call_on(e, kAction, "GetName", reply,
                       [&](sd_bus_message* m) { return sd_bus_message_append(m, "i", i); });
    if (out.code != kSuccess) return out;
    auto name = answers::read_string(reply.m);
    if (!name) {
      out.code = kFailure;
      return out;
    }
    out.names.push_back(std::move(*name));
  }
  return out;
}

// The protocol's names that stand for a press, in the order they are tried.

bool is_press_name(std::string_view name) {
  return std::find(kPressNames.begin(), kPressNames.end(), name) != kPressNames.end();
}

AxError bool_reply(AxError code, Message& reply) {
  if (code != kSuccess) return code;
  const auto ok = answers::read_boolean(reply.m);
  if (!ok) return kFailure;
  return *ok ? kSuccess : kCannotComplete;
}

}  // namespace linux_host::accessibility::live::internal
