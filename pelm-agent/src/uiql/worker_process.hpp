// What the agent needs to start its own accessibility workers: the path of
// the running executable, the leading arguments of every worker command
// line, and non-blocking pipe ends for the runtime.
//
//   pelm_agent::record_worker_base_args({"agent"});    // once, at the entry
//   auto exe = pelm_agent::current_executable();        // asked on each call
//   auto pipe = co_await AsyncPipe::open(std::move(fd)); // then read_some/write_some
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "pelm-base/src/async/executor.hpp"
#include "pelm-base/src/expected.hpp"
#include "pelm-base/src/process/process.hpp"

namespace pelm_agent {

// Records the leading arguments of every worker command line; only the
// first call has an effect.
void record_worker_base_args(std::vector<std::string> args);
// What was recorded; empty when nothing was.
std::vector<std::string> worker_base_args();

// The path of the running executable, or the operating system's error text.
std::expected<std::string, std::string> current_executable();

#ifdef PELM_TEST_HOOKS
// Makes current_executable() report `path` (empty: the real one again), so
// that tests can start a stand-in worker.
void set_worker_executable_for_tests(std::string path);
#endif

// One end of a pipe, served by the runtime's reactor. Closing happens on
// destruction (or close()).
class AsyncPipe {
 public:
  static AsyncPipe open(const pelm_base::async::Executor& ex, pelm_base::process::Fd fd);
  AsyncPipe();
  AsyncPipe(AsyncPipe&&) noexcept;
  AsyncPipe& operator=(AsyncPipe&&) noexcept;
  ~AsyncPipe();

  explicit operator bool() const { return impl_ != nullptr; }
  // Bytes read (0 at the end of the stream), or the error's text.
  pelm_base::async::Task<std::expected<std::size_t, std::string>> read_some(
      std::span<unsigned char> buf);
  // Bytes written (at least one), or the error's text.
  pelm_base::async::Task<std::expected<std::size_t, std::string>> write_some(
      std::span<const unsigned char> buf);
  void close();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Reads exactly buf.size() bytes; false when the stream ends first; the
// error's text on a failure.
pelm_base::async::Task<std::expected<bool, std::string>> read_exact(AsyncPipe& pipe,
                                                                    std::span<unsigned char> buf);
// Writes all of `bytes`; a write that accepts nothing is an error.
pelm_base::async::Task<std::expected<void, std::string>> write_all(
    AsyncPipe& pipe, std::span<const unsigned char> bytes);

}  // namespace pelm_agent
