#include "pelm-agent/src/app/heap.hpp"

#include <malloc.h>

namespace pelm_agent::app {

namespace {
// Frames, pictures and the encoders' planes are at least this large.
constexpr int kLargeBlock = 1 << 20;
}  // namespace

void tune_heap_for_sessions() {
#ifdef __GLIBC__
  // glibc raises its thresholds after every large block freed: once a
  // session has freed a frame, later frames come from the threads' arenas,
  // and the free space at the top of those arenas stays resident up to twice
  // the largest such block (16 MiB and more at 1080p; malloc_trim does not
  // reach it), in every arena a session's threads used. Fixed thresholds keep
  // large blocks in pages of their own, returned when freed, and let each
  // arena give back its free top beyond a megabyte.
  mallopt(M_MMAP_THRESHOLD, kLargeBlock);
  mallopt(M_TRIM_THRESHOLD, kLargeBlock);
#endif
}

bool release_freed_memory() {
#ifdef __GLIBC__
  // A session frees tens of megabytes of frame, picture, encoder and
  // transport buffers, most on threads that have ended with it; what is free
  // inside the arenas goes back now.
  return malloc_trim(0) != 0;
#else
  return false;
#endif
}

}  // namespace pelm_agent::app
