// The order of the software reports' items, shared by their collectors:
// absent names first, then byte order; equal names keep the finding order;
// of items with the same uid the first stays. (Defined once, in swi.cpp, so
// that the sort is compiled once.)
#pragma once

#include <vector>

#include "pelm-rmm/src/swi/swi.hpp"

namespace pelm_rmm::swi {

void stable_sort_and_dedupe(std::vector<Application>& items);
void stable_sort_and_dedupe(std::vector<Service>& items);

}  // namespace pelm_rmm::swi
