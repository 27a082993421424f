// A byte stream over a fuzz input that hands out at most `chunk` bytes per
// read, so that the frame readers meet every way a frame can be cut.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "pelm-rmm-proto/src/framing/framing.hpp"

namespace pelm_fuzz {

class MemoryReader final : public pelm_rmm_proto::framing::ByteReader {
 public:
  MemoryReader(std::span<const std::uint8_t> data, std::size_t chunk)
      : data_(data), chunk_(chunk) {}

  pelm_rmm_proto::framing::Task<std::expected<std::size_t, pelm_rmm_proto::framing::IoError>>
  read_some(std::span<std::uint8_t> buffer) override {
    const std::size_t n = std::min({buffer.size(), data_.size(), chunk_});
    if (n != 0) std::memcpy(buffer.data(), data_.data(), n);
    data_ = data_.subspan(n);
    co_return n;
  }

  std::size_t left() const { return data_.size(); }

 private:
  std::span<const std::uint8_t> data_;
  std::size_t chunk_;
};

}  // namespace pelm_fuzz
