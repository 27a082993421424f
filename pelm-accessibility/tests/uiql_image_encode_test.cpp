// The screenshot encoder's rules: option and capture checks, the crop, the
// output size, the resampler (against Pillow's), the mapping, the byte cap,
// the descriptor's validity and the capture failure codes.
#include <gtest/gtest.h>

#include <fstream>
#include <random>

#include "pelm-accessibility/src/uiql_image/bounded_buffer.hpp"
#include "pelm-accessibility/src/uiql_image/image.hpp"
#include "pelm-accessibility/tests/support/image_tools.hpp"
#include "pelm-base/src/json/write.hpp"

namespace pelm_accessibility::uiql_image {
namespace {

using image_test::make_capture;
using image_test::Rgba;
using quarl_core::provider::WindowCapture;
using quarl_core::provider::WindowCaptureError;

const std::string kBounds =
    "Image bounds: 1..4096; JPG quality: 1..100 (default 85); PNG has no quality option";
const std::string kCannot = "Cannot capture the referenced window with these options";
const std::string kCropFit = "Crop must fit the window and have a verified coordinate mapping";

Rgba grey(std::uint32_t, std::uint32_t) { return Rgba{128, 128, 128, 255}; }

WindowCapture small_capture(bool verified = true) {
  return make_capture(20, 10, 20, 10, verified, grey);
}

uiql::ImageOptions png_options(std::optional<std::uint32_t> mw = std::nullopt,
                               std::optional<std::uint32_t> mh = std::nullopt) {
  uiql::ImageOptions o;
  o.max_width = mw;
  o.max_height = mh;
  return o;
}

uiql::ImageOptions jpeg_options(std::optional<std::uint8_t> quality) {
  uiql::ImageOptions o;
  o.format = uiql::ImageFormat::Jpg;
  o.quality = quality;
  return o;
}

std::string error_of(const std::expected<EncodedImage, uiql::QueryError>& r) {
  return r ? std::string("ok") : r.error().code + ": " + r.error().message;
}

TEST(ImageEncode, OptionAndCaptureChecks) {
  struct Case {
    const char* label;
    uiql::ImageOptions options;
    std::optional<uiql::Crop> crop;
    WindowCapture capture;
    std::string result;
  };
  WindowCapture short_buffer = small_capture();
  short_buffer.pixels.pop_back();
  WindowCapture no_frame = small_capture();
  no_frame.frame_height = 0;
  WindowCapture huge;  // more than 32000000 pixels; the count is checked first
  huge.width = 32000001;
  huge.height = 1;
  huge.frame_width = huge.frame_height = 1;
  WindowCapture empty = small_capture();
  empty.width = 0;
  empty.pixels.clear();
  const std::string invalid = "invalid_query: " + kBounds;
  const std::string too_large = "image_too_large: " + kCannot;
  std::vector<Case> cases;
  cases.push_back({"max_width 0", png_options(0), std::nullopt, small_capture(), invalid});
  cases.push_back({"max_width 4097", png_options(4097), std::nullopt, small_capture(), invalid});
  cases.push_back(
      {"max_height 0", png_options(std::nullopt, 0), std::nullopt, small_capture(), invalid});
  cases.push_back({"sides 1 and 4096", png_options(1, 4096), std::nullopt, small_capture(), "ok"});
  cases.push_back({"quality 0", jpeg_options(0), std::nullopt, small_capture(), invalid});
  cases.push_back({"quality 101", jpeg_options(101), std::nullopt, small_capture(), invalid});
  cases.push_back({"quality 1", jpeg_options(1), std::nullopt, small_capture(), "ok"});
  cases.push_back({"quality 100", jpeg_options(100), std::nullopt, small_capture(), "ok"});
  uiql::ImageOptions png_quality;
  png_quality.quality = 50;
  cases.push_back({"any quality with PNG", png_quality, std::nullopt, small_capture(), invalid});
  cases.push_back({"empty crop", png_options(), uiql::Crop{0, 0, 0, 5}, small_capture(), invalid});
  cases.push_back({"short pixel buffer", png_options(), std::nullopt, short_buffer, too_large});
  cases.push_back({"zero window size", png_options(), std::nullopt, no_frame, too_large});
  cases.push_back({"over 32000000 pixels", png_options(), std::nullopt, huge, too_large});
  cases.push_back({"no pixels", png_options(), std::nullopt, empty, too_large});
  // The options are checked before the capture.
  cases.push_back({"options before capture", png_options(0), std::nullopt, huge, invalid});
  for (auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(error_of(encode(std::move(c.capture), c.options, c.crop)), c.result);
  }
}

TEST(ImageEncode, OutputSizeTable) {
  struct Case {
    PixelSize in;
    std::optional<std::uint32_t> mw, mh;
    PixelSize out;
  };
  const std::vector<Case> cases = {
      {{3200, 2400}, std::nullopt, std::nullopt, {1600, 1200}},
      {{1000, 500}, std::nullopt, std::nullopt, {1000, 500}},
      {{4000, 3000}, 4096, 4096, {3265, 2449}},
      {{1, 5000}, std::nullopt, std::nullopt, {1, 1200}},
      {{5000, 1}, std::nullopt, std::nullopt, {1600, 1}},
      {{100, 100}, 4096, 4096, {100, 100}},  // never enlarged
      {{1600, 1200}, 800, std::nullopt, {800, 600}},
      {{4096, 4096}, 4096, 4096, {2828, 2828}},  // the pixel budget
      {{3, 3}, 1, 1, {1, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.in.width) + "x" + std::to_string(c.in.height));
    const PixelSize out = output_size(c.in, png_options(c.mw, c.mh));
    EXPECT_EQ(out, c.out);
    EXPECT_LE(static_cast<std::uint64_t>(out.width) * out.height, kMaxOutputPixels);
  }
}

TEST(ImageEncode, CropOfADoubleDensityCaptureAndItsMapping) {
  // Pixel (x, y) holds x in red (and x / 256 in blue) and y in green.
  auto capture = make_capture(400, 200, 200, 100, true, [](std::uint32_t x, std::uint32_t y) {
    return Rgba{static_cast<std::uint8_t>(x % 256), static_cast<std::uint8_t>(y),
                static_cast<std::uint8_t>(x / 256), 255};
  });
  auto r = encode(std::move(capture), png_options(), uiql::Crop{10, 20, 100, 50});
  ASSERT_TRUE(r.has_value()) << error_of(r);
  EXPECT_EQ(r->capture, (DesktopRect{40, 60, 100, 50}));
  EXPECT_EQ(r->descriptor.width, 200u);
  EXPECT_EQ(r->descriptor.height, 100u);
  const auto png = image_test::decode_png(r->bytes);
  ASSERT_EQ(png.width, 200u);
  ASSERT_EQ(png.height, 100u);
  EXPECT_EQ(png.at(0, 0).r, 20);
  EXPECT_EQ(png.at(0, 0).g, 40);
  EXPECT_EQ(png.at(199, 99).r, 219);
  EXPECT_EQ(png.at(199, 99).g, 139);
  EXPECT_EQ(pelm_base::json::write(r->mapping).value(),
            R"({"segments":[{"desktop_rect":{"height":50.0,"width":100.0,"x":40.0,"y":60.0},)"
            R"("desktop_to_image":[2.0,0.0,0.0,2.0,-80.0,-120.0],)"
            R"("image_rect":{"height":100,"width":200,"x":0,"y":0}}],"status":"available"})");
}

TEST(ImageEncode, CropMustFitAVerifiedWindow) {
  struct Case {
    const char* label;
    bool verified;
    uiql::Crop crop;
    std::string result;
  };
  const std::string fit = "region_unavailable: " + kCropFit;
  const std::vector<Case> cases = {
      {"exactly the window", true, {0, 0, 20, 10}, "ok"},
      {"one point wider", true, {0, 0, 21, 10}, fit},
      {"one point lower", true, {0, 1, 20, 10}, fit},
      {"sums that would overflow", true, {4294967295u, 0, 2, 1}, fit},
      {"fits but unverified", false, {0, 0, 5, 5}, fit},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(error_of(encode(small_capture(c.verified), png_options(), c.crop)), c.result);
  }
  // A crop that rounds to no pixels: a quarter-density capture.
  auto sparse = make_capture(5, 5, 20, 20, true, grey);
  EXPECT_EQ(error_of(encode(std::move(sparse), png_options(), uiql::Crop{0, 0, 1, 1})),
            "region_unavailable: " + kCannot);

  // Without a crop an unverified window still encodes, without a mapping.
  auto r = encode(small_capture(false), png_options(), std::nullopt);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(pelm_base::json::write(r->mapping).value(),
            R"({"reason":"native_geometry_unverified","segments":[],"status":"unavailable"})");
  EXPECT_EQ(r->capture, (DesktopRect{30, 40, 20, 10}));
}

TEST(ImageEncode, ResamplerAgreesWithPillowsTriangleFilter) {
  std::mt19937 rng(7);
  struct Case {
    PixelSize from, to;
  };
  const std::vector<Case> cases = {
      {{37, 23}, {10, 7}}, {{300, 200}, {123, 45}}, {{64, 64}, {64, 20}}, {{9, 40}, {4, 40}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.from.width) + "x" + std::to_string(c.from.height));
    // Opaque, so Pillow's premultiplied resize of RGBA sees the same values.
    std::vector<std::uint8_t> src(static_cast<std::size_t>(c.from.width) * c.from.height * 4);
    for (std::size_t i = 0; i < src.size(); ++i) src[i] = i % 4 == 3 ? 255 : rng() % 256;
    const auto ours = resample(src, c.from, c.to);
    const auto raw = image_test::write_temp("resample-in.raw", src);
    const auto out = raw.parent_path() / "resample-out.raw";
    const auto run = image_test::run_checker(
        {"resize", raw.string(), std::to_string(c.from.width), std::to_string(c.from.height),
         std::to_string(c.to.width), std::to_string(c.to.height), out.string()});
    ASSERT_EQ(run.status, 0) << run.err;
    std::ifstream f(out, std::ios::binary);
    const std::vector<std::uint8_t> theirs((std::istreambuf_iterator<char>(f)), {});
    ASSERT_EQ(theirs.size(), ours.size());
    int worst = 0;
    for (std::size_t i = 0; i < ours.size(); ++i) {
      worst = std::max(worst, std::abs(int(ours[i]) - int(theirs[i])));
    }
    // Pillow rounds between its two passes; the filters are the same.
    EXPECT_LE(worst, 1);
  }
  // A uniform image stays uniform, alpha included.
  std::vector<std::uint8_t> flat(50 * 30 * 4);
  for (std::size_t i = 0; i < flat.size(); ++i) flat[i] = i % 4 == 3 ? 77 : 200;
  const auto small = resample(flat, {50, 30}, {7, 3});
  for (std::size_t i = 0; i < small.size(); ++i) ASSERT_EQ(small[i], i % 4 == 3 ? 77 : 200);
}

TEST(ImageEncode, LargeCapturesAreScaledIntoTheDefaultBox) {
  auto r = encode(make_capture(3200, 2400, 1600, 1200, true, grey), png_options(), std::nullopt);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->descriptor.width, 1600u);
  EXPECT_EQ(r->descriptor.height, 1200u);
  EXPECT_TRUE(r->descriptor.valid());
  EXPECT_EQ(image_test::decode_png(r->bytes).at(800, 600).g, 128);
}

