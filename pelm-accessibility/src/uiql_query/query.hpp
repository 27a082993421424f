// The UIQL query record: what the agent sends the UIQL worker in one request
// frame, and the one reader and writer both sides share.
//
// Reading is strict: unknown or repeated members, missing required members,
// numbers with a fraction, exponent, sign or beyond the member's width all
// fail. A record may come as an object or as an array of its members in
// declared order; a Query array may leave trailing members off (1 to 14
// elements), a sub-record array must hold all of its members. Enumerations
// are their name as a string, or a one-member object {"name":null}.
// Checking which members fit an operation is not reading: see validate.hpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pelm-base/src/expected.hpp"
#include "pelm-base/src/json/error.hpp"
#include "pelm-base/src/json/value.hpp"

namespace pelm_accessibility::uiql {

// Bounds of a query's members, which the engine's and the action's
// validation hold it to.
inline constexpr std::size_t kMaxRefBytes = 160;
inline constexpr std::size_t kMaxSelectorBytes = 2048;
inline constexpr std::size_t kMaxSelectorClauses = 4;
inline constexpr std::size_t kMaxSelectorSegments = 8;
inline constexpr std::size_t kMaxFields = 12;
inline constexpr std::uint32_t kMaxImageDimension = 4096;

// The first six are queries (Screenshot is the image query), the last six
// actions. The order is the declared order of the names.
enum class Op : std::uint8_t {
  Context = 0,
  Find,
  Get,
  Children,
  Ancestors,
  Screenshot,
  Click,
  Invoke,
  Focus,
  Type,
  SetValue,
  Key,
};

// "context", "find", ..., "set_value", "key".
std::string_view to_string(Op op);
std::optional<Op> op_from_name(std::string_view name);
// Click to Key.
bool is_action(Op op);

enum class Source : std::uint8_t { Window = 0, DesktopCrop = 1 };
// "window", "desktop_crop".
std::string_view to_string(Source source);

enum class ImageFormat : std::uint8_t { Png = 0, Jpg = 1 };
// "png", "jpg" (the name "jpeg" also reads as Jpg).
std::string_view to_string(ImageFormat format);

enum class Modifier : std::uint8_t { Ctrl = 0, Alt, Shift, Meta };
// "ctrl", "alt", "shift", "meta".
std::string_view to_string(Modifier modifier);

// Where a find searches; a valid find names exactly one root.
struct Scope {
  std::optional<std::string> ref;
  std::optional<std::uint32_t> pid;
  std::optional<bool> active_window;
  std::optional<std::string> shell;

  bool operator==(const Scope&) const = default;
};

// Traversal budget; the engine supplies defaults and clamps.
struct Budget {
  std::optional<std::uint64_t> max_nodes;
  std::optional<std::uint64_t> max_depth;
  std::optional<std::uint64_t> timeout_ms;

  bool empty() const { return !max_nodes && !max_depth && !timeout_ms; }
  bool operator==(const Budget&) const = default;
};

struct ImageOptions {
  ImageFormat format = ImageFormat::Png;
  std::optional<std::uint8_t> quality;
  std::optional<std::uint32_t> max_width;
  std::optional<std::uint32_t> max_height;

  bool operator==(const ImageOptions&) const = default;
};

// A rectangle of the window in points, from the window's top-left corner.
struct Crop {
  std::uint32_t x = 0;
  std::uint32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;

  bool operator==(const Crop&) const = default;
};

struct Query {
  Op op = Op::Context;
  std::optional<Scope> scope;
  std::optional<std::string> selector;
  std::optional<std::string> ref;
  std::optional<std::vector<std::string>> fields;
  std::optional<std::uint64_t> limit;
  // Absent or null reads as a budget with all members absent.
  Budget budget;
  std::optional<Source> source;
  std::optional<ImageOptions> image;
  std::optional<Crop> crop;
  std::optional<std::string> text;
  std::optional<std::string> value;
  std::optional<std::string> key;
  std::optional<std::vector<Modifier>> modifiers;

  bool operator==(const Query&) const = default;
};

// Reads a Query from a parsed value or from JSON text (exactly one value,
// then only white space). The error's text is for logs, never for clients.
std::expected<Query, pelm_base::json::Error> read_query(const pelm_base::json::Value& value);
std::expected<Query, pelm_base::json::Error> read_query(std::string_view text);
inline std::expected<Query, pelm_base::json::Error> read_query(const char* text) {
  return read_query(std::string_view(text));
}
inline std::expected<Query, pelm_base::json::Error> read_query(const std::string& text) {
  return read_query(std::string_view(text));
}

// The object form of a query: members in declared order; "op" and "budget"
// (all three members, null when absent) always, the image options with all
// four members, every other member only when present.
pelm_base::json::Value query_to_value(const Query& query);
// The same as compact JSON text, the body of one request frame. Fails only
// when a text member is not valid UTF-8.
std::expected<std::string, pelm_base::json::Error> write_query(const Query& query);

}  // namespace pelm_accessibility::uiql
