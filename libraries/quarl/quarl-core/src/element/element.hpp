// The one plain record that describes a user-interface element on every
// platform. It owns all its data and holds no native reference: the link back
// to the native element is `handle`, which only the provider that issued it
// can resolve. Two records with the same handle denote the same element.
// A record is a snapshot; a provider's refresh reads a new one.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libraries/quarl/quarl-core/src/role/role.hpp"
#include "pelm-base/src/json/value.hpp"

namespace quarl_core::element {

// A frame in global display coordinates (points); x and y are the top-left
// corner.
struct Rect {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;

  bool operator==(const Rect&) const = default;
};

enum class CheckState : std::uint8_t { Off = 0, On = 1, Mixed = 2 };

// "off", "on", "mixed".
std::string_view to_string(CheckState state);

// Platform attributes under the backend's own keys. Keys the library reads:
// "ax_role", "ax_subrole", "ax_identifier" (written by the macOS reader),
// "atspi_role" and "class_name" (consulted by raw role matching).
using RawAttributes = std::map<std::string, pelm_base::json::Value, std::less<>>;

// Absent optional fields mean the platform gave no usable value; they are
// never replaced by "", 0 or false.
struct ElementData {
  role::Role role = role::Role::Unknown;
  std::optional<std::string> name;
  std::optional<std::string> value;
  std::optional<std::string> description;
  std::optional<std::string> stable_id;
  std::optional<double> numeric_value;
  std::optional<double> min_value;
  std::optional<double> max_value;
  std::optional<Rect> bounds;
  // Operation names in the backend's order ("press", "show_menu", ...).
  std::vector<std::string> actions;
  std::optional<std::uint32_t> pid;
  // 0: not registered with any provider.
  std::uint64_t handle = 0;
  RawAttributes raw;
  bool enabled = false;
  bool visible = false;
  bool focused = false;
  bool active = false;
  bool selected = false;
  bool editable = false;
  bool focusable = false;
  bool modal = false;
  bool required = false;
  bool busy = false;
  std::optional<bool> minimized;
  std::optional<bool> maximized;
  std::optional<bool> fullscreen;
  std::optional<bool> expanded;
  std::optional<CheckState> checked;

  bool operator==(const ElementData&) const = default;
};

}  // namespace quarl_core::element
