// The engine's seam onto the screenshot encoder: a capture in, the image,
// its geometry and its bytes out.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "libraries/quarl/quarl-core/src/provider/capture.hpp"
#include "pelm-accessibility/src/uiql/outcome.hpp"
#include "pelm-accessibility/src/uiql_query/error.hpp"
#include "pelm-accessibility/src/uiql_query/query.hpp"
#include "pelm-base/src/expected.hpp"
#include "pelm-base/src/json/value.hpp"

namespace pelm_accessibility::uiql {

struct EncodedScreenshot {
  ImageInfo image;
  std::vector<std::uint8_t> bytes;
  CaptureBounds capture_bounds;
  pelm_base::json::Value mapping;
};

std::expected<EncodedScreenshot, QueryError> encode_screenshot(
    quarl_core::provider::WindowCapture capture, const ImageOptions& options,
    const std::optional<Crop>& crop);

}  // namespace pelm_accessibility::uiql
