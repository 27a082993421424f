// Exception-safe entry points of the accessibility system: each function
// forwards exactly one system call and turns an exception the platform raises
// inside it into a result value, so that a misbehaving application or
// framework cannot unwind through the accessibility backend. Exceptions of
// any other kind are not caught.
//
// The functions keep no state and may be called from any thread. Ownership
// is that of the wrapped call: the copy and create functions hand out one
// reference, released with safe_cf_release; the get functions lend one.
#pragma once

#include <cstddef>
#include <cstdint>

#include "linux-host/facilities/atspi/ax_system.hpp"

namespace pelm_native::ax {

namespace sys = linux_host::accessibility;

// The result of a call during which the platform raised an exception; it
// lies outside the system's own range of codes.
inline constexpr sys::AxError kCaughtException = -9999;

}  // namespace pelm_native::ax

extern "C" {

using pelm_ax_error = linux_host::accessibility::AxError;
using pelm_ax_type = linux_host::accessibility::TypeRef;
using pelm_ax_element = linux_host::accessibility::ElementRef;
using pelm_ax_string = linux_host::accessibility::StringRef;
using pelm_ax_array = linux_host::accessibility::ArrayRef;
using pelm_ax_dictionary = linux_host::accessibility::DictionaryRef;
using pelm_ax_observer = linux_host::accessibility::ObserverRef;
using pelm_ax_run_loop = linux_host::accessibility::RunLoopRef;
using pelm_ax_run_loop_source = linux_host::accessibility::RunLoopSourceRef;
using pelm_ax_observer_callback = linux_host::accessibility::ObserverCallback;
using pelm_ax_index = linux_host::accessibility::Index;
using pelm_ax_type_id = linux_host::accessibility::TypeId;

pelm_ax_error safe_ax_copy_attribute_value(pelm_ax_element element, pelm_ax_string attribute,
                                           pelm_ax_type* value);
pelm_ax_error safe_ax_copy_multiple_attribute_values(pelm_ax_element element,
                                                     pelm_ax_array attributes,
                                                     pelm_ax_array* values);
pelm_ax_error safe_ax_copy_action_names(pelm_ax_element element, pelm_ax_array* names);
pelm_ax_error safe_ax_perform_action(pelm_ax_element element, pelm_ax_string action);
pelm_ax_error safe_ax_set_attribute_value(pelm_ax_element element, pelm_ax_string attribute,
                                          pelm_ax_type value);
pelm_ax_error safe_ax_is_attribute_settable(pelm_ax_element element, pelm_ax_string attribute,
                                            std::uint8_t* settable);
pelm_ax_array safe_cg_window_list_copy(std::uint32_t options, std::uint32_t relative_to);
pelm_ax_element safe_ax_create_application(std::int32_t pid);
pelm_ax_element safe_ax_create_system_wide();
pelm_ax_error safe_ax_get_pid(pelm_ax_element element, std::int32_t* pid);
pelm_ax_error safe_ax_set_messaging_timeout(pelm_ax_element element, float seconds);
bool safe_ax_value_get_value(pelm_ax_type value, std::int32_t type, void* out);
pelm_ax_type safe_cf_retain(pelm_ax_type object);
void safe_cf_release(pelm_ax_type object);
pelm_ax_type_id safe_cf_get_type_id(pelm_ax_type object);
pelm_ax_index safe_cf_array_get_count(pelm_ax_array array);
pelm_ax_type safe_cf_array_get_value(pelm_ax_array array, pelm_ax_index index);
bool safe_cf_boolean_get_value(pelm_ax_type boolean);
bool safe_cf_equal(pelm_ax_type a, pelm_ax_type b);
// Equal objects hash alike.
std::size_t safe_cf_hash(pelm_ax_type object);
bool safe_cf_number_get_value(pelm_ax_type number, std::int32_t type, void* out);
pelm_ax_type safe_cf_dict_get_value(pelm_ax_dictionary dictionary, pelm_ax_type key);
pelm_ax_type_id safe_cf_string_get_type_id();
pelm_ax_type_id safe_cf_number_get_type_id();
pelm_ax_type_id safe_cf_boolean_get_type_id();
pelm_ax_type_id safe_cf_array_get_type_id();
pelm_ax_array safe_cf_array_create(const pelm_ax_type* values, pelm_ax_index count);
bool safe_ax_is_process_trusted();
pelm_ax_error safe_ax_observer_create(std::int32_t pid, pelm_ax_observer_callback callback,
                                      pelm_ax_observer* observer);
pelm_ax_error safe_ax_observer_add_notification(pelm_ax_observer observer, pelm_ax_element element,
                                                pelm_ax_string notification, void* context);
pelm_ax_error safe_ax_observer_remove_notification(pelm_ax_observer observer,
                                                   pelm_ax_element element,
                                                   pelm_ax_string notification);
pelm_ax_run_loop_source safe_ax_observer_get_run_loop_source(pelm_ax_observer observer);
void safe_cf_run_loop_add_source(pelm_ax_run_loop_source source);
pelm_ax_run_loop safe_cf_run_loop_get_current();
void safe_cf_run_loop_run();
void safe_cf_run_loop_stop(pelm_ax_run_loop loop);
pelm_ax_type safe_ax_value_create_cf_range(pelm_ax_index location, pelm_ax_index length);
pelm_ax_type safe_ax_value_create_cg_point(double x, double y);
pelm_ax_type safe_ax_value_create_cg_size(double width, double height);
void safe_cg_free_pixels(std::uint8_t* pixels);

}  // extern "C"
