// Test support: looks for a secret in memory that a program frees. The
// library (pelm_freed_memory_scan) replaces the global operator new and
// delete with ones that, while a scan runs, search every block as it is
// freed for a marker; so only a test program of its own links it. Blocks of
// the wiping allocator arrive already zeroed and never count.
//
//   EXPECT_EQ(freed_memory::blocks_holding(kMarker, [] { use_a_secret(kMarker); }), 0);
//
//   freed_memory::start(kMarker);   // the same, when the body spans threads
//   ...
//   EXPECT_EQ(freed_memory::stop(), 0);
#pragma once

#include <string_view>

namespace pelm_base::test_support::freed_memory {

// Starts counting freed blocks that hold `marker`, from zero. The marker's
// bytes must outlive the scan; make it long enough to live outside any
// short-string buffer.
void start(std::string_view marker);

// Ends the scan and gives how many freed blocks held the marker.
int stop();

template <class F>
int blocks_holding(std::string_view marker, F&& body) {
  start(marker);
  body();
  return stop();
}

}  // namespace pelm_base::test_support::freed_memory
