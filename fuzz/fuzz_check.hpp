// A check of a fuzz target's oracle: a failure is a crash that libFuzzer
// reports with its input.
#pragma once

#include <cstdio>
#include <cstdlib>

#define PELM_FUZZ_CHECK(cond)                                                       \
  do {                                                                              \
    if (!(cond)) {                                                                  \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      std::abort();                                                                 \
    }                                                                               \
  } while (0)
