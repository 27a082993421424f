// Shared pieces of the backend tests: a log capture and a test runtime.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "pelm-base/src/log/log.hpp"
#include "pelm-base/tests/support/log_capture.hpp"

namespace backend_test {

namespace log = pelm_base::log;
using namespace std::chrono_literals;

// Every log event as "LEVEL target message fields".
using LogCapture = pelm_base::test_support::LogCapture;

inline std::shared_ptr<LogCapture> install_capture() { return LogCapture::install(); }

}  // namespace backend_test
