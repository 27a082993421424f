// The envelope of one UIQL query on the channel. Its `query` member is held
// as a parsed value and read as a Query (the record the agent and the
// worker share) only after the envelope has passed its checks.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "pelm-base/src/expected.hpp"
#include "pelm-base/src/json/error.hpp"
#include "pelm-base/src/json/value.hpp"

namespace pelm_agent::uiql {

struct Request {
  std::string type;
  std::uint32_t protocol_version = 0;
  std::string communication_attempt_id;
  std::string request_id;
  pelm_base::json::Value query;
};

// Reads the whole text as one Request: an object without unknown or
// repeated members, or an array of the five values in order; all required.
std::expected<Request, pelm_base::json::Error> read_request(std::string_view text);

}  // namespace pelm_agent::uiql
