#include "pelm-accessibility/src/uiql_worker/write_outcome.hpp"

#include <algorithm>
#include <string>

#include "pelm-accessibility/src/uiql_image/chunk.hpp"
#include "pelm-base/src/json/write.hpp"

namespace pelm_accessibility::uiql_worker {

namespace {

void put_be32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}

IoResult write_frame_length(Output& out, std::size_t n) {
  std::array<std::uint8_t, 4> len{};
  put_be32(len.data(), static_cast<std::uint32_t>(n));
  return out.write(len);
}

}  // namespace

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
    const std::uint64_t chunks = uiql_image::chunk_count(image->bytes.size());
    for (std::uint64_t index = 0; index < chunks; ++index) {
      const std::vector<std::uint8_t> record = uiql_image::chunk_record(
          image->image.id, image->bytes, static_cast<std::uint32_t>(index));
      if (auto r = write_frame_length(out, record.size()); !r) return r;
      if (auto r = out.write(record); !r) return r;
    }
  }
  return out.flush();
}

}  // namespace pelm_accessibility::uiql_worker
