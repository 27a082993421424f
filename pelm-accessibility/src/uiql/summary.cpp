#include "pelm-accessibility/src/uiql/summary.hpp"

#include "pelm-accessibility/src/snapshot/node.hpp"

namespace pelm_accessibility::uiql {

ElementSummary summarize(const quarl_core::element::ElementData& element) {
  Node node = Node::from_element(element, 0, std::nullopt, 0);
  ElementSummary s;
  s.role = element.role;
  s.name = std::move(node.name);
  s.value = std::move(node.value);
  s.description = std::move(node.description);
  s.bounds = node.bounds;
  s.actions = std::move(node.actions);
  s.platform_id = std::move(node.platform_id);
  s.pid = node.pid;
  s.value_redacted = node.value_redacted;
  s.text_truncated = node.text_truncated;
  return s;
}

}  // namespace pelm_accessibility::uiql
