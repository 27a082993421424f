// The two directions of a connected byte stream, as the frame reader and
// writer see them. A connection is split into one reader and one writer so
// that a reading task and a writing task can work on it at the same time;
// each half serialises its own operations (one operation at a time).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "pelm-base/src/async/executor.hpp"
#include "pelm-base/src/expected.hpp"
#include "pelm-rmm-proto/src/framing/io_error.hpp"

namespace pelm_rmm_proto::framing {

using pelm_base::async::Task;
using ConstBytes = std::span<const std::uint8_t>;

class ByteReader {
 public:
  virtual ~ByteReader() = default;
  // Reads at least one byte into `buffer` (not empty); 0 means the peer
  // closed its end.
  virtual Task<std::expected<std::size_t, IoError>> read_some(std::span<std::uint8_t> buffer) = 0;
};

class ByteWriter {
 public:
  virtual ~ByteWriter() = default;
  // Writes a prefix of the concatenation of `buffers` (a gather write);
  // gives how many bytes were taken (0 only if nothing could be written).
  virtual Task<std::expected<std::size_t, IoError>> write_some(
      std::span<const ConstBytes> buffers) = 0;
};

}  // namespace pelm_rmm_proto::framing