TEST(ImageEncode, ByteCapIsEnforcedWhileWriting) {
  BoundedImageBuffer buffer;
  const std::vector<std::uint8_t> block(kImageByteLimit - 1, 0xAB);
  ASSERT_TRUE(buffer.write(block).has_value());
  const std::uint8_t two[2] = {1, 2};
  EXPECT_EQ(buffer.write(two).error(), "image byte limit");
  EXPECT_EQ(buffer.size(), kImageByteLimit - 1);
  EXPECT_TRUE(buffer.write(std::span<const std::uint8_t>()).has_value());
  EXPECT_TRUE(buffer.write(std::span(two, 1)).has_value());
  EXPECT_EQ(buffer.size(), kImageByteLimit);
  EXPECT_FALSE(buffer.write(std::span(two, 1)).has_value());

  // Noise does not compress: a 2828 x 2828 RGBA PNG of it is far over 8 MiB.
  std::mt19937 rng(1);
  auto noise = make_capture(2828, 2828, 2828, 2828, true, [&](std::uint32_t, std::uint32_t) {
    const auto v = rng();
    return Rgba{static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
                static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 24)};
  });
  EXPECT_EQ(error_of(encode(std::move(noise), png_options(4096, 4096), std::nullopt)),
            "image_too_large: " + kCannot);
}

