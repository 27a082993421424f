// Helpers for tests that run inside coroutines, where gtest's ASSERT_*
// cannot return.
#pragma once

#include <gtest/gtest.h>

#include <stdexcept>

// Records a failure and ends the coroutine (the exception reaches block_on).
#define CO_ASSERT_TRUE(cond)                                          \
  do {                                                                \
    if (!(cond)) {                                                    \
      ADD_FAILURE() << "assertion failed: " #cond;                    \
      throw std::runtime_error("coroutine assertion failed: " #cond); \
    }                                                                 \
  } while (0)
#define CO_ASSERT_FALSE(cond) CO_ASSERT_TRUE(!(cond))
