// The element summary the engine shows and stores: texts cut to size,
// password values withheld, role named. The machine-tree snapshot defines the
// same summary as its node record; this is the engine's one seam onto it.
//
// Stand-in: until the snapshot module's node record is in the tree, the
// summary is computed here by the same rules. Replace the body of
// `summarize` by a call to the node builder when it lands.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "libraries/quarl/quarl-core/src/element/element.hpp"

namespace pelm_accessibility::uiql {

inline constexpr std::size_t kNameBytes = 512;
inline constexpr std::size_t kValueBytes = 2048;
inline constexpr std::size_t kDescriptionBytes = 512;
inline constexpr std::size_t kPlatformIdBytes = 256;
inline constexpr std::size_t kMaxActions = 32;
inline constexpr std::size_t kActionChars = 128;

struct ElementSummary {
  quarl_core::role::Role role = quarl_core::role::Role::Unknown;
  std::optional<std::string> name;
  std::optional<std::string> value;
  std::optional<std::string> description;
  std::optional<quarl_core::element::Rect> bounds;
  std::vector<std::string> actions;
  std::optional<std::string> platform_id;
  std::optional<std::uint32_t> pid;
  bool value_redacted = false;
  bool text_truncated = false;
};

// A password element: raw "ax_role" or "ax_subrole" is "AXSecureTextField",
// or else a boolean "is_password" decides.
bool is_password_element(const quarl_core::element::ElementData& element);

ElementSummary summarize(const quarl_core::element::ElementData& element);

}  // namespace pelm_accessibility::uiql
