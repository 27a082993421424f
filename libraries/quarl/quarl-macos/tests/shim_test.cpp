#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "libraries/quarl/quarl-macos/tests/fixture.hpp"
#include "native/src/ax/shim.hpp"

namespace quarl_macos::testing {
namespace {

constexpr std::string_view kShimFixture = R"({
  "trusted": true,
  "window_list": [{"kCGWindowLayer": 0, "kCGWindowOwnerPID": 5, "kCGWindowOwnerName": "A"}],
  "apps": [{"pid": 5, "id": "app", "attrs": {"AXRole": "AXApplication", "AXTitle": "A"},
            "actions": ["AXRaise"], "settable": {"AXTitle": true},
            "children": [{"id": "w", "attrs": {"AXRole": "AXWindow"}}]}]
})";

TEST(ShimTest, NullArgumentsAreScreenedWithoutCallingTheSystem) {
  sys::TypeRef some = sys::create_string("x");
  safe_cf_release(nullptr);
  safe_cf_run_loop_stop(nullptr);
  safe_cg_free_pixels(nullptr);
  EXPECT_EQ(safe_cf_retain(nullptr), nullptr);
  EXPECT_EQ(safe_cf_get_type_id(nullptr), 0u);
  EXPECT_EQ(safe_cf_array_get_count(nullptr), 0);
  EXPECT_EQ(safe_cf_array_get_value(nullptr, 0), nullptr);
  EXPECT_FALSE(safe_cf_boolean_get_value(nullptr));
  EXPECT_FALSE(safe_cf_equal(some, nullptr));
  EXPECT_FALSE(safe_cf_equal(nullptr, some));
  double out = 1;
  EXPECT_FALSE(safe_cf_number_get_value(nullptr, sys::kNumberFloat64, &out));
  EXPECT_EQ(safe_cf_dict_get_value(nullptr, some), nullptr);
  EXPECT_EQ(safe_cf_dict_get_value(some, nullptr), nullptr);
  // A screened call does not reach the system: an armed failure stays armed.
  sys::throw_on_next_call("retain");
  EXPECT_EQ(safe_cf_retain(nullptr), nullptr);
  EXPECT_EQ(safe_cf_retain(some), nullptr);  // this one reached it
  safe_cf_release(some);
}

