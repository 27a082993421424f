// Identifiers of the local link (attempt ids, connection ids, request ids).
// The two ends hold them to different rules: the agent and the windows
// accept only `identifier_valid` ids before acting on a record; the service
// bounds the ids that agents and windows send by their length alone.
#pragma once

#include <cstddef>
#include <string_view>

namespace pelm_rmm_proto::agent_link {

inline constexpr std::size_t kIdentifierMaxBytes = 128;

// 1 to 128 bytes, each an ASCII letter, an ASCII digit, "-", "." or "_".
bool identifier_valid(std::string_view text);

// 1 to 128 bytes, whatever they are.
bool identifier_length_valid(std::string_view text);

}  // namespace pelm_rmm_proto::agent_link
