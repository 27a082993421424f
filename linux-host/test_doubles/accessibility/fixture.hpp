// The fixture backend's answers to the element, observer and system calls
// (test builds only); fixture.cpp installs them in the accessibility
// system's seam (FixtureBackend, facilities/atspi/ax_system.hpp), which
// routes calls on fixture elements here, and the system calls while a
// fixture is in force.
#pragma once

#ifdef PELM_TEST_HOOKS

#include <cstddef>

#include "linux-host/facilities/atspi/objects.hpp"

namespace linux_host::accessibility::fixture {

// A fixture is in force: loaded by a test, or named by PELM_AX_FIXTURE.
bool active();
bool same_element(TypeRef a, TypeRef b);
std::size_t element_hash(TypeRef a);

AxError copy_attribute_value(ElementRef element, StringRef attribute, TypeRef* value);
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
AxError get_window(ElementRef element, WindowId* window);
bool is_process_trusted();
ArrayRef window_list_copy(std::uint32_t options, WindowId relative_to);
AxError observer_create(Pid pid, ObserverCallback callback, ObserverRef* observer);
AxError observer_add_notification(ObserverRef observer, ElementRef element, StringRef notification,
                                  void* context);
AxError observer_remove_notification(ObserverRef observer, ElementRef element,
                                     StringRef notification);

}  // namespace linux_host::accessibility::fixture

#endif  // PELM_TEST_HOOKS
