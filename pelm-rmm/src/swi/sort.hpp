// The order of the software reports' items, shared by their collectors.
#pragma once

#include <algorithm>
#include <vector>

namespace pelm_rmm::swi {

// Absent names first, then byte order; equal names keep the finding order;
// of items with the same uid the first stays.
template <class T>
void stable_sort_and_dedupe(std::vector<T>& items) {
  // (An absent optional name orders before any value.)
  std::stable_sort(items.begin(), items.end(),
                   [](const T& a, const T& b) { return a.name < b.name; });
  auto last = std::unique(items.begin(), items.end(),
                          [](const T& a, const T& b) { return a.uid == b.uid; });
  items.erase(last, items.end());
}

}  // namespace pelm_rmm::swi
