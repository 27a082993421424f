// What one UIQL worker exchange yields, as the agent holds it: the records
// the worker returns, read leniently (keys the record does not know are
// ignored) and written again in the channel's form (compact, members in
// ascending byte order, absent values as null). The result records are the
// channel's (they carry kind, content_freshness and redaction, which the
// worker's lack); the image descriptor and the image chunks are the worker's
// protocol itself, shared with pelm-accessibility.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "pelm-accessibility/src/uiql/outcome.hpp"
#include "pelm-accessibility/src/uiql_query/error.hpp"
#include "pelm-accessibility/src/uiql_query/query.hpp"
#include "pelm-base/src/expected.hpp"
#include "pelm-base/src/json/value.hpp"

namespace pelm_agent::uiql {

using pelm_accessibility::uiql::Op;
using pelm_accessibility::uiql::QueryError;
using pelm_accessibility::uiql::Source;

struct Rect {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

struct CaptureBounds {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
};

// The image descriptor, its validity, reader and writer are the worker's own.
using ImageDescriptor = pelm_accessibility::uiql::ImageInfo;
inline constexpr std::uint64_t kMaxImageBytes = 8388608;

struct QueryResult {
  std::string epoch;
  std::string observation;
  std::uint64_t started_at_ms = 0;
  std::uint64_t finished_at_ms = 0;
  std::string coordinate_space;
  std::optional<std::string> scope;
  pelm_base::json::Array items;
  bool complete = false;
  std::optional<std::string> limit_reason;
  std::uint64_t visited = 0;
};

struct ActionResult {
  std::string kind;
  std::string epoch;
  std::string observation;
  std::string ref;
  Op op = Op::Click;
  bool completed = false;
  std::uint64_t started_at_ms = 0;
  std::uint64_t finished_at_ms = 0;
};

struct ImageResult {
  std::string kind;
  std::string epoch;
  std::string observation;
  std::string ref;
  Source source = Source::Window;
  std::uint64_t started_at_ms = 0;
  std::uint64_t finished_at_ms = 0;
  Rect window_bounds;
  CaptureBounds capture_bounds;
  std::string coordinate_space;
  pelm_base::json::Value mapping;
  std::string content_freshness;
  std::string redaction;
  ImageDescriptor image;
  // The encoded image, filled from the worker's chunks; never in the JSON.
  std::vector<std::uint8_t> bytes;
};

// Ok, Image, Action, Err: the order in which a worker's answer is tried.
using Outcome = std::variant<QueryResult, ImageResult, ActionResult, QueryError>;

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
