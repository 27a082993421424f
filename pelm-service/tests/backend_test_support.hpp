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

namespace backend_test {

namespace log = pelm_base::log;
using namespace std::chrono_literals;

// Keeps every event as "LEVEL target message fields".
class LogCapture : public log::Subscriber {
 public:
  bool enabled(std::string_view, log::Level) const noexcept override { return true; }
  void record(const log::Event& e) noexcept override {
    std::string line(log::level_name(e.level));
    line += ' ';
    line += e.target;
    line += ' ';
    log::append_fields(line, e.message, e.fields);
    std::lock_guard lock(mu_);
    lines_.push_back(std::move(line));
  }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  void clear() {
    std::lock_guard lock(mu_);
    lines_.clear();
  }
  // Lines that contain every one of `parts`.
  std::size_t count(std::initializer_list<std::string_view> parts) const {
    std::size_t n = 0;
    for (const auto& l : lines()) {
      bool all = true;
      for (auto p : parts) all = all && l.find(p) != std::string::npos;
      if (all) ++n;
    }
    return n;
  }
  bool has(std::initializer_list<std::string_view> parts) const { return count(parts) > 0; }
  bool wait_for(std::initializer_list<std::string_view> parts,
                std::chrono::milliseconds limit = 20000ms) const {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (has(parts)) return true;
      std::this_thread::sleep_for(5ms);
    }
    return has(parts);
  }
  // Whether any line contains `text` (for secrets that must never show).
  bool contains(std::string_view text) const {
    for (const auto& l : lines()) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }
  std::string dump() const {
    std::string out;
    for (const auto& l : lines()) out += l + "\n";
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

inline std::shared_ptr<LogCapture> install_capture() {
  log::reset_for_tests();
  auto c = std::make_shared<LogCapture>();
  (void)log::install(c);
  return c;
}

}  // namespace backend_test
