// The ARC control messages of "pelm-control" on any data-channel message, as
// the agent reads them: a message that decodes encodes again to exactly the
// bytes its header covers (texts aside, which are read as lossy UTF-8), and
// what it encodes to decodes and encodes to the same bytes again. The
// lossy UTF-8 reader of their texts always gives valid UTF-8 and keeps text
// that already was.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include "fuzz/fuzz_check.hpp"
#include "pelm-base/src/text/utf8.hpp"
#include "pelm-core/src/arc/arc.hpp"

namespace arc = pelm_core::arc;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  auto decoded = arc::ArcMessage::decode(bytes);
  if (decoded) {
    PELM_FUZZ_CHECK(size >= arc::kHeaderSize);
    std::uint32_t declared = 0;
    std::memcpy(&declared, data + 4, 4);  // little-endian host
    PELM_FUZZ_CHECK(declared <= size);
    const std::vector<std::uint8_t> again = decoded->encode();
    const bool has_text = std::holds_alternative<arc::ScreenSources>(decoded->payload) ||
                          std::holds_alternative<arc::DebugStats>(decoded->payload);
    if (!has_text) {
      PELM_FUZZ_CHECK(again.size() == declared);
      PELM_FUZZ_CHECK(std::memcmp(again.data(), data, declared) == 0);
    }
    // Compared as bytes: a NaN field is never equal to itself.
    auto twice = arc::ArcMessage::decode(again);
    PELM_FUZZ_CHECK(twice && twice->kind() == decoded->kind() && twice->encode() == again);
    PELM_FUZZ_CHECK(!decoded->name().empty() && decoded->name() != "Unknown");
  } else {
    PELM_FUZZ_CHECK(!decoded.error().to_string().empty());
    if (decoded.error().kind == arc::ArcDecodeError::Kind::UnknownType) {
      PELM_FUZZ_CHECK(decoded.error().unknown_type > arc::kMaxKind);
    }
  }

  const std::string text = arc::utf8_lossy(bytes);
  PELM_FUZZ_CHECK(pelm_base::text::is_valid_utf8(text));
  const std::string_view raw(reinterpret_cast<const char*>(data), size);
  if (pelm_base::text::is_valid_utf8(raw)) PELM_FUZZ_CHECK(text == raw);
  return 0;
}
