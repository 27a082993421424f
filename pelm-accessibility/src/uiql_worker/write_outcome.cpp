#include "pelm-accessibility/src/uiql_worker/write_outcome.hpp"

#include <algorithm>
#include <string>

#include "pelm-base/src/json/write.hpp"

namespace pelm_accessibility::uiql_worker {

namespace {

void put_be32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}

void put_le32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
  p[2] = static_cast<std::uint8_t>(v >> 16);
  p[3] = static_cast<std::uint8_t>(v >> 24);
}

IoResult write_frame_length(Output& out, std::size_t n) {
  std::array<std::uint8_t, 4> len{};
  put_be32(len.data(), static_cast<std::uint32_t>(n));
  return out.write(len);
}

}  // namespace

std::array<std::uint8_t, kChunkHeaderBytes> chunk_header(const std::array<std::uint8_t, 16>& id,
                                                         std::uint32_t index,
                                                         std::uint32_t length) {
  std::array<std::uint8_t, kChunkHeaderBytes> h{};
  h[0] = 'P';
  h[1] = 'I';
  h[2] = 'M';
  h[3] = 'G';
  h[4] = 1;
  h[5] = static_cast<std::uint8_t>(kChunkHeaderBytes);
  std::copy(id.begin(), id.end(), h.begin() + 8);
  put_le32(h.data() + 24, index);
  put_le32(h.data() + 28, length);
  return h;
}

IoResult write_outcome(Output& out, const uiql::Outcome& outcome) {
  auto text = pelm_base::json::write(uiql::outcome_to_value(outcome));
  if (!text) return std::unexpected(IoError{text.error().to_string()});
  if (text->size() > kMaxResultBytes) {
    return std::unexpected(
        IoError{"result of " + std::to_string(text->size()) + " bytes exceeds the frame limit"});
  }
  if (auto r = write_frame_length(out, text->size()); !r) return r;
  const auto* data = reinterpret_cast<const std::uint8_t*>(text->data());
  if (auto r = out.write({data, text->size()}); !r) return r;

  if (const auto* image = std::get_if<uiql::ImageResult>(&outcome)) {
    const std::vector<std::uint8_t>& bytes = image->bytes;
    std::uint32_t index = 0;
    for (std::size_t offset = 0; offset < bytes.size(); offset += kChunkPayloadBytes, ++index) {
      const std::size_t n = std::min(kChunkPayloadBytes, bytes.size() - offset);
      if (auto r = write_frame_length(out, n + kChunkHeaderBytes); !r) return r;
      const auto header = chunk_header(image->image.id, index, static_cast<std::uint32_t>(n));
      if (auto r = out.write(header); !r) return r;
      if (auto r = out.write({bytes.data() + offset, n}); !r) return r;
    }
  }
  return out.flush();
}

}  // namespace pelm_accessibility::uiql_worker
