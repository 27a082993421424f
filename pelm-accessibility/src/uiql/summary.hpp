// The element summary the engine shows and stores: texts cut to size,
// password values withheld, role named. It is the snapshot's node record
// (Node::from_element), seen through the members the engine reads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "libraries/quarl/quarl-core/src/element/element.hpp"

namespace pelm_accessibility::uiql {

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

ElementSummary summarize(const quarl_core::element::ElementData& element);

}  // namespace pelm_accessibility::uiql
