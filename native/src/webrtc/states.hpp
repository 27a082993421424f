// How the library's state and type numbers are reported across the flat
// interface. Free of library headers, so that tests can check the mapping.
#pragma once

#include <cstdint>

namespace pelm_native {

// Signaling (0 stable .. 5 closed) and connection (0 new .. 5 closed) states:
// anything larger is reported as 5.
constexpr std::int32_t clamp_to_closed(int library_state) {
  return library_state < 0 ? 0 : (library_state > 5 ? 5 : library_state);
}

// ICE gathering: 1 gathering and 2 complete are kept, anything else is 0 (new).
constexpr std::int32_t gathering_state_number(int library_state) {
  return (library_state == 1 || library_state == 2) ? library_state : 0;
}

// Data channel: 0 connecting .. 3 closed; anything larger is 3.
constexpr std::int32_t channel_state_number(int library_state) {
  return library_state < 0 ? 0 : (library_state > 3 ? 3 : library_state);
}

// SDP types in both directions: 1 provisional answer, 2 answer and 3 rollback
// are kept; every other number means an offer (0).
constexpr std::int32_t normalize_sdp_type(std::int32_t number) {
  return (number >= 1 && number <= 3) ? number : 0;
}

}  // namespace pelm_native
