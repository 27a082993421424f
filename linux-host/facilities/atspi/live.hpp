// The desktop backend's answers to the element, observer and system calls
// over AT-SPI 2: ax_system.cpp routes calls on its elements here, and the
// system calls whenever no fixture is in force.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include "linux-host/facilities/atspi/objects.hpp"

namespace linux_host::accessibility::live {

// The platform role (and subrole, empty for none) that an accessible of the
// protocol's role name reads as: "AXUnknown" for a role not mapped.
struct PlatformRole {
  std::string_view role;
  std::string_view subrole;
};
PlatformRole platform_role(std::string_view role_name, bool multi_line);
// The role names mapped, for tests.
std::vector<std::string_view> mapped_role_names();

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

}  // namespace linux_host::accessibility::live
