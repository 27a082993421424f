// The worker's standard output: one buffered writer kept for the worker's
// life, and a memory sink for tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "pelm-base/src/expected.hpp"

namespace pelm_accessibility::uiql_worker {

// An I/O failure; the text is for logs and tests.
struct IoError {
  std::string message;
};

using IoResult = std::expected<void, IoError>;

class Output {
 public:
  virtual ~Output() = default;
  virtual IoResult write(std::span<const std::uint8_t> bytes) = 0;
  virtual IoResult flush() = 0;
};

// Buffers writes to a file descriptor (not owned) until flush.
class FdOutput final : public Output {
 public:
  explicit FdOutput(int fd) : fd_(fd) {}
  IoResult write(std::span<const std::uint8_t> bytes) override;
  IoResult flush() override;

 private:
  int fd_;
  std::vector<std::uint8_t> buffer_;
};

// Collects everything written; `fail_after` makes writes fail once that many
// bytes were taken.
class MemoryOutput final : public Output {
 public:
  IoResult write(std::span<const std::uint8_t> bytes) override;
  IoResult flush() override;

  std::vector<std::uint8_t> bytes;
  std::size_t flushes = 0;
  std::size_t fail_after = static_cast<std::size_t>(-1);
};

}  // namespace pelm_accessibility::uiql_worker
