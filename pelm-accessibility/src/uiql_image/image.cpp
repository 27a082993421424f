#include "pelm-accessibility/src/uiql_image/image.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "pelm-accessibility/src/uiql_image/bounded_buffer.hpp"
#include "pelm-accessibility/src/uiql_image/encoders.hpp"
#include "pelm-base/src/json/value.hpp"
#include "pelm-base/src/uuid/uuid.hpp"

namespace pelm_accessibility::uiql_image {

namespace json = pelm_base::json;
using quarl_core::provider::WindowCapture;
using quarl_core::provider::WindowCaptureError;

namespace {

constexpr std::string_view kRegionUnavailable = "region_unavailable";
constexpr std::string_view kImageTooLarge = "image_too_large";
constexpr std::string_view kCropMessage =
    "Crop must fit the window and have a verified coordinate mapping";

uiql::QueryError too_large() { return uiql::errors::capture_failed(kImageTooLarge); }

// The taps of one output coordinate: the first source index and the
// normalised weights from there on.
struct Taps {
  std::size_t first = 0;
  std::vector<float> weights;
};

// The triangle filter's taps for every output coordinate of a `from` to
// `to` resize along one axis. The filter's support of one source pixel
// widens with the reduction ratio, so every source pixel contributes.
std::vector<Taps> triangle_taps(std::uint32_t from, std::uint32_t to) {
  const double ratio = static_cast<double>(from) / static_cast<double>(to);
  const double scale = std::max(ratio, 1.0);
  const double support = scale;
  std::vector<Taps> out(to);
  for (std::uint32_t i = 0; i < to; ++i) {
    const double center = (static_cast<double>(i) + 0.5) * ratio;
    auto left = static_cast<std::int64_t>(std::floor(center - support));
    left = std::clamp<std::int64_t>(left, 0, static_cast<std::int64_t>(from) - 1);
    auto right = static_cast<std::int64_t>(std::ceil(center + support));
    right = std::clamp<std::int64_t>(right, left + 1, static_cast<std::int64_t>(from));
    Taps& taps = out[i];
    taps.first = static_cast<std::size_t>(left);
    double sum = 0;
    std::vector<double> w;
    w.reserve(static_cast<std::size_t>(right - left));
    for (std::int64_t j = left; j < right; ++j) {
      const double x = (static_cast<double>(j) + 0.5 - center) / scale;
      const double weight = std::max(0.0, 1.0 - std::abs(x));
      w.push_back(weight);
      sum += weight;
    }
    // Trim zero weights at the end so the inner loops stay short.
    while (w.size() > 1 && w.back() == 0.0) w.pop_back();
    taps.weights.reserve(w.size());
    for (const double x : w) taps.weights.push_back(static_cast<float>(sum > 0 ? x / sum : 0.0));
  }
  return out;
}

std::uint8_t to_byte(float v) {
  return static_cast<std::uint8_t>(std::clamp(std::round(v), 0.0F, 255.0F));
}

json::Value number(double v) { return json::Value(v); }

json::Value mapping(bool verified, const DesktopRect& rect, PixelSize size) {
  if (!verified) {
    return json::Object{{"reason", "native_geometry_unverified"},
                        {"segments", json::Array{}},
                        {"status", "unavailable"}};
  }
  const double a = static_cast<double>(size.width) / rect.width;
  const double d = static_cast<double>(size.height) / rect.height;
  const double tx = -rect.x * a;
  const double ty = -rect.y * d;
  json::Object desktop_rect{{"height", number(rect.height)},
                            {"width", number(rect.width)},
                            {"x", number(rect.x)},
                            {"y", number(rect.y)}};
  json::Array transform{number(a), number(0.0), number(0.0), number(d), number(tx), number(ty)};
  json::Object image_rect{{"height", size.height}, {"width", size.width}, {"x", 0}, {"y", 0}};
  json::Object segment{{"desktop_rect", std::move(desktop_rect)},
                       {"desktop_to_image", std::move(transform)},
                       {"image_rect", std::move(image_rect)}};
  json::Array segments;
  segments.emplace_back(std::move(segment));
  return json::Object{{"segments", std::move(segments)}, {"status", "available"}};
}

}  // namespace

bool ImageDescriptor::valid() const {
  if (width < 1 || width > kMaxSide || height < 1 || height > kMaxSide) return false;
  if (static_cast<std::uint64_t>(width) * height > kMaxOutputPixels) return false;
  if (byte_length < 1 || byte_length > kImageByteLimit) return false;
  if (mime_type == kPngMime) return !jpeg;
  if (mime_type == kJpegMime) return jpeg && quality >= 1 && quality <= 100;
  return false;
}

PixelSize output_size(PixelSize size, const uiql::ImageOptions& options) {
  const double w = size.width;
  const double h = size.height;
  const double limit_w = options.max_width.value_or(kDefaultMaxWidth);
  const double limit_h = options.max_height.value_or(kDefaultMaxHeight);
  const double budget = std::sqrt(static_cast<double>(kMaxOutputPixels) / (w * h));
  const double s = std::min({limit_w / w, limit_h / h, budget, 1.0});
  const auto side = [s](double x) {
    return static_cast<std::uint32_t>(std::max(std::floor(s * x), 1.0));
  };
  return PixelSize{side(w), side(h)};
}

std::vector<std::uint8_t> resample(std::span<const std::uint8_t> rgba, PixelSize from,
                                   PixelSize to) {
  const std::size_t src_w = from.width;
  // Vertical pass: from.width x to.height, kept in floats.
  const auto rows = triangle_taps(from.height, to.height);
  std::vector<float> mid(src_w * to.height * 4, 0.0F);
  for (std::uint32_t y = 0; y < to.height; ++y) {
    const Taps& t = rows[y];
    float* dst = mid.data() + static_cast<std::size_t>(y) * src_w * 4;
    for (std::size_t k = 0; k < t.weights.size(); ++k) {
      const float w = t.weights[k];
      if (w == 0.0F) continue;
      const std::uint8_t* src = rgba.data() + (t.first + k) * src_w * 4;
      for (std::size_t i = 0; i < src_w * 4; ++i) dst[i] += w * static_cast<float>(src[i]);
    }
  }
  // Horizontal pass: to.width x to.height bytes.
  const auto cols = triangle_taps(from.width, to.width);
  std::vector<std::uint8_t> out(static_cast<std::size_t>(to.width) * to.height * 4);
  for (std::uint32_t y = 0; y < to.height; ++y) {
    const float* src = mid.data() + static_cast<std::size_t>(y) * src_w * 4;
    std::uint8_t* dst = out.data() + static_cast<std::size_t>(y) * to.width * 4;
    for (std::uint32_t x = 0; x < to.width; ++x) {
      const Taps& t = cols[x];
      float acc[4] = {0, 0, 0, 0};
      for (std::size_t k = 0; k < t.weights.size(); ++k) {
        const float w = t.weights[k];
        const float* p = src + (t.first + k) * 4;
        for (int c = 0; c < 4; ++c) acc[c] += w * p[c];
      }
      for (int c = 0; c < 4; ++c) dst[static_cast<std::size_t>(x) * 4 + c] = to_byte(acc[c]);
    }
  }
  return out;
}

std::vector<std::uint8_t> flatten_on_white(std::span<const std::uint8_t> rgba) {
  std::vector<std::uint8_t> rgb;
  rgb.reserve(rgba.size() / 4 * 3);
  for (std::size_t i = 0; i + 3 < rgba.size(); i += 4) {
    const unsigned a = rgba[i + 3];
    for (int c = 0; c < 3; ++c) {
      const unsigned v = rgba[i + c];
      rgb.push_back(static_cast<std::uint8_t>((v * a + 255 * (255 - a) + 127) / 255));
    }
  }
  return rgb;
}

uiql::QueryError capture_failure(WindowCaptureError kind) {
  static constexpr std::string_view kCodes[] = {
      "unsupported_source", "window_unavailable", "capture_permission_denied", "capture_protected",
      "window_minimized",   "window_changed",     "image_too_large",           "region_unavailable",
      "capture_failed",     "stale_ref"};
  const auto i = static_cast<std::size_t>(kind);
  return uiql::errors::capture_failed(i < std::size(kCodes) ? kCodes[i] : "capture_failed");
}

std::expected<EncodedImage, uiql::QueryError> encode(WindowCapture capture,
                                                     const uiql::ImageOptions& options,
                                                     const std::optional<uiql::Crop>& crop) {
  const auto side_ok = [](const std::optional<std::uint32_t>& v) {
    return !v || (*v >= 1 && *v <= kMaxSide);
  };
  const bool png = options.format == uiql::ImageFormat::Png;
  if (!side_ok(options.max_width) || !side_ok(options.max_height) ||
      (options.quality && (png || *options.quality < 1 || *options.quality > 100)) ||
      (crop && (crop->width == 0 || crop->height == 0))) {
    return std::unexpected(uiql::errors::image_bounds());
  }

  const std::uint64_t pixels = static_cast<std::uint64_t>(capture.width) * capture.height;
  if (pixels == 0 || pixels > kMaxCapturePixels || capture.pixels.size() != pixels * 4 ||
      capture.frame_width == 0 || capture.frame_height == 0) {
    return std::unexpected(too_large());
  }

  const bool verified = capture.geometry_exact;
  DesktopRect rect{static_cast<double>(capture.x), static_cast<double>(capture.y),
                   static_cast<double>(capture.frame_width),
                   static_cast<double>(capture.frame_height)};
  PixelSize size{capture.width, capture.height};
  std::vector<std::uint8_t> rgba = std::move(capture.pixels);

  if (crop) {
    const std::uint64_t right = static_cast<std::uint64_t>(crop->x) + crop->width;
    const std::uint64_t bottom = static_cast<std::uint64_t>(crop->y) + crop->height;
    if (right > capture.frame_width || !verified || bottom > capture.frame_height) {
      return std::unexpected(uiql::QueryError::create(kRegionUnavailable, kCropMessage));
    }
    const double sx = static_cast<double>(capture.width) / capture.frame_width;
    const double sy = static_cast<double>(capture.height) / capture.frame_height;
    const double x0 = std::round(sx * crop->x);
    const double x1 = std::round(sx * static_cast<double>(right));
    const double y0 = std::round(sy * crop->y);
    const double y1 = std::round(sy * static_cast<double>(bottom));
    if (x1 <= x0 || y1 <= y0) {
      return std::unexpected(
          uiql::QueryError::create(kRegionUnavailable, uiql::errors::kCaptureFailedMessage));
    }
    const auto left = static_cast<std::uint32_t>(std::min<double>(size.width, x0));
    const auto top = static_cast<std::uint32_t>(std::min<double>(size.height, y0));
    const auto width = static_cast<std::uint32_t>(std::min<double>(size.width - left, x1 - x0));
    const auto height = static_cast<std::uint32_t>(std::min<double>(size.height - top, y1 - y0));
    if (width == 0 || height == 0) {
      return std::unexpected(
          uiql::QueryError::create(kRegionUnavailable, uiql::errors::kCaptureFailedMessage));
    }
    std::vector<std::uint8_t> cut(static_cast<std::size_t>(width) * height * 4);
    for (std::uint32_t row = 0; row < height; ++row) {
      const std::size_t from = (static_cast<std::size_t>(top + row) * size.width + left) * 4;
      std::copy_n(rgba.begin() + static_cast<std::ptrdiff_t>(from),
                  static_cast<std::size_t>(width) * 4,
                  cut.begin() + static_cast<std::ptrdiff_t>(row) * width * 4);
    }
    rgba = std::move(cut);
    size = PixelSize{width, height};
    rect = DesktopRect{capture.x + x0 / sx, capture.y + y0 / sy, (x1 - x0) / sx, (y1 - y0) / sy};
  }

  const PixelSize out_size = output_size(size, options);
  if (out_size != size) rgba = resample(rgba, size, out_size);

  const std::uint8_t quality = options.quality.value_or(kDefaultQuality);
  BoundedImageBuffer buffer;
  bool ok = false;
  if (png) {
    ok = encode_png(rgba, out_size.width, out_size.height, buffer);
  } else {
    const auto rgb = flatten_on_white(rgba);
    ok = encode_jpeg(rgb, out_size.width, out_size.height, quality, buffer);
  }
  if (!ok) return std::unexpected(too_large());

  EncodedImage image;
  image.bytes = buffer.take();
  image.descriptor.mime_type = std::string(png ? kPngMime : kJpegMime);
  image.descriptor.id = pelm_base::uuid::random_v4_bytes();
  image.descriptor.byte_length = image.bytes.size();
  image.descriptor.width = out_size.width;
  image.descriptor.height = out_size.height;
  image.descriptor.jpeg = !png;
  image.descriptor.quality = quality;
  image.capture = rect;
  image.mapping = mapping(verified, rect, out_size);
  return image;
}

}  // namespace pelm_accessibility::uiql_image
