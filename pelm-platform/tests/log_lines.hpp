// Test support: every log event of the process as one line ("message
// field=value ..."), kept for the test to look at.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "pelm-base/src/log/log.hpp"

namespace pelm_test {

class LogLines : public pelm_base::log::Subscriber {
 public:
  // The process's recorder, installed on first use.
  static LogLines& get() {
    static LogLines* lines = [] {
      auto owned = std::make_shared<LogLines>();
      LogLines* raw = owned.get();
      (void)pelm_base::log::install(std::move(owned));
      return raw;
    }();
    return *lines;
  }

  bool enabled(std::string_view, pelm_base::log::Level) const noexcept override { return true; }
  void record(const pelm_base::log::Event& ev) noexcept override {
    std::string line;
    pelm_base::log::append_fields(line, ev.message, ev.fields);
    std::lock_guard lock(mu_);
    lines_.push_back(std::string(pelm_base::log::level_name(ev.level)) + " " + line);
  }

  void clear() {
    std::lock_guard lock(mu_);
    lines_.clear();
  }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // Lines holding `text`.
  int count(std::string_view text) const {
    std::lock_guard lock(mu_);
    int n = 0;
    for (const auto& l : lines_) {
      if (l.find(text) != std::string::npos) ++n;
    }
    return n;
  }
  bool has(std::string_view text) const { return count(text) > 0; }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace pelm_test
