// The binary record that carries one slice of an encoded image behind its
// result: "PIMG", version 1, header length 32, two zero bytes, the image's
// 16 id bytes, the chunk index and the payload length (both 32-bit
// little-endian), then the payload.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "pelm-accessibility/src/uiql_image/image.hpp"
#include "pelm-base/src/expected.hpp"

namespace pelm_accessibility::uiql_image {

inline constexpr std::size_t kChunkHeaderLength = 32;
inline constexpr std::size_t kChunkPayloadLimit = 61440;
inline constexpr std::string_view kInvalidChunk = "invalid image chunk";

// ceil(byte_length / 61440).
std::uint64_t chunk_count(std::uint64_t byte_length);

// The record of chunk `index` of `bytes` (index < chunk_count).
std::vector<std::uint8_t> chunk_record(const ImageId& id, std::span<const std::uint8_t> bytes,
                                       std::uint32_t index);

// Every chunk record of an image, in index order.
std::vector<std::vector<std::uint8_t>> split_into_chunks(const ImageId& id,
                                                         std::span<const std::uint8_t> bytes);

// Takes the chunks of one described image in order and puts its bytes back
// together; any chunk out of place is refused with "invalid image chunk".
class ChunkAssembler {
 public:
  explicit ChunkAssembler(const ImageDescriptor& descriptor);
  ChunkAssembler(const ImageId& id, std::uint64_t byte_length);

  std::expected<void, std::string> accept(std::span<const std::uint8_t> record);
  // All byte_length bytes have arrived.
  bool complete() const { return bytes_.size() == byte_length_; }
  std::uint32_t accepted() const { return accepted_; }
  const std::vector<std::uint8_t>& bytes() const { return bytes_; }
  std::vector<std::uint8_t> take() { return std::move(bytes_); }

 private:
  ImageId id_;
  std::uint64_t byte_length_;
  std::uint32_t accepted_ = 0;
  std::vector<std::uint8_t> bytes_;
};

}  // namespace pelm_accessibility::uiql_image
