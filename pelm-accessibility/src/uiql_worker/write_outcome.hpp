// Writing one outcome to the worker's standard output: a length-prefixed
// result frame, for a screenshot followed by its image chunk frames.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "pelm-accessibility/src/uiql/outcome.hpp"
#include "pelm-accessibility/src/uiql_worker/output.hpp"

namespace pelm_accessibility::uiql_worker {

inline constexpr std::size_t kMaxResultBytes = 65536;

// Nothing is written when the outcome's text cannot be made or is longer
// than 65536 bytes. Every outcome is flushed after its last frame.
IoResult write_outcome(Output& out, const uiql::Outcome& outcome);

}  // namespace pelm_accessibility::uiql_worker
