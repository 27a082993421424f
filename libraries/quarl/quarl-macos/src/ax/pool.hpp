// The process-wide work-stealing pool of the backend's parallel loops.
#pragma once

#include <cstddef>
#include <functional>

namespace quarl_macos::ax {

// Runs body(0) .. body(count - 1) on the pool and returns when all have
// run. Loops may nest: a body may start a loop of its own.
void parallel_for(std::size_t count, const std::function<void(std::size_t)>& body);

}  // namespace quarl_macos::ax
