// A log subscriber for tests: keeps every event as one line of text,
// "LEVEL target message fields" (or "LEVEL message fields" when made with
// LineForm::without_target), in the shared field format, for tests to search;
// with PELM_TEST_LOG=1 in the environment it also writes each to standard error.
//
//   auto logs = pelm_base::test_support::LogCapture::install();
//   ...
//   EXPECT_TRUE(logs->has({"WARN", "device file protection failed"}));
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "pelm-base/src/log/log.hpp"

namespace pelm_base::test_support {

class LogCapture : public pelm_base::log::Subscriber {
 public:
  enum class LineForm { with_target, without_target };

  explicit LogCapture(LineForm form = LineForm::with_target) : form_(form) {}

  // A fresh capture installed as the process's only subscriber.
  static std::shared_ptr<LogCapture> install(LineForm form = LineForm::with_target) {
    return adopt(std::make_shared<LogCapture>(form));
  }
  // Installs `capture` (of this class or a subclass) as the only subscriber.
  template <class Capture>
  static std::shared_ptr<Capture> adopt(std::shared_ptr<Capture> capture) {
    pelm_base::log::reset_for_tests();
    (void)pelm_base::log::install(capture);
    return capture;
  }

  bool enabled(std::string_view, pelm_base::log::Level) const noexcept override { return true; }
  void record(const pelm_base::log::Event& event) noexcept override {
    std::string line(pelm_base::log::level_name(event.level));
    line += ' ';
    if (form_ == LineForm::with_target) {
      line += event.target;
      line += ' ';
    }
    pelm_base::log::append_fields(line, event.message, event.fields);
    // PELM_TEST_LOG=1 shows every captured line while a test runs.
    if (std::getenv("PELM_TEST_LOG") != nullptr) std::fprintf(stderr, "log: %s\n", line.c_str());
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
  // The lines so far, which the capture then forgets.
  std::vector<std::string> take() {
    std::lock_guard lock(mu_);
    return std::exchange(lines_, {});
  }
  // Every line, each ended by a line break.
  std::string all() const {
    std::string out;
    for (const auto& l : lines()) {
      out += l;
      out += '\n';
    }
    return out;
  }
  std::string dump() const { return all(); }

  // The number of lines that contain every one of `parts`.
  std::size_t count(std::initializer_list<std::string_view> parts) const {
    std::size_t n = 0;
    for (const auto& l : lines()) n += holds_all(l, parts) ? 1 : 0;
    return n;
  }
  std::size_t count(std::string_view text) const { return count({text}); }
  // Whether some line contains every one of `parts`.
  bool has(std::initializer_list<std::string_view> parts) const { return count(parts) > 0; }
  bool has(std::string_view text) const { return has({text}); }
  // Whether the text of all lines together contains `text` (it may span lines).
  bool contains(std::string_view text) const { return all().find(text) != std::string::npos; }
  // Polls until has(parts) or `limit` has passed; the last answer.
  bool wait_for(std::initializer_list<std::string_view> parts,
                std::chrono::milliseconds limit = std::chrono::milliseconds(20000)) const {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (has(parts)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return has(parts);
  }

 private:
  static bool holds_all(const std::string& line, std::initializer_list<std::string_view> parts) {
    for (auto p : parts) {
      if (line.find(p) == std::string::npos) return false;
    }
    return true;
  }

  const LineForm form_;
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace pelm_base::test_support