TEST(ImageDescriptor, ValidityTable) {
  const auto make = [](std::uint32_t w, std::uint32_t h, std::uint64_t bytes, std::string mime,
                       bool jpeg, std::uint8_t q) {
    ImageDescriptor d;
    d.width = w;
    d.height = h;
    d.byte_length = bytes;
    d.mime_type = std::move(mime);
    d.jpeg = jpeg;
    d.quality = q;
    return d;
  };
  struct Case {
    const char* label;
    ImageDescriptor d;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"png", make(10, 10, 100, "image/png", false, 0), true},
      {"jpeg", make(10, 10, 100, "image/jpeg", true, 85), true},
      {"4096 x 1953", make(4096, 1953, 100, "image/png", false, 85), true},
      {"4096 x 1954", make(4096, 1954, 100, "image/png", false, 85), false},
      {"width 0", make(0, 10, 100, "image/png", false, 85), false},
      {"height 4097", make(1, 4097, 100, "image/png", false, 85), false},
      {"no bytes", make(10, 10, 0, "image/png", false, 85), false},
      {"8388608 bytes", make(10, 10, 8388608, "image/png", false, 85), true},
      {"8388609 bytes", make(10, 10, 8388609, "image/png", false, 85), false},
      {"png flagged jpeg", make(10, 10, 100, "image/png", true, 85), false},
      {"jpeg not flagged", make(10, 10, 100, "image/jpeg", false, 85), false},
      {"jpeg quality 0", make(10, 10, 100, "image/jpeg", true, 0), false},
      {"jpeg quality 101", make(10, 10, 100, "image/jpeg", true, 101), false},
      {"other mime type", make(10, 10, 100, "image/gif", false, 85), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(c.d.valid(), c.valid);
  }
}

