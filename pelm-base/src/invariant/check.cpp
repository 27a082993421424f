#include "pelm-base/src/invariant/check.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace pelm_base::invariant {

namespace {

std::atomic<FailureSink> g_sink{nullptr};
// Set by the first failure: a check that fails while the sink runs (or on a
// second thread meanwhile) writes its line to standard error only.
std::atomic<bool> g_failing{false};

}  // namespace

void set_failure_sink(FailureSink sink) noexcept { g_sink.store(sink, std::memory_order_release); }

void check_failed(const char* condition, const char* reason, const char* file, int line) noexcept {
  // Standard error first, unbuffered and without allocating: it is the one
  // place that is certain to see the message.
  std::fprintf(stderr, "invariant broken: %s (%s) at %s:%d\n", reason, condition, file, line);
  std::fflush(stderr);
  if (!g_failing.exchange(true, std::memory_order_acq_rel)) {
    if (FailureSink sink = g_sink.load(std::memory_order_acquire)) {
      try {
        std::string message = std::string("invariant broken: ") + reason + " (" + condition + ")";
        sink(message, file, static_cast<std::uint32_t>(line));
      } catch (...) {
      }
    }
  }
  std::abort();
}

}  // namespace pelm_base::invariant
