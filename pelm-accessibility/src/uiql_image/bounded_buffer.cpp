#include "pelm-accessibility/src/uiql_image/bounded_buffer.hpp"

namespace pelm_accessibility::uiql_image {

std::expected<void, std::string> BoundedImageBuffer::write(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return {};
  if (bytes.size() > limit_ - bytes_.size()) {
    return std::unexpected(std::string("image byte limit"));
  }
  bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
  return {};
}

}  // namespace pelm_accessibility::uiql_image
