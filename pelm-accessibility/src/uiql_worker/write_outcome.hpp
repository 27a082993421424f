// Writing one outcome to the worker's standard output: a length-prefixed
// result frame, for a screenshot followed by its image chunk frames.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "pelm-accessibility/src/uiql/outcome.hpp"
#include "pelm-accessibility/src/uiql_worker/output.hpp"

namespace pelm_accessibility::uiql_worker {

inline constexpr std::size_t kMaxResultBytes = 65536;
inline constexpr std::size_t kChunkPayloadBytes = 61440;
inline constexpr std::size_t kChunkHeaderBytes = 32;

// The 32-byte header of one image chunk: "PIMG", version 1, header length
// 32, two zero bytes, the 16 id bytes, then the chunk index and payload
// length as little-endian 32-bit numbers.
std::array<std::uint8_t, kChunkHeaderBytes> chunk_header(const std::array<std::uint8_t, 16>& id,
                                                         std::uint32_t index, std::uint32_t length);

// Nothing is written when the outcome's text cannot be made or is longer
// than 65536 bytes. Every outcome is flushed after its last frame.
IoResult write_outcome(Output& out, const uiql::Outcome& outcome);

}  // namespace pelm_accessibility::uiql_worker
