// The snapshot worker's options, apart from the walk so that their readers
// can be built without an accessibility provider.
#include <algorithm>
#include <string>

#include "pelm-accessibility/src/snapshot/snapshot.hpp"
#include "pelm-base/src/json/parse.hpp"
#include "pelm-base/src/json/record.hpp"

namespace pelm_accessibility {

namespace json = pelm_base::json;

std::uint64_t SnapshotOptions::depth_limit() const {
  return max_depth ? std::min(*max_depth, kMaxDepth) : kDefaultDepth;
}

std::uint64_t SnapshotOptions::node_limit() const {
  if (!max_nodes) return kDefaultNodes;
  return std::clamp<std::uint64_t>(*max_nodes, 1, kMaxNodes);
}

std::expected<SnapshotOptions, json::Error> read_snapshot_options_value(const json::Value& value) {
  // An array must hold every field; the record reader would let the last
  // ones be left off.
  if (const auto* a = value.if_array(); a != nullptr && a->size() != 3) {
    return std::unexpected(json::custom_error("invalid length " + std::to_string(a->size()) +
                                              ", expected struct SnapshotOptions with 3 elements"));
  }
  SnapshotOptions options;
  static const json::RecordShape shape{.expecting = "struct SnapshotOptions",
                                       .unknown = json::UnknownKeys::refuse,
                                       .duplicates = json::DuplicateKeys::refuse};
  auto read = json::read_record(value, shape, [&](json::RecordReader& r) {
    r.optional("pid", options.pid);
    r.optional("max_depth", options.max_depth);
    r.optional("max_nodes", options.max_nodes);
  });
  if (!read) return std::unexpected(std::move(read.error()));
  return options;
}

std::expected<SnapshotOptions, std::string> read_snapshot_options(std::string_view text) {
  constexpr std::string_view kPrefix = "invalid snapshot options: ";
  auto value = json::parse(text);
  if (!value) return std::unexpected(std::string(kPrefix) + value.error().to_string());
  auto options = read_snapshot_options_value(*value);
  if (!options) return std::unexpected(std::string(kPrefix) + options.error().to_string());
  return *options;
}

}  // namespace pelm_accessibility
