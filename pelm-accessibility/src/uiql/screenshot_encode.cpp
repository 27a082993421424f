#include "pelm-accessibility/src/uiql/screenshot_encode.hpp"

#include "pelm-accessibility/src/uiql_image/image.hpp"

namespace pelm_accessibility::uiql {

std::expected<EncodedScreenshot, QueryError> encode_screenshot(
    quarl_core::provider::WindowCapture capture, const ImageOptions& options,
    const std::optional<Crop>& crop) {
  auto encoded = uiql_image::encode(std::move(capture), options, crop);
  if (!encoded) return std::unexpected(std::move(encoded.error()));
  const auto& d = encoded->descriptor;
  EncodedScreenshot out;
  out.image.id = d.id;
  out.image.mime_type = d.mime_type;
  out.image.width = d.width;
  out.image.height = d.height;
  out.image.byte_length = d.byte_length;
  if (d.jpeg) out.image.quality = d.quality;
  out.bytes = std::move(encoded->bytes);
  out.capture_bounds = CaptureBounds{encoded->capture.x, encoded->capture.y, encoded->capture.width,
                                     encoded->capture.height};
  out.mapping = std::move(encoded->mapping);
  return out;
}

}  // namespace pelm_accessibility::uiql
