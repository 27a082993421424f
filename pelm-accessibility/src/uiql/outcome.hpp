// The one answer to every UIQL query, and the item projection that fills a
// query result under its byte budget. The result records are the worker's
// and the agent's: the worker fills them and writes them to its pipe, the
// agent reads them back (starting from blank() records) and writes them to
// the channel.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "libraries/quarl/quarl-core/src/element/element.hpp"
#include "pelm-accessibility/src/uiql_query/error.hpp"
#include "pelm-accessibility/src/uiql_query/query.hpp"
#include "pelm-base/src/expected.hpp"
#include "pelm-base/src/json/error.hpp"
#include "pelm-base/src/json/value.hpp"

namespace pelm_accessibility::uiql {

inline constexpr std::string_view kCoordinateSpace = "logical_desktop";
inline constexpr std::string_view kActionKind = "action";
inline constexpr std::string_view kScreenshotKind = "screenshot";
// What every image result says of its content's freshness and redaction.
inline constexpr std::string_view kContentFreshness = "unverified";
inline constexpr std::string_view kRedaction = "none";
// The byte count of a query result starts here; items may take it up to
// kItemBytesCeiling (the result frame's 65536 bytes less 2048).
inline constexpr std::uint64_t kResultBaseBytes = 2048;
inline constexpr std::uint64_t kItemBytesCeiling = 65536 - 2048;

struct QueryResult {
  std::string epoch;
  std::string observation;
  std::uint64_t started_at_ms = 0;
  std::uint64_t finished_at_ms = 0;
  std::string coordinate_space{kCoordinateSpace};
  std::optional<std::string> scope;
  pelm_base::json::Array items;
  bool complete = true;
  std::optional<std::string> limit_reason;
  std::uint64_t visited = 0;

  // Every member empty, zero or false: what a reader fills.
  static QueryResult blank() {
    QueryResult r;
    r.coordinate_space.clear();
    r.complete = false;
    return r;
  }
};

struct ActionResult {
  std::string kind{kActionKind};
  std::string epoch;
  std::string observation;
  std::string ref;
  Op op = Op::Click;
  bool completed = true;
  std::uint64_t started_at_ms = 0;
  std::uint64_t finished_at_ms = 0;

  // Every member empty, zero or false (the operation Click): what a reader
  // fills.
  static ActionResult blank() {
    ActionResult r;
    r.kind.clear();
    r.completed = false;
    return r;
  }
};

// The captured region in points; a value that is not finite is written null.
struct CaptureBounds {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
};

// What the result says of the encoded image: the descriptor as it travels
// in the worker's result and on to the channel ("quality" only for a JPEG).
// Both ends of the worker's pipe use it.
struct ImageInfo {
  std::array<std::uint8_t, 16> id{};
  std::string mime_type;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint64_t byte_length = 0;
  std::optional<std::uint8_t> quality;

  // The image descriptor's validity (uiql_image::ImageDescriptor::valid),
  // with a quality present standing for the JPEG flag.
  bool valid() const;
};

// {"id", "mime_type", "width", "height", "byte_length", "quality"}.
pelm_base::json::Value image_info_value(const ImageInfo& info);
// Reads the form image_info_value writes; members it does not know are
// ignored, "quality" may be null or absent.
std::expected<ImageInfo, pelm_base::json::Error> read_image_info(const pelm_base::json::Value& v);

struct ImageResult {
  std::string kind{kScreenshotKind};
  std::string epoch;
  std::string observation;
  std::string ref;
  Source source = Source::Window;
  std::uint64_t started_at_ms = 0;
  std::uint64_t finished_at_ms = 0;
  quarl_core::element::Rect window_bounds;
  CaptureBounds capture_bounds;
  std::string coordinate_space{kCoordinateSpace};
  pelm_base::json::Value mapping;
  std::string content_freshness{kContentFreshness};
  std::string redaction{kRedaction};
  ImageInfo image;
  // The encoded file; sent behind the result as image chunks, not in the JSON.
  std::vector<std::uint8_t> bytes;

  // Every member empty, zero or null (the source Window): what a reader
  // fills.
  static ImageResult blank() {
    ImageResult r;
    r.kind.clear();
    r.coordinate_space.clear();
    r.content_freshness.clear();
    r.redaction.clear();
    return r;
  }
};

// Ok, Image, Action, Err, in that order.
using Outcome = std::variant<QueryResult, ImageResult, ActionResult, QueryError>;

// {"result":{...}} or {"error":{"code":..,"message":..}}, members in their
// declared order.
pelm_base::json::Value outcome_to_value(const Outcome& outcome);

// "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx" of the 16 id bytes.
std::string image_id_text(const std::array<std::uint8_t, 16>& id);

class Session;

// Adds the item of the element behind `ref` (which must be in the session's
// table) to `items`, unless it would take `byte_count` above the ceiling:
// then marks the result incomplete ("byte_limit" unless a reason is set) and
// returns false.
bool project_item(const Session& session, const std::string& ref,
                  const std::vector<std::string>& fields, pelm_base::json::Array& items,
                  bool& complete, std::optional<std::string>& limit_reason,
                  std::uint64_t& byte_count);

}  // namespace pelm_accessibility::uiql
