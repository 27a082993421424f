// An AV1 decoder for tests (libdav1d): one temporal unit in, the decoded
// picture out, with low delay so that each unit yields its picture at once.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "pelm-base/src/expected.hpp"
#include "pelm-media/tests/support/screen_frames.hpp"

namespace pelm_test::media {

class Av1Decoder {
 public:
  Av1Decoder();
  ~Av1Decoder();
  Av1Decoder(const Av1Decoder&) = delete;
  Av1Decoder& operator=(const Av1Decoder&) = delete;

  // Decodes one temporal unit (low-overhead OBUs with size fields); returns
  // the pictures it produced.
  std::expected<std::vector<I420Frame>, std::string> decode(std::span<const std::uint8_t> unit);

 private:
  struct Impl;
  Impl* impl_;
};

}  // namespace pelm_test::media
