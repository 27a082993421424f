// The small steps of writing a file durably: a descriptor closed with its
// owner, a write of every byte, a flush to stable storage, and a flush of a
// directory after a rename or link in it.
#pragma once

#include <filesystem>
#include <string_view>
#include <utility>

#include "pelm-base/src/error/os_error.hpp"
#include "pelm-base/src/expected.hpp"

namespace pelm_base::fs {

using error::OsError;

// Owns a descriptor (-1: none) and closes it when released or replaced.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Gives the descriptor up without closing it.
  int release() { return std::exchange(fd_, -1); }
  // Closes now, if there is one, ignoring what close(2) says.
  void reset();
  // Closes now and reports the error of close(2) (an interrupted close has
  // closed the descriptor all the same).
  std::expected<void, OsError> close();

 private:
  int fd_ = -1;
};

// Writes all of `bytes`, retrying interrupted and short writes.
std::expected<void, OsError> write_all(int fd, std::string_view bytes);

// fsync(2), retried while interrupted; there is no weaker fallback.
std::expected<void, OsError> sync_fd(int fd);

// Makes a rename or link in `dir` durable. Best effort: the new name is in
// place by then, and reporting a failure here would make the caller undo a
// change that the disk already holds.
void sync_directory(const std::filesystem::path& dir);

}  // namespace pelm_base::fs
