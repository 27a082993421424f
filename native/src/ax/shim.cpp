#include "native/src/ax/shim.hpp"

#include <cstdlib>

namespace {

namespace sys = linux_host::accessibility;
using pelm_native::ax::kCaughtException;

// Runs `call`; a platform exception gives `fallback` after `reset` has put
// the out-parameters back to their empty values. Any other exception
// propagates.
template <class Call, class Reset, class R>
R guarded(Call&& call, Reset&& reset, R fallback) {
  try {
    return call();
  } catch (const sys::PlatformException&) {
    reset();
    return fallback;
  }
}

template <class Call>
void guarded_void(Call&& call) {
  try {
    call();
  } catch (const sys::PlatformException&) {
    // Swallowed: the caller has nothing to undo.
  }
}

constexpr auto kNoReset = [] {};

}  // namespace

extern "C" {

pelm_ax_error safe_ax_copy_attribute_value(pelm_ax_element element, pelm_ax_string attribute,
                                           pelm_ax_type* value) {
  return guarded([&] { return sys::copy_attribute_value(element, attribute, value); },
                 [&] {
                   if (value) *value = nullptr;
                 },
                 kCaughtException);
}

pelm_ax_error safe_ax_copy_multiple_attribute_values(pelm_ax_element element,
                                                     pelm_ax_array attributes,
                                                     pelm_ax_array* values) {
  return guarded(
      [&] { return sys::copy_multiple_attribute_values(element, attributes, 0, values); },
      [&] {
        if (values) *values = nullptr;
      },
      kCaughtException);
}

pelm_ax_error safe_ax_copy_action_names(pelm_ax_element element, pelm_ax_array* names) {
  return guarded([&] { return sys::copy_action_names(element, names); },
                 [&] {
                   if (names) *names = nullptr;
                 },
                 kCaughtException);
}

pelm_ax_error safe_ax_perform_action(pelm_ax_element element, pelm_ax_string action) {
  return guarded([&] { return sys::perform_action(element, action); }, kNoReset, kCaughtException);
}

pelm_ax_error safe_ax_set_attribute_value(pelm_ax_element element, pelm_ax_string attribute,
                                          pelm_ax_type value) {
  return guarded([&] { return sys::set_attribute_value(element, attribute, value); }, kNoReset,
                 kCaughtException);
}

pelm_ax_error safe_ax_is_attribute_settable(pelm_ax_element element, pelm_ax_string attribute,
                                            std::uint8_t* settable) {
  return guarded(
      [&] {
        std::uint8_t flag = 0;
        const pelm_ax_error code = sys::is_attribute_settable(element, attribute, &flag);
        if (settable) *settable = flag != 0 ? 1 : 0;
        return code;
      },
      [&] {
        if (settable) *settable = 0;
      },
      kCaughtException);
}

pelm_ax_array safe_cg_window_list_copy(std::uint32_t options, std::uint32_t relative_to) {
  return guarded([&] { return sys::window_list_copy(options, relative_to); }, kNoReset,
                 pelm_ax_array{nullptr});
}

pelm_ax_element safe_ax_create_application(std::int32_t pid) {
  return guarded([&] { return sys::create_application(pid); }, kNoReset, pelm_ax_element{nullptr});
}

pelm_ax_element safe_ax_create_system_wide() {
  return guarded([&] { return sys::create_system_wide(); }, kNoReset, pelm_ax_element{nullptr});
}

pelm_ax_error safe_ax_get_pid(pelm_ax_element element, std::int32_t* pid) {
  return guarded(
      [&] {
        std::int32_t local = 0;
        const pelm_ax_error code = sys::get_pid(element, &local);
        if (pid) *pid = local;
        return code;
      },
      [&] {
        if (pid) *pid = 0;
      },
      kCaughtException);
}

pelm_ax_error safe_ax_set_messaging_timeout(pelm_ax_element element, float seconds) {
  return guarded([&] { return sys::set_messaging_timeout(element, seconds); }, kNoReset,
                 kCaughtException);
}

bool safe_ax_value_get_value(pelm_ax_type value, std::int32_t type, void* out) {
  return guarded([&] { return sys::value_get(value, static_cast<sys::ValueType>(type), out); },
                 kNoReset, false);
}

pelm_ax_type safe_cf_retain(pelm_ax_type object) {
  if (!object) return nullptr;
  return guarded([&] { return sys::retain(object); }, kNoReset, pelm_ax_type{nullptr});
}

void safe_cf_release(pelm_ax_type object) {
  if (!object) return;
  guarded_void([&] { sys::release(object); });
}

pelm_ax_type_id safe_cf_get_type_id(pelm_ax_type object) {
  if (!object) return 0;
  return guarded([&] { return sys::type_id(object); }, kNoReset, pelm_ax_type_id{0});
}

pelm_ax_index safe_cf_array_get_count(pelm_ax_array array) {
  if (!array) return 0;
  return guarded([&] { return sys::array_count(array); }, kNoReset, pelm_ax_index{0});
}

pelm_ax_type safe_cf_array_get_value(pelm_ax_array array, pelm_ax_index index) {
  if (!array) return nullptr;
  return guarded([&] { return sys::array_value(array, index); }, kNoReset, pelm_ax_type{nullptr});
}

bool safe_cf_boolean_get_value(pelm_ax_type boolean) {
  if (!boolean) return false;
  return guarded([&] { return sys::boolean_value(boolean); }, kNoReset, false);
}

bool safe_cf_equal(pelm_ax_type a, pelm_ax_type b) {
  if (!a || !b) return false;
  return guarded([&] { return sys::equal(a, b); }, kNoReset, false);
}

bool safe_cf_number_get_value(pelm_ax_type number, std::int32_t type, void* out) {
  if (!number) return false;
  return guarded([&] { return sys::number_value(number, static_cast<sys::NumberType>(type), out); },
                 kNoReset, false);
}

std::size_t safe_cf_hash(pelm_ax_type object) {
  if (!object) return 0;
  return guarded([&] { return sys::hash(object); }, kNoReset, std::size_t{0});
}

pelm_ax_type safe_cf_dict_get_value(pelm_ax_dictionary dictionary, pelm_ax_type key) {
  if (!dictionary || !key) return nullptr;
  return guarded([&] { return sys::dictionary_value(dictionary, key); }, kNoReset,
                 pelm_ax_type{nullptr});
}

pelm_ax_type_id safe_cf_string_get_type_id() {
  return guarded([] { return sys::string_type_id(); }, kNoReset, pelm_ax_type_id{0});
}

pelm_ax_type_id safe_cf_number_get_type_id() {
  return guarded([] { return sys::number_type_id(); }, kNoReset, pelm_ax_type_id{0});
}

pelm_ax_type_id safe_cf_boolean_get_type_id() {
  return guarded([] { return sys::boolean_type_id(); }, kNoReset, pelm_ax_type_id{0});
}

pelm_ax_type_id safe_cf_array_get_type_id() {
  return guarded([] { return sys::array_type_id(); }, kNoReset, pelm_ax_type_id{0});
}

pelm_ax_array safe_cf_array_create(const pelm_ax_type* values, pelm_ax_index count) {
  return guarded([&] { return sys::create_array(values, count); }, kNoReset,
                 pelm_ax_array{nullptr});
}

bool safe_ax_is_process_trusted() {
  return guarded([] { return sys::is_process_trusted(); }, kNoReset, false);
}

pelm_ax_error safe_ax_observer_create(std::int32_t pid, pelm_ax_observer_callback callback,
                                      pelm_ax_observer* observer) {
  return guarded([&] { return sys::observer_create(pid, callback, observer); },
                 [&] {
                   if (observer) *observer = nullptr;
                 },
                 kCaughtException);
}

pelm_ax_error safe_ax_observer_add_notification(pelm_ax_observer observer, pelm_ax_element element,
                                                pelm_ax_string notification, void* context) {
  return guarded(
      [&] { return sys::observer_add_notification(observer, element, notification, context); },
      kNoReset, kCaughtException);
}

pelm_ax_error safe_ax_observer_remove_notification(pelm_ax_observer observer,
                                                   pelm_ax_element element,
                                                   pelm_ax_string notification) {
  return guarded([&] { return sys::observer_remove_notification(observer, element, notification); },
                 kNoReset, kCaughtException);
}

pelm_ax_run_loop_source safe_ax_observer_get_run_loop_source(pelm_ax_observer observer) {
  return guarded([&] { return sys::observer_get_run_loop_source(observer); }, kNoReset,
                 pelm_ax_run_loop_source{nullptr});
}

void safe_cf_run_loop_add_source(pelm_ax_run_loop_source source) {
  guarded_void([&] { sys::run_loop_add_source(sys::run_loop_get_current(), source); });
}

pelm_ax_run_loop safe_cf_run_loop_get_current() { return sys::run_loop_get_current(); }

void safe_cf_run_loop_run() { sys::run_loop_run(); }

void safe_cf_run_loop_stop(pelm_ax_run_loop loop) {
  if (!loop) return;
  guarded_void([&] { sys::run_loop_stop(loop); });
}

pelm_ax_type safe_ax_value_create_cf_range(pelm_ax_index location, pelm_ax_index length) {
  const sys::Range range{location, length};
  return guarded([&] { return sys::create_value(sys::kValueRange, &range); }, kNoReset,
                 pelm_ax_type{nullptr});
}

pelm_ax_type safe_ax_value_create_cg_point(double x, double y) {
  const sys::Point point{x, y};
  return guarded([&] { return sys::create_value(sys::kValuePoint, &point); }, kNoReset,
                 pelm_ax_type{nullptr});
}

pelm_ax_type safe_ax_value_create_cg_size(double width, double height) {
  const sys::Size size{width, height};
  return guarded([&] { return sys::create_value(sys::kValueSize, &size); }, kNoReset,
                 pelm_ax_type{nullptr});
}

void safe_cg_free_pixels(std::uint8_t* pixels) {
  if (pixels) std::free(pixels);
}

}  // extern "C"
