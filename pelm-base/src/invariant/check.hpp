// Invariants the code relies on, checked in every build.
//
//   PELM_CHECK(begin <= end, "a span never ends before it begins");
//
// A check costs one predicted branch; it does not depend on NDEBUG. When the
// condition is false the program writes "invariant broken: <reason>
// (<condition>) at <file>:<line>" to standard error and to the installed log
// subscriber, and aborts. A broken invariant is a bug in this program: input
// from outside (a peer, a file, an operator) is never checked with it, it is
// answered with an error.
#pragma once

#include <cstdint>
#include <string_view>

namespace pelm_base::invariant {

// Writes the failure and aborts. Called only by the macros below.
[[noreturn, gnu::cold]] void check_failed(const char* condition, const char* reason,
                                          const char* file, int line) noexcept;

// Where a failure goes besides standard error: the log installs one, so that
// the message lands in the same log as the rest of the run. Must not throw;
// it is called at most once per process.
using FailureSink = void (*)(std::string_view message, const char* file,
                             std::uint32_t line) noexcept;
void set_failure_sink(FailureSink sink) noexcept;

}  // namespace pelm_base::invariant

// Checks that COND holds; REASON is a string literal that names the invariant.
#define PELM_CHECK(cond, reason)                                               \
  do {                                                                         \
    if (__builtin_expect(!(cond), 0))                                          \
      ::pelm_base::invariant::check_failed(#cond, reason, __FILE__, __LINE__); \
  } while (0)

// Marks a place the code never reaches while its invariants hold.
#define PELM_UNREACHABLE(reason) \
  ::pelm_base::invariant::check_failed("unreachable", reason, __FILE__, __LINE__)
