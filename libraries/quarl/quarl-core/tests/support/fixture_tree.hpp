// A realistic application tree for selector tests and benchmarks: windows
// with toolbars, lists of items, forms and static texts.
#pragma once

#include <cstddef>
#include <cstdint>

#include "libraries/quarl/quarl-core/tests/support/memory_provider.hpp"

namespace quarl_core::test_support {

struct FixtureTree {
  std::uint64_t app = 0;
  std::size_t elements = 0;
};

// An application "Files" (pid 100) with `windows` windows, each holding a
// toolbar of three buttons, a list of `items` list items (each with a static
// text "Item <n>" and a check box) and a form with a text field and a "Save"
// button: 1 + windows * (9 + 3 * items) elements in all.
FixtureTree build_fixture_tree(MemoryProvider& provider, std::size_t windows, std::size_t items);

}  // namespace quarl_core::test_support
