#include "pelm-accessibility/src/uiql_worker/output.hpp"

#include <unistd.h>

#include <cerrno>

#include "pelm-base/src/error/os_error.hpp"

namespace pelm_accessibility::uiql_worker {

IoResult FdOutput::write(std::span<const std::uint8_t> bytes) {
  buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
  if (buffer_.size() >= (1u << 20)) return flush();
  return {};
}

IoResult FdOutput::flush() {
  std::size_t done = 0;
  while (done < buffer_.size()) {
    const ssize_t n = ::write(fd_, buffer_.data() + done, buffer_.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      buffer_.clear();
      return std::unexpected(IoError{pelm_base::error::os_error_text(err)});
    }
    done += static_cast<std::size_t>(n);
  }
  buffer_.clear();
  return {};
}

IoResult MemoryOutput::write(std::span<const std::uint8_t> data) {
  if (bytes.size() + data.size() > fail_after) {
    return std::unexpected(IoError{"write refused"});
  }
  bytes.insert(bytes.end(), data.begin(), data.end());
  return {};
}

IoResult MemoryOutput::flush() {
  ++flushes;
  return {};
}

}  // namespace pelm_accessibility::uiql_worker
