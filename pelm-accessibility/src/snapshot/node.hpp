// The element summary: one accessibility element as the snapshot and the
// query engine show it, with its texts cut to size, password values
// withheld and its role named. Both callers build nodes only through
// Node::from_element, so the limits and the redaction rules are the same
// everywhere an element leaves the process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libraries/quarl/quarl-core/src/element/element.hpp"
#include "pelm-base/src/json/value.hpp"

namespace pelm_accessibility {

// Byte limits of the texts (cut at a UTF-8 character boundary).
inline constexpr std::size_t kNameLimit = 512;
inline constexpr std::size_t kValueLimit = 2048;
inline constexpr std::size_t kDescriptionLimit = 512;
inline constexpr std::size_t kPlatformIdLimit = 256;
// The first kActionLimit actions, each cut to kActionCharLimit characters.
inline constexpr std::size_t kActionLimit = 32;
inline constexpr std::size_t kActionCharLimit = 128;

// The element's state flags, copied unchanged.
struct NodeStates {
  bool enabled = false;
  bool visible = false;
  bool focused = false;
  bool active = false;
  std::optional<bool> minimized;
  std::optional<bool> maximized;
  std::optional<bool> fullscreen;
  std::optional<quarl_core::element::CheckState> checked;
  bool selected = false;
  std::optional<bool> expanded;
  bool editable = false;
  bool focusable = false;
  bool modal = false;
  bool required = false;
  bool busy = false;

  bool operator==(const NodeStates&) const = default;
};

struct Node {
  // "n" followed by the node's index.
  std::string id;
  std::optional<std::string> parent_id;
  std::uint64_t depth = 0;
  // The role's snake_case name.
  std::string role;
  std::optional<std::string> name;
  // Null for a password element.
  std::optional<std::string> value;
  // Null for a password element.
  std::optional<std::string> description;
  std::optional<quarl_core::element::Rect> bounds;
  std::vector<std::string> actions;
  NodeStates states;
  std::optional<std::string> platform_id;
  std::optional<std::uint32_t> pid;
  bool value_redacted = false;
  // Set when name, value, description or platform_id was cut.
  bool text_truncated = false;
  // "not_loaded", "loaded", "partial", "depth_limit", "redacted" or
  // "unavailable: <text>".
  std::string children_status = "not_loaded";

  // The summary of `element` as node `index`, below `parent_id`, at `depth`.
  // Pure; never fails.
  static Node from_element(quarl_core::element::ElementData element, std::uint64_t index,
                           std::optional<std::string> parent_id, std::uint64_t depth);

  // Appends the node as compact JSON, members in the order of the fields
  // above ("states" members likewise, "bounds" as x, y, width, height);
  // absent values are written as null.
  void append_json(std::string& out) const;
  // The same object as a JSON value.
  pelm_base::json::Value to_json() const;

  bool operator==(const Node&) const = default;
};

// The password test on the element's raw platform attributes: "ax_role" or
// "ax_subrole" is the text "AXSecureTextField", or else "is_password" is a
// boolean, whose value decides.
bool is_password_element(const quarl_core::element::ElementData& element);

// "Off", "On", "Mixed".
std::string_view check_state_name(quarl_core::element::CheckState state);

}  // namespace pelm_accessibility
