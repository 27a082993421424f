// The parallel walk of the selector search: every element below a parent is
// tested against a list of simple selectors, each level's children in one
// parallel loop, most of them on a fast path of single-attribute reads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "libraries/quarl/quarl-core/src/selector/selector.hpp"
#include "libraries/quarl/quarl-macos/src/ax/native.hpp"

namespace quarl_macos::ax {

// A match: the index of the selector and the element, with a reference of
// its own.
struct MatchPair {
  std::size_t index = 0;
  Ref element;
};

inline constexpr std::uint32_t kDefaultMaxDepth = 50;

// The matches below `parent` in document order, an element's own matches (in
// item order) before its descendants'. With a limit each level hands up at
// most that many, but every element down to `max_depth` is still tested.
// Never fails: unreadable attributes are absent.
std::vector<MatchPair> search_descendants(
    NativeRef parent, quarl_core::role::Role parent_role,
    const std::optional<std::string>& parent_title,
    const std::vector<quarl_core::selector::SelectorSegment>& items, std::uint32_t depth,
    std::uint32_t max_depth, std::optional<std::size_t> limit);

}  // namespace quarl_macos::ax
