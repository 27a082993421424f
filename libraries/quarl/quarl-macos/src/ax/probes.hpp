// Settable tests, boolean sets, actions and the lookup of a window's zoom
// and close buttons, shared by element reading and the element and window
// actions. They work on an element the caller has resolved and still owns.
#pragma once

#include <string_view>

#include "libraries/quarl/quarl-core/src/provider/provider.hpp"
#include "libraries/quarl/quarl-macos/src/ax/native.hpp"

namespace quarl_macos::ax {

using quarl_core::provider::Result;
using quarl_core::provider::Status;
using quarl_core::role::Role;

// "No value" and "attribute unsupported" mean not settable; any other
// failing code is an error.
Result<bool> attribute_settable(NativeRef element, std::string_view attribute);

// `label` names the operation for ActionNotSupported.
Status set_bool_attribute(NativeRef element, std::string_view attribute, bool value,
                          std::string_view label, Role role);
Status perform_ax_action(NativeRef element, std::string_view action, std::string_view label,
                         Role role);

// An empty Ref when the window has no such button; an error when the answer
// is unknown (a read failed for another reason than absence).
Result<Ref> find_zoom_button(NativeRef window, Role role);
Result<Ref> find_close_button(NativeRef window, Role role);

}  // namespace quarl_macos::ax
