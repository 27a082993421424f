// Whether clipboard data is what its MIME says, before it is applied or
// published.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace pelm_core::clipboard::session {

// Text formats: valid UTF-8 (empty is valid). "text/rtf": starts with
// "{\rtf". "image/png": a PNG signature and a sane IHDR. Any other MIME:
// invalid.
bool payload_valid(std::string_view mime, std::span<const std::uint8_t> data);

}  // namespace pelm_core::clipboard::session
