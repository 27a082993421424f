#include "pelm-accessibility/src/uiql_image/chunk.hpp"

#include <algorithm>
#include <cstring>

namespace pelm_accessibility::uiql_image {

namespace {

constexpr std::uint8_t kPrefix[8] = {'P', 'I', 'M', 'G', 1, kChunkHeaderLength, 0, 0};

void put_le32(std::uint8_t* at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

std::uint32_t get_le32(const std::uint8_t* at) {
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(at[i]) << (8 * i);
  return v;
}

}  // namespace

std::uint64_t chunk_count(std::uint64_t byte_length) {
  return (byte_length + kChunkPayloadLimit - 1) / kChunkPayloadLimit;
}

std::vector<std::uint8_t> chunk_record(const ImageId& id, std::span<const std::uint8_t> bytes,
                                       std::uint32_t index) {
  const std::size_t start = static_cast<std::size_t>(index) * kChunkPayloadLimit;
  const std::size_t n = std::min(kChunkPayloadLimit, bytes.size() - std::min(start, bytes.size()));
  std::vector<std::uint8_t> record(kChunkHeaderLength + n);
  std::memcpy(record.data(), kPrefix, sizeof kPrefix);
  std::memcpy(record.data() + 8, id.data(), id.size());
  put_le32(record.data() + 24, index);
  put_le32(record.data() + 28, static_cast<std::uint32_t>(n));
  if (n > 0) std::memcpy(record.data() + kChunkHeaderLength, bytes.data() + start, n);
  return record;
}

std::vector<std::vector<std::uint8_t>> split_into_chunks(const ImageId& id,
                                                         std::span<const std::uint8_t> bytes) {
  std::vector<std::vector<std::uint8_t>> out;
  const std::uint64_t count = chunk_count(bytes.size());
  out.reserve(count);
  for (std::uint64_t i = 0; i < count; ++i) {
    out.push_back(chunk_record(id, bytes, static_cast<std::uint32_t>(i)));
  }
  return out;
}

ChunkAssembler::ChunkAssembler(const ImageDescriptor& descriptor)
    : ChunkAssembler(descriptor.id, descriptor.byte_length) {}

ChunkAssembler::ChunkAssembler(const ImageId& id, std::uint64_t byte_length)
    : id_(id), byte_length_(byte_length) {}

std::expected<void, std::string> ChunkAssembler::accept(std::span<const std::uint8_t> record) {
  const auto refuse = [] { return std::unexpected(std::string(kInvalidChunk)); };
  if (record.size() < kChunkHeaderLength + 1 ||
      record.size() > kChunkHeaderLength + kChunkPayloadLimit) {
    return refuse();
  }
  if (std::memcmp(record.data(), kPrefix, sizeof kPrefix) != 0) return refuse();
  if (std::memcmp(record.data() + 8, id_.data(), id_.size()) != 0) return refuse();
  if (get_le32(record.data() + 24) != accepted_) return refuse();
  const std::uint32_t n = get_le32(record.data() + 28);
  if (record.size() != static_cast<std::size_t>(n) + kChunkHeaderLength) return refuse();
  if (n > byte_length_ - bytes_.size()) return refuse();
  bytes_.insert(bytes_.end(), record.begin() + kChunkHeaderLength, record.end());
  ++accepted_;
  return {};
}

}  // namespace pelm_accessibility::uiql_image
