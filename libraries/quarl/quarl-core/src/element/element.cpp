#include "libraries/quarl/quarl-core/src/element/element.hpp"

namespace quarl_core::element {

std::string_view to_string(CheckState state) {
  switch (state) {
    case CheckState::Off:
      return "off";
    case CheckState::On:
      return "on";
    case CheckState::Mixed:
      return "mixed";
  }
  return "off";
}

}  // namespace quarl_core::element
