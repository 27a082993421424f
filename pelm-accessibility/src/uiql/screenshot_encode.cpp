#include "pelm-accessibility/src/uiql/screenshot_encode.hpp"

namespace pelm_accessibility::uiql {

// Not built yet: the image encoder lands with the screenshot module. Until
// then every capture is answered as an encoder failure.
std::expected<EncodedScreenshot, QueryError> encode_screenshot(
    quarl_core::provider::WindowCapture /*capture*/, const ImageOptions& /*options*/,
    const std::optional<Crop>& /*crop*/) {
  return std::unexpected(errors::capture_failed("image_too_large"));
}

}  // namespace pelm_accessibility::uiql
