// The agent side's fixed sizes of the clipboard session, shared by its parts.
#pragma once

#include <cstdint>
#include <limits>

namespace pelm_core::clipboard::session::detail {

inline constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();
// The frame header and the DataChunk header.
inline constexpr std::uint64_t kChunkHeaderOverhead = 152;
inline constexpr std::uint32_t kAgentChunkBytes = 16384;
inline constexpr std::uint64_t kBufferedHighWater = 65536;

}  // namespace pelm_core::clipboard::session::detail
