// The encoded files read by independent tools: pngcheck for the PNG chunk
// list, djpeg for the JPEG frame and sampling, Pillow for pixels, JFIF
// density and the quantisation tables.
#include <gtest/gtest.h>

#include <random>
#include <sstream>

#include "pelm-accessibility/src/uiql_image/image.hpp"
#include "pelm-accessibility/tests/support/image_tools.hpp"
#include "pelm-base/src/json/parse.hpp"

namespace pelm_accessibility::uiql_image {
namespace {

namespace json = pelm_base::json;
using image_test::make_capture;
using image_test::Rgba;

json::Value inspect(const std::vector<std::uint8_t>& file, const std::string& name) {
  const auto path = image_test::write_temp(name, file);
  const auto run = image_test::run_checker({"inspect", path.string()});
  EXPECT_EQ(run.status, 0) << run.err;
  auto v = json::parse(run.out);
  EXPECT_TRUE(v.has_value()) << run.out;
  return v ? std::move(*v) : json::Value();
}

std::vector<std::uint8_t> hex_bytes(std::string_view hex) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

EncodedImage encode_ok(quarl_core::provider::WindowCapture c, const uiql::ImageOptions& o) {
  auto r = encode(std::move(c), o, std::nullopt);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message);
  return r ? std::move(*r) : EncodedImage{};
}

TEST(ImageFormat, PngIsLosslessRgbaWithOnlyTheThreeCriticalChunks) {
  std::mt19937 rng(3);
  auto capture = make_capture(37, 19, 37, 19, true, [&](std::uint32_t, std::uint32_t) {
    const auto v = rng();
    return Rgba{static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
                static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 24)};
  });
  const auto pixels = capture.pixels;
  const EncodedImage image = encode_ok(std::move(capture), uiql::ImageOptions{});
  ASSERT_FALSE(image.bytes.empty());

  const auto path = image_test::write_temp("lossless.png", image.bytes);
  const auto check = image_test::run_tool("/usr/bin/pngcheck", {"-v", path.string()});
  ASSERT_EQ(check.status, 0) << check.out << check.err;
  std::vector<std::string> chunks;
  std::istringstream lines(check.out);
  for (std::string line; std::getline(lines, line);) {
    const auto at = line.find("chunk ");
    if (at != std::string::npos) chunks.push_back(line.substr(at + 6, 4));
  }
  ASSERT_GE(chunks.size(), 3u) << check.out;
  EXPECT_EQ(chunks.front(), "IHDR");
  EXPECT_EQ(chunks.back(), "IEND");
  for (std::size_t i = 1; i + 1 < chunks.size(); ++i) EXPECT_EQ(chunks[i], "IDAT") << check.out;
  EXPECT_NE(check.out.find("37 x 19 image, 32-bit RGB+alpha, non-interlaced"), std::string::npos)
      << check.out;

  const json::Value info = inspect(image.bytes, "lossless-pillow.png");
  const auto& o = *info.if_object();
  EXPECT_EQ(o.find("format")->as_string(), "PNG");
  EXPECT_EQ(o.find("mode")->as_string(), "RGBA");
  EXPECT_EQ(hex_bytes(o.find("rgba")->as_string()), pixels);
}

