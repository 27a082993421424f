// Window screenshots: a capture from the accessibility provider, cropped,
// scaled down and encoded as PNG or JPEG under fixed size caps, with the
// mapping from desktop points to image pixels; the descriptor that names
// the encoded image; and the binary chunks that carry its bytes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "libraries/quarl/quarl-core/src/provider/capture.hpp"
#include "pelm-accessibility/src/uiql_query/error.hpp"
#include "pelm-accessibility/src/uiql_query/query.hpp"
#include "pelm-base/src/expected.hpp"
#include "pelm-base/src/json/value.hpp"

namespace pelm_accessibility::uiql_image {

using ImageId = std::array<std::uint8_t, 16>;

// The caps of one screenshot.
inline constexpr std::uint64_t kMaxCapturePixels = 32000000;
inline constexpr std::uint64_t kMaxOutputPixels = 8000000;
inline constexpr std::uint32_t kMaxSide = 4096;
inline constexpr std::uint32_t kDefaultMaxWidth = 1600;
inline constexpr std::uint32_t kDefaultMaxHeight = 1200;
inline constexpr std::uint8_t kDefaultQuality = 85;

inline constexpr std::string_view kPngMime = "image/png";
inline constexpr std::string_view kJpegMime = "image/jpeg";

struct ImageDescriptor {
  std::string mime_type;
  // A random version-4 UUID, in the byte order of its text form.
  ImageId id{};
  std::uint64_t byte_length = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool jpeg = false;
  // The JPEG quality used; meaningless for PNG.
  std::uint8_t quality = kDefaultQuality;

  // Sides in 1..4096, at most 8000000 pixels, 1..8388608 bytes, and a
  // matching MIME type and format flag (with a quality in 1..100 for JPEG).
  bool valid() const;

  bool operator==(const ImageDescriptor&) const = default;
};

// A region of the desktop in points.
struct DesktopRect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;

  bool operator==(const DesktopRect&) const = default;
};

struct EncodedImage {
  ImageDescriptor descriptor;
  std::vector<std::uint8_t> bytes;
  // The desktop region the image shows.
  DesktopRect capture;
  // {"segments":[...],"status":"available"} or the "unavailable" form.
  pelm_base::json::Value mapping;
};

struct PixelSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;

  bool operator==(const PixelSize&) const = default;
};

// The output size of a `size` image under the options' box (1600 x 1200 by
// default) and the 8000000-pixel budget: never enlarged, each side at
// least 1.
PixelSize output_size(PixelSize size, const uiql::ImageOptions& options);

// Resizes RGBA pixels with a separable triangle filter, vertical pass first.
std::vector<std::uint8_t> resample(std::span<const std::uint8_t> rgba, PixelSize from,
                                   PixelSize to);

// Flattens RGBA onto white and drops the alpha: RGB pixels.
std::vector<std::uint8_t> flatten_on_white(std::span<const std::uint8_t> rgba);

// The query error of a failed capture (its code by the failure kind).
uiql::QueryError capture_failure(quarl_core::provider::WindowCaptureError kind);

// Checks the options and the capture, crops, scales and encodes.
std::expected<EncodedImage, uiql::QueryError> encode(quarl_core::provider::WindowCapture capture,
                                                     const uiql::ImageOptions& options,
                                                     const std::optional<uiql::Crop>& crop);

}  // namespace pelm_accessibility::uiql_image