TEST(ImageEncode, DescriptorHasAFreshVersion4IdAndTheQualityUsed) {
  auto a = encode(small_capture(), jpeg_options(std::nullopt), std::nullopt);
  auto b = encode(small_capture(), png_options(), std::nullopt);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->descriptor.mime_type, "image/jpeg");
  EXPECT_TRUE(a->descriptor.jpeg);
  EXPECT_EQ(a->descriptor.quality, 85);
  EXPECT_EQ(b->descriptor.mime_type, "image/png");
  EXPECT_FALSE(b->descriptor.jpeg);
  EXPECT_NE(a->descriptor.id, b->descriptor.id);
  for (const auto* d : {&a->descriptor, &b->descriptor}) {
    EXPECT_EQ(d->id[6] >> 4, 4);
    EXPECT_EQ(d->id[8] >> 6, 2);
    EXPECT_TRUE(d->valid());
  }
  EXPECT_EQ(a->descriptor.byte_length, a->bytes.size());
}

TEST(ImageEncode, CaptureFailureCodes) {
  const char* codes[] = {"unsupported_source", "window_unavailable", "capture_permission_denied",
                         "capture_protected",  "window_minimized",   "window_changed",
                         "image_too_large",    "region_unavailable", "capture_failed",
                         "stale_ref"};
  for (int kind = 0; kind < 10; ++kind) {
    const auto e = capture_failure(static_cast<WindowCaptureError>(kind));
    EXPECT_EQ(e.code, codes[kind]);
    EXPECT_EQ(e.message, kCannot);
  }
}

}  // namespace
}  // namespace pelm_accessibility::uiql_image