TEST(ImageFormat, JpegIsBaselineJfifWithFullChromaAndScaledTables) {
  constexpr int kLuma[64] = {16, 11, 10, 16, 24,  40,  51,  61,  12, 12, 14, 19, 26,  58,  60,  55,
                             14, 13, 16, 24, 40,  57,  69,  56,  14, 17, 22, 29, 51,  87,  80,  62,
                             18, 22, 37, 56, 68,  109, 103, 77,  24, 35, 55, 64, 81,  104, 113, 92,
                             49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99};
  constexpr int kChroma[64] = {17, 18, 24, 47, 99, 99, 99, 99, 18, 21, 26, 66, 99, 99, 99, 99,
                               24, 26, 56, 99, 99, 99, 99, 99, 47, 66, 99, 99, 99, 99, 99, 99,
                               99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99,
                               99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99};
  for (const std::optional<std::uint8_t> quality :
       {std::optional<std::uint8_t>(), std::optional<std::uint8_t>(1),
        std::optional<std::uint8_t>(30), std::optional<std::uint8_t>(50),
        std::optional<std::uint8_t>(100)}) {
    const int q = quality.value_or(85);
    SCOPED_TRACE("quality " + std::to_string(q));
    uiql::ImageOptions options;
    options.format = uiql::ImageFormat::Jpg;
    options.quality = quality;
    const EncodedImage image =
        encode_ok(make_capture(24, 16, 24, 16, true,
                               [](std::uint32_t x, std::uint32_t y) {
                                 return Rgba{static_cast<std::uint8_t>(x * 10),
                                             static_cast<std::uint8_t>(y * 15), 90, 255};
                               }),
                  options);
    EXPECT_EQ(image.descriptor.quality, q);

    const auto path = image_test::write_temp("tables.jpg", image.bytes);
    const auto djpeg = image_test::run_tool(
        "/usr/bin/djpeg", {"-verbose", "-verbose", "-outfile", "/dev/null", path.string()});
    ASSERT_EQ(djpeg.status, 0) << djpeg.err;
    EXPECT_NE(djpeg.err.find("Start Of Frame 0xc0: width=24, height=16, components=3"),
              std::string::npos)
        << djpeg.err;
    for (const char* component :
         {"Component 1: 1hx1v", "Component 2: 1hx1v", "Component 3: 1hx1v"}) {
      EXPECT_NE(djpeg.err.find(component), std::string::npos) << djpeg.err;
    }

    const json::Value info = inspect(image.bytes, "tables-pillow.jpg");
    const auto& o = *info.if_object();
    EXPECT_EQ(o.find("format")->as_string(), "JPEG");
    EXPECT_FALSE(*o.find("progressive")->if_bool());
    EXPECT_EQ(*o.find("jfif_unit")->if_u64(), 0u);
    EXPECT_EQ(*o.find("jfif_density"), json::Value(json::Array{1, 1}));
    const int scale = q < 50 ? 5000 / q : 200 - 2 * q;
    const auto* tables = o.find("tables")->if_object();
    ASSERT_NE(tables, nullptr);
    ASSERT_EQ(tables->size(), 2u);
    for (const auto& [name, base] :
         {std::pair<const char*, const int*>{"0", kLuma}, {"1", kChroma}}) {
      const auto* table = tables->find(name)->if_array();
      ASSERT_NE(table, nullptr);
      ASSERT_EQ(table->size(), 64u);
      for (int i = 0; i < 64; ++i) {
        const int expected = std::clamp((base[i] * scale + 50) / 100, 1, 255);
        EXPECT_EQ(*(*table)[i].if_u64(), static_cast<std::uint64_t>(expected))
            << "table " << name << " entry " << i;
      }
    }
  }
}

TEST(ImageFormat, JpegFlattensAlphaOntoWhite) {
  // Left half fully transparent red, right half opaque dark blue; 8-pixel
  // blocks keep the halves apart.
  uiql::ImageOptions options;
  options.format = uiql::ImageFormat::Jpg;
  options.quality = 100;
  const EncodedImage image =
      encode_ok(make_capture(32, 16, 32, 16, true,
                             [](std::uint32_t x, std::uint32_t) {
                               return x < 16 ? Rgba{255, 0, 0, 0} : Rgba{20, 40, 160, 255};
                             }),
                options);
  const json::Value info = inspect(image.bytes, "alpha.jpg");
  const auto rgba = hex_bytes(info.if_object()->find("rgba")->as_string());
  ASSERT_EQ(rgba.size(), 32u * 16 * 4);
  const auto near = [](int a, int b) { return std::abs(a - b) <= 3; };
  for (std::uint32_t y = 0; y < 16; ++y) {
    for (std::uint32_t x : {0u, 7u, 8u, 15u}) {
      const std::uint8_t* p = rgba.data() + (y * 32 + x) * 4;
      EXPECT_TRUE(near(p[0], 255) && near(p[1], 255) && near(p[2], 255))
          << x << "," << y << ": " << int(p[0]) << " " << int(p[1]) << " " << int(p[2]);
    }
    for (std::uint32_t x : {16u, 23u, 24u, 31u}) {
      const std::uint8_t* p = rgba.data() + (y * 32 + x) * 4;
      EXPECT_TRUE(near(p[0], 20) && near(p[1], 40) && near(p[2], 160))
          << x << "," << y << ": " << int(p[0]) << " " << int(p[1]) << " " << int(p[2]);
    }
  }
  // The flattening rule itself, exactly.
  const std::vector<std::uint8_t> px = {255, 0, 0, 0, 10, 20, 30, 255, 200, 100, 0, 128};
  EXPECT_EQ(flatten_on_white(px),
            (std::vector<std::uint8_t>{255, 255, 255, 10, 20, 30, 227, 177, 127}));
}

}  // namespace
}  // namespace pelm_accessibility::uiql_image
