#include "pelm-core/src/clipboard/session/payload_valid.hpp"

#include <cstring>

#include "pelm-base/src/text/utf8.hpp"
#include "pelm-core/src/clipboard/protocol/protocol.hpp"

namespace pelm_core::clipboard::session {

namespace {

std::uint32_t be32(std::span<const std::uint8_t> d, std::size_t at) {
  return static_cast<std::uint32_t>(d[at]) << 24 | static_cast<std::uint32_t>(d[at + 1]) << 16 |
         static_cast<std::uint32_t>(d[at + 2]) << 8 | d[at + 3];
}

bool png_valid(std::span<const std::uint8_t> d) {
  static constexpr std::uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  if (d.size() < 33) return false;
  if (std::memcmp(d.data(), kSignature, 8) != 0) return false;
  if (be32(d, 8) != 13 || std::memcmp(d.data() + 12, "IHDR", 4) != 0) return false;
  const std::uint64_t width = be32(d, 16);
  const std::uint64_t height = be32(d, 20);
  if (width == 0 || height == 0 || width * height > 100'000'000) return false;
  const std::uint8_t depth = d[24];
  return depth >= 1 && depth <= 16 && d[25] <= 6 && d[26] == 0 && d[27] == 0 && d[28] <= 1;
}

}  // namespace

bool payload_valid(std::string_view mime, std::span<const std::uint8_t> data) {
  if (mime == protocol::kMimeText || mime == protocol::kMimeHtml)
    return pelm_base::text::is_valid_utf8(
        std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
  if (mime == protocol::kMimeRtf)
    return data.size() >= 5 && std::memcmp(data.data(), "{\\rtf", 5) == 0;
  if (mime == protocol::kMimePng) return png_valid(data);
  return false;
}

}  // namespace pelm_core::clipboard::session
