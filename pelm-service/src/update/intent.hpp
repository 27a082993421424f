// "intent.json": what an update put in place, read by the next start.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "pelm-base/src/expected.hpp"
#include "pelm-base/src/json/error.hpp"
#include "pelm-service/src/config/config.hpp"

namespace pelm_service::update {

// The folder beside the configuration that holds packages and the intent.
inline constexpr std::string_view kUpdatesFolder = config::kUpdatesFolder;
inline constexpr std::string_view kIntentFile = config::kIntentFile;

struct UpdateIntent {
  std::string from;              // the version that was running
  std::string to;                // the version put in place
  std::uint64_t started_at = 0;  // Unix seconds; 0 when the clock reads earlier

  bool operator==(const UpdateIntent&) const = default;
};

// Pretty JSON: two spaces of indentation, ": " after each key, the fields in
// the order above, no line break at the end.
std::expected<std::string, pelm_base::json::Error> write_intent(const UpdateIntent& intent);
// All three fields required, other keys ignored, a repeated key refused; the
// array form (the values in field order) is accepted.
std::expected<UpdateIntent, pelm_base::json::Error> read_intent(std::string_view text);

}  // namespace pelm_service::update