// Every guarded entry point, with the platform raising inside its call:
// the table's fallback comes back and out-parameters are reset.
TEST(ShimTest, RaisedPlatformExceptionsBecomeFallbackValues) {
  load(kShimFixture);
  sys::ElementRef app = safe_ax_create_application(5);
  ASSERT_NE(app, nullptr);
  sys::StringRef title = sys::create_string("AXTitle");
  sys::ArrayRef names = safe_cf_array_create(&title, 1);
  sys::TypeRef sentinel = sys::create_string("sentinel");
  struct Case {
    const char* function;
    std::function<bool()> check;  // true: fallback value and reset out-parameter
  };
  const std::vector<Case> cases = {
      {"copy_attribute_value",
       [&] {
         sys::TypeRef v = sentinel;
         return safe_ax_copy_attribute_value(app, title, &v) == -9999 && v == nullptr;
       }},
      {"copy_multiple_attribute_values",
       [&] {
         sys::ArrayRef v = sentinel;
         return safe_ax_copy_multiple_attribute_values(app, names, &v) == -9999 && v == nullptr;
       }},
      {"copy_action_names",
       [&] {
         sys::ArrayRef v = sentinel;
         return safe_ax_copy_action_names(app, &v) == -9999 && v == nullptr;
       }},
      {"perform_action",
       [&] {
         sys::StringRef raise = sys::create_string("AXRaise");
         const bool ok = safe_ax_perform_action(app, raise) == -9999;
         sys::release(raise);
         return ok;
       }},
      {"set_attribute_value",
       [&] { return safe_ax_set_attribute_value(app, title, title) == -9999; }},
      {"is_attribute_settable",
       [&] {
         std::uint8_t flag = 7;
         return safe_ax_is_attribute_settable(app, title, &flag) == -9999 && flag == 0;
       }},
      {"window_list_copy", [&] { return safe_cg_window_list_copy(0, 0) == nullptr; }},
      {"create_application", [&] { return safe_ax_create_application(5) == nullptr; }},
      {"create_system_wide", [&] { return safe_ax_create_system_wide() == nullptr; }},
      {"get_pid",
       [&] {
         std::int32_t pid = 99;
         return safe_ax_get_pid(app, &pid) == -9999 && pid == 0;
       }},
      {"set_messaging_timeout", [&] { return safe_ax_set_messaging_timeout(app, 0.25f) == -9999; }},
      {"value_get",
       [&] {
         sys::TypeRef point = safe_ax_value_create_cg_point(1, 2);
         sys::Point p;
         const bool ok = !safe_ax_value_get_value(point, sys::kValuePoint, &p);
         safe_cf_release(point);
         return ok;
       }},
      {"retain", [&] { return safe_cf_retain(app) == nullptr; }},
      {"release", [&] { return safe_cf_release(sentinel), true; }},
      {"type_id", [&] { return safe_cf_get_type_id(app) == 0; }},
      {"array_count", [&] { return safe_cf_array_get_count(names) == 0; }},
      {"array_value", [&] { return safe_cf_array_get_value(names, 0) == nullptr; }},
      {"boolean_value", [&] { return !safe_cf_boolean_get_value(sys::boolean_true()); }},
      {"equal", [&] { return !safe_cf_equal(app, app); }},
      {"number_value",
       [&] {
         sys::TypeRef n = sys::create_number(1.0);
         double d = 0;
         const bool ok = !safe_cf_number_get_value(n, sys::kNumberFloat64, &d);
         sys::release(n);
         return ok;
       }},
      {"dictionary_value", [&] { return safe_cf_dict_get_value(names, title) == nullptr; }},
      {"string_type_id", [&] { return safe_cf_string_get_type_id() == 0; }},
      {"number_type_id", [&] { return safe_cf_number_get_type_id() == 0; }},
      {"boolean_type_id", [&] { return safe_cf_boolean_get_type_id() == 0; }},
      {"array_type_id", [&] { return safe_cf_array_get_type_id() == 0; }},
      {"create_array", [&] { return safe_cf_array_create(&title, 1) == nullptr; }},
      {"is_process_trusted", [&] { return !safe_ax_is_process_trusted(); }},
      {"observer_create",
       [&] {
         sys::ObserverRef o = sentinel;
         auto cb = +[](sys::ObserverRef, sys::ElementRef, sys::StringRef, void*) {};
         return safe_ax_observer_create(5, cb, &o) == -9999 && o == nullptr;
       }},
      {"observer_get_run_loop_source",
       [&] { return safe_ax_observer_get_run_loop_source(sentinel) == nullptr; }},
      {"run_loop_add_source", [&] { return safe_cf_run_loop_add_source(sentinel), true; }},
      {"run_loop_stop",
       [&] { return safe_cf_run_loop_stop(safe_cf_run_loop_get_current()), true; }},
      {"create_value", [&] { return safe_ax_value_create_cg_size(1, 2) == nullptr; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.function);
    sys::throw_on_next_call(c.function);
    EXPECT_TRUE(c.check());
  }
  // The process goes on and the guards still forward normally.
  EXPECT_TRUE(safe_ax_is_process_trusted());
  EXPECT_EQ(safe_cf_get_type_id(title), safe_cf_string_get_type_id());
  safe_cf_release(names);
  safe_cf_release(sentinel);
  safe_cf_release(title);
  safe_cf_release(app);
}

TEST(ShimTest, ExceptionsOfOtherKindsPropagate) {
  load(kShimFixture);
  sys::ElementRef app = safe_ax_create_application(5);
  sys::StringRef role = sys::create_string("AXRole");
  sys::TypeRef value = nullptr;
  sys::throw_on_next_call("copy_attribute_value", /*foreign=*/true);
  EXPECT_THROW(safe_ax_copy_attribute_value(app, role, &value), std::runtime_error);
  safe_cf_release(role);
  safe_cf_release(app);
}

TEST(ShimTest, OutParametersAreWrittenOnFailuresWithoutAnException) {
  load(kShimFixture);
  sys::ElementRef system_wide = safe_ax_create_system_wide();
  std::int32_t pid = 99;
  // The system-wide element has no process: the call fails without writing.
  EXPECT_NE(safe_ax_get_pid(system_wide, &pid), 0);
  EXPECT_EQ(pid, 0);
  sys::ElementRef app = safe_ax_create_application(5);
  sys::StringRef title = sys::create_string("AXTitle");
  sys::StringRef missing = sys::create_string("AXNothing");
  std::uint8_t flag = 7;
  EXPECT_EQ(safe_ax_is_attribute_settable(app, title, &flag), 0);
  EXPECT_EQ(flag, 1);
  flag = 7;
  EXPECT_EQ(safe_ax_is_attribute_settable(app, missing, &flag), sys::kAttributeUnsupported);
  EXPECT_EQ(flag, 0);
  for (sys::TypeRef r : {system_wide, app, title, missing}) safe_cf_release(r);
}

}  // namespace
}  // namespace quarl_macos::testing
