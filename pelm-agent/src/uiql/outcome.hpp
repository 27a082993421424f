// What one UIQL worker exchange yields, as the agent holds it: the worker's
// own records (pelm-accessibility's uiql/outcome.hpp), read leniently (keys
// the record does not know are ignored) and written again in the channel's
// form (compact, members in ascending byte order, absent values as null).
// The image chunks are the worker's protocol itself, shared with
// pelm-accessibility.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "pelm-accessibility/src/uiql/outcome.hpp"
#include "pelm-accessibility/src/uiql_query/error.hpp"
#include "pelm-accessibility/src/uiql_query/query.hpp"
#include "pelm-base/src/expected.hpp"
#include "pelm-base/src/json/value.hpp"

namespace pelm_agent::uiql {

using pelm_accessibility::uiql::ActionResult;
using pelm_accessibility::uiql::CaptureBounds;
using pelm_accessibility::uiql::ImageResult;
using pelm_accessibility::uiql::Op;
using pelm_accessibility::uiql::QueryError;
using pelm_accessibility::uiql::QueryResult;
using pelm_accessibility::uiql::Source;

// The image descriptor, its validity, reader and writer are the worker's own.
using ImageDescriptor = pelm_accessibility::uiql::ImageInfo;
inline constexpr std::uint64_t kMaxImageBytes = 8388608;

// Ok, Image, Action, Err: the order in which a worker's answer is tried.
using pelm_accessibility::uiql::Outcome;

// Decodes a worker's result frame: the first of the four variants that
// reads wins; none when none does (or the text is not one JSON value).
std::optional<Outcome> decode_outcome(std::string_view text);

// "00010203-0405-0607-0809-0a0b0c0d0e0f" of the 16 bytes in order.
using pelm_accessibility::uiql::image_id_text;

// The channel forms (members sorted when written).
pelm_base::json::Value descriptor_value(const ImageDescriptor& d);
// {"result": record} or {"error": {"code", "message"}}; image bytes left out.
pelm_base::json::Value payload_value(const Outcome& outcome);

}  // namespace pelm_agent::uiql
