// Shared helpers of the image tests: synthetic captures, a PNG decoder
// (libpng's own reader), and the independent checkers run as processes.
#pragma once

#include <png.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "libraries/quarl/quarl-core/src/provider/capture.hpp"
#include "pelm-base/src/process/process.hpp"
#include "pelm-base/tests/support/temp_dir.hpp"

namespace pelm_accessibility::image_test {

struct Rgba {
  std::uint8_t r, g, b, a;
};

inline quarl_core::provider::WindowCapture make_capture(
    std::uint32_t width, std::uint32_t height, std::uint32_t frame_width,
    std::uint32_t frame_height, bool verified,
    const std::function<Rgba(std::uint32_t, std::uint32_t)>& pixel) {
  quarl_core::provider::WindowCapture c;
  c.width = width;
  c.height = height;
  c.frame_width = frame_width;
  c.frame_height = frame_height;
  c.x = 30;
  c.y = 40;
  c.geometry_exact = verified;
  c.pixels.resize(static_cast<std::size_t>(width) * height * 4);
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      const Rgba p = pixel(x, y);
      std::uint8_t* at = c.pixels.data() + (static_cast<std::size_t>(y) * width + x) * 4;
      at[0] = p.r;
      at[1] = p.g;
      at[2] = p.b;
      at[3] = p.a;
    }
  }
  return c;
}

struct Decoded {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;

  Rgba at(std::uint32_t x, std::uint32_t y) const {
    const std::uint8_t* p = rgba.data() + (static_cast<std::size_t>(y) * width + x) * 4;
    return Rgba{p[0], p[1], p[2], p[3]};
  }
};

inline Decoded decode_png(const std::vector<std::uint8_t>& file) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  Decoded out;
  if (!png_image_begin_read_from_memory(&image, file.data(), file.size())) return out;
  image.format = PNG_FORMAT_RGBA;
  out.rgba.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, out.rgba.data(), 0, nullptr)) return Decoded{};
  out.width = image.width;
  out.height = image.height;
  return out;
}

// A file of its own under the test's temporary directory.
inline std::filesystem::path write_temp(const std::string& name,
                                        const std::vector<std::uint8_t>& bytes) {
  // The test process's own folder, removed when the process ends.
  static const pelm_base::test_support::TempDir folder("uiql-image");
  const auto path = folder.path() / name;
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return path;
}

struct ToolRun {
  int status = -1;
  std::string out;
  std::string err;
};

inline ToolRun run_tool(const std::string& program, std::vector<std::string> args) {
  pelm_base::process::Command cmd(program);
  cmd.args(std::move(args)).timeout(std::chrono::seconds(120)).capture_limit(64 << 20);
  auto r = pelm_base::process::run(cmd);
  if (!r) return ToolRun{-1, "", r.error().to_string()};
  return ToolRun{r->status.code().value_or(-1), r->out, r->err};
}

inline ToolRun run_checker(std::vector<std::string> args) {
  args.insert(args.begin(), PELM_IMAGE_CHECK_SCRIPT);
  return run_tool("/usr/bin/python3", std::move(args));
}

}  // namespace pelm_accessibility::image_test
