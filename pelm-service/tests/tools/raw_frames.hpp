// Blocking frame I/O on a raw socket for the test peer programs: a 4-byte
// big-endian length, then the body, written and read whole.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace pelm_test_peer {

inline bool write_all(int fd, const void* data, std::size_t n) {
  const char* p = static_cast<const char*>(data);
  while (n > 0) {
    const ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

inline bool read_all(int fd, void* data, std::size_t n) {
  char* p = static_cast<char*>(data);
  while (n > 0) {
    const ssize_t r = ::recv(fd, p, n, 0);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

inline bool send_frame(int fd, const std::string& body) {
  const auto n = static_cast<std::uint32_t>(body.size());
  const unsigned char prefix[4] = {
      static_cast<unsigned char>(n >> 24), static_cast<unsigned char>(n >> 16),
      static_cast<unsigned char>(n >> 8), static_cast<unsigned char>(n)};
  return write_all(fd, prefix, 4) && write_all(fd, body.data(), body.size());
}

inline bool recv_frame(int fd, std::string& body) {
  unsigned char prefix[4];
  if (!read_all(fd, prefix, 4)) return false;
  const std::uint32_t n = (std::uint32_t{prefix[0]} << 24) | (std::uint32_t{prefix[1]} << 16) |
                          (std::uint32_t{prefix[2]} << 8) | prefix[3];
  body.assign(n, '\0');
  return read_all(fd, body.data(), n);
}

}  // namespace pelm_test_peer
