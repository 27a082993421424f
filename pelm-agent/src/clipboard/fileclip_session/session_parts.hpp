// What the parts of the file clipboard session (fileclip_session.cpp,
// publish.cpp, receive.cpp) share.
#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "pelm-agent/src/clipboard/fileclip_session/deferred.hpp"
#include "pelm-core/src/clipboard/platform/platform.hpp"

namespace pelm_agent::clipboard::fileclip_session::detail {

inline constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();
inline constexpr std::uint64_t kBufferedHighWater = 65536;
inline constexpr std::uint64_t kMinChunkFrame = 169;

inline JobOutcome outcome_of(const pelm_core::clipboard::platform::PlatformOutcome& o) {
  return {o.ok, o.code, o.message};
}

inline std::string_view or_text(const std::string& message, std::string_view fallback) {
  return message.empty() ? fallback : std::string_view(message);
}

}  // namespace pelm_agent::clipboard::fileclip_session::detail
