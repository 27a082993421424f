// The machine-tree snapshot worker: a short-lived child of the session agent
// that reads its options on standard input, walks the accessibility tree of
// its session breadth first within node, byte, depth and time limits, and
// writes one JSON object on standard output (or an error text on standard
// error). It keeps nothing between runs.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libraries/quarl/quarl-core/src/error/error.hpp"
#include "libraries/quarl/quarl-core/src/provider/provider.hpp"
#include "pelm-accessibility/src/snapshot/node.hpp"
#include "pelm-base/src/expected.hpp"
#include "pelm-base/src/json/error.hpp"
#include "pelm-base/src/json/value.hpp"

namespace pelm_accessibility {

// The most bytes of options read from standard input.
inline constexpr std::size_t kOptionsLimit = 4096;
// The most bytes of JSON written to standard output.
inline constexpr std::size_t kOutputLimit = 786432;
// The walk's byte budget (below the output limit), where it starts, and what
// each node costs besides its own JSON.
inline constexpr std::size_t kWalkByteBudget = 778240;
inline constexpr std::size_t kWalkByteStart = 4096;
inline constexpr std::size_t kNodeOverhead = 64;
// Whole seconds after which the walk stops expanding.
inline constexpr std::int64_t kWalkSeconds = 4;
inline constexpr std::uint64_t kDefaultDepth = 6;
inline constexpr std::uint64_t kMaxDepth = 12;
inline constexpr std::uint64_t kDefaultNodes = 1000;
inline constexpr std::uint64_t kMaxNodes = 2000;

// The worker's input; every key optional (null counts as absent).
struct SnapshotOptions {
  // Only this application; absent: all running applications.
  std::optional<std::uint32_t> pid;
  // Absent 6, at most 12.
  std::optional<std::uint64_t> max_depth;
  // Absent 1000, 0 becomes 1, at most 2000.
  std::optional<std::uint64_t> max_nodes;

  std::uint64_t depth_limit() const;
  std::uint64_t node_limit() const;

  bool operator==(const SnapshotOptions&) const = default;
};

// Reads the options from a JSON value, as both ends of the worker's pipe do
// (the agent before it starts a worker, the worker on its input): a JSON
// object without unknown or repeated members, or a JSON array of exactly the
// three values in the order pid, max_depth, max_nodes; null counts as
// absent; integers only, not negative, within the field's width.
std::expected<SnapshotOptions, pelm_base::json::Error> read_snapshot_options_value(
    const pelm_base::json::Value& value);

// Reads the worker's input text (white space around the one value allowed)
// with read_snapshot_options_value. The error text is "invalid snapshot
// options: " and the reader's description.
std::expected<SnapshotOptions, std::string> read_snapshot_options(std::string_view text);

struct TreeSnapshot {
  // Always "macos": the picture has the shape of the macOS tree.
  std::string platform = "macos";
  std::vector<std::string> roots;
  std::vector<Node> nodes;
  bool truncated = false;
  // "node_limit", "byte_limit", "time_limit" or none: the last limit met.
  std::optional<std::string> limit_reason;
  std::uint64_t elapsed_ms = 0;

  // Compact JSON, members in the order above.
  std::string to_json() const;
};

using SharedProvider = std::shared_ptr<quarl_core::provider::Provider>;
// The monotonic clock the walk reads; tests give their own.
using WalkClock = std::function<std::chrono::steady_clock::time_point()>;

// The breadth-first walk. A failure to list the roots ends it with the
// library error's display text; nothing else is an error.
std::expected<TreeSnapshot, std::string> collect(const SharedProvider& provider,
                                                 const SnapshotOptions& options);
std::expected<TreeSnapshot, std::string> collect(const SharedProvider& provider,
                                                 const SnapshotOptions& options,
                                                 const WalkClock& clock);

// Creates the platform's accessibility provider. The macOS provider is not
// part of this build yet, so this fails with the library error a process
// without a usable provider gets; it is the one place to point at the real
// provider.
std::expected<SharedProvider, quarl_core::error::Error> create_provider();

using ProviderFactory = std::function<std::expected<SharedProvider, quarl_core::error::Error>()>;

// Creates the provider, runs the walk and drops the provider.
std::expected<TreeSnapshot, std::string> snapshot(const SnapshotOptions& options);
std::expected<TreeSnapshot, std::string> snapshot(const SnapshotOptions& options,
                                                  const ProviderFactory& factory);

// The process entry of "--machine-tree-worker": standard input to standard
// output, or the error text and a line feed on standard error. Returns the
// exit status: 0 on success, 1 on any failure.
int worker();
// The same with another provider (test programs) and other descriptors.
int worker(const ProviderFactory& factory, int in_fd = 0, int out_fd = 1, int err_fd = 2);

}  // namespace pelm_accessibility
