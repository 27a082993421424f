// A fuzz input taken from its front, a byte or a run of bytes at a time,
// for the targets that build their case (a file, a message, a sequence of
// events) out of it. An input used up gives zeros and empty runs.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace pelm_fuzz {

struct InputBytes {
  std::string_view rest;

  std::uint8_t byte() {
    if (rest.empty()) return 0;
    const auto b = static_cast<std::uint8_t>(rest.front());
    rest.remove_prefix(1);
    return b;
  }
  // Up to `most` bytes, as many as the next byte says.
  std::string bytes(std::size_t most) {
    const std::size_t n = std::min<std::size_t>(byte() % (most + 1), rest.size());
    std::string out(rest.substr(0, n));
    rest.remove_prefix(n);
    return out;
  }
};

}  // namespace pelm_fuzz
