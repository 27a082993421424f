// Reading one native element into an element record, and the attribute
// readers the rest of the backend shares.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libraries/quarl/quarl-core/src/element/element.hpp"
#include "libraries/quarl/quarl-core/src/provider/provider.hpp"
#include "libraries/quarl/quarl-macos/src/ax/native.hpp"

namespace quarl_macos::ax {

using quarl_core::element::ElementData;

enum class Flag : std::uint8_t { Yes, No, Unknown };

// Readers of one attribute: an unreadable attribute, a null value or a value
// of another kind gives absent (Unknown).
std::optional<std::string> read_string(NativeRef element, std::string_view attribute);
Flag read_bool(NativeRef element, std::string_view attribute);
// "AXValue" as text: a string, or a number written in decimal.
std::optional<std::string> read_value_text(NativeRef element);
// A number, or a string holding one.
std::optional<double> read_number(NativeRef element, std::string_view attribute);
// The element's action names as the platform gives them.
std::vector<std::string> copy_action_names(NativeRef element);

// "AXPress" gives "press", "AXScrollToVisible" gives "scroll_to_visible".
std::string normalize_action(std::string_view name);
// Appends `name` unless the list holds it already.
void push_action(std::vector<std::string>& actions, std::string name);

quarl_core::role::Role map_role(std::string_view role, std::optional<std::string_view> subrole);

// The record of `element`; only windows and dialogs can fail (their
// settable tests and button lookups).
quarl_core::provider::Result<ElementData> read_element(NativeRef element,
                                                       std::optional<std::uint32_t> pid,
                                                       std::uint64_t handle);
// read_element, or with no element a placeholder record.
quarl_core::provider::Result<ElementData> build_element(NativeRef element,
                                                        std::optional<std::uint32_t> pid,
                                                        std::uint64_t handle);

// The shortest decimal text that reads back as `value`, never with an
// exponent: 1, 0.5, NaN, inf, -inf.
std::string format_double(double value);
// A decimal number (or inf, infinity, nan in any case) with white space
// around it; anything else gives nothing.
std::optional<double> parse_number(std::string_view text);
// Truncation toward zero that saturates at the ends; not-a-number gives 0.
std::int32_t saturate_i32(double value);
std::uint32_t saturate_u32(double value);

}  // namespace quarl_macos::ax
