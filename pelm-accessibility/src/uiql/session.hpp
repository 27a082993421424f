// The UIQL engine session of one worker: the epoch that prefixes every
// reference and observation, the provider, the reference table and the
// counters, and the input provider with the input grant for actions.
//
// References live 60 seconds after their last use, at most 4096 at a time,
// and never outlive the worker. The session belongs to the worker's one
// serving thread and takes no locks.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "libraries/quarl/quarl-core/src/element/element.hpp"
#include "libraries/quarl/quarl-core/src/error/error.hpp"
#include "libraries/quarl/quarl-core/src/input/input.hpp"
#include "libraries/quarl/quarl-core/src/provider/provider.hpp"
#include "pelm-accessibility/src/uiql/outcome.hpp"
#include "pelm-accessibility/src/uiql_query/error.hpp"
#include "pelm-accessibility/src/uiql_query/query.hpp"
#include "pelm-base/src/expected.hpp"

namespace pelm_accessibility::uiql {

using quarl_core::element::ElementData;
using MonoClock = std::chrono::steady_clock;

inline constexpr std::chrono::seconds kReferenceLifetime{60};
inline constexpr std::size_t kMaxReferences = 4096;

// The clocks a session reads; tests inject their own.
struct Clocks {
  std::function<MonoClock::time_point()> monotonic = [] { return MonoClock::now(); };
  std::function<std::uint64_t()> wall_ms;  // empty: now_ms
};

// Wall-clock milliseconds since 1970-01-01 UTC; 0 when the clock reads earlier.
std::uint64_t now_ms();

// A window or a dialog.
bool is_window_like(const ElementData& element);

struct Reference {
  // The stored copy (stored_element); its handle names the provider's element.
  ElementData element;
  std::optional<std::string> parent_ref;
  // The window that holds the element; a window names itself.
  std::optional<std::string> window_ref;
  // Display name of the shell surface kind, for surfaces context reported.
  std::optional<std::string> shell_kind;
  MonoClock::time_point expiry;
  // Whether the element's texts were cut when it was last read.
  bool truncated = false;
  // The reference counter's value that made it (orders equal expiries).
  std::uint64_t number = 0;
};

// The element without raw platform attributes, texts cut as the summary cuts
// them, value and description dropped and numbers removed when redacted; and
// whether it was redacted.
std::pair<ElementData, bool> sanitize_element(const ElementData& element);

// The sanitized copy with "is_password" put back so that it summarizes with
// the same redaction as `element`.
ElementData stored_element(const ElementData& element);

// A gone element gives "stale_ref" (element gone), every other error
// "provider_error"; the library's text is dropped.
QueryError provider_query_error(const quarl_core::error::Error& error);

// The working state of one query operation (context, find, get, children,
// ancestors), turned into its QueryResult at the end.
struct QueryRun {
  std::vector<std::string> fields;
  QueryResult result;
  MonoClock::time_point start;
  std::chrono::milliseconds time_budget{1000};
  std::uint64_t node_budget = 1000;
  std::uint64_t depth_budget = 12;
  std::uint64_t result_limit = 20;
  std::uint64_t byte_count = kResultBaseBytes;
  const Clocks* clocks = nullptr;

  // Records `reason` if none is recorded yet; always marks incomplete.
  void record(std::string_view reason);
  std::chrono::nanoseconds elapsed() const;
  // Whether another element may be taken up; records the limit otherwise.
  bool may_continue();
  void stop_at_depth() { record("depth_limit"); }
};

class Session {
 public:
  Session(std::string epoch, std::shared_ptr<quarl_core::provider::Provider> provider,
          std::shared_ptr<quarl_core::input::InputProvider> input = nullptr,
          bool input_grant = false, Clocks clocks = {});

  const std::string& epoch() const { return epoch_; }
  quarl_core::provider::Provider& provider() const { return *provider_; }

  // The reference of `element`: its existing one (renewed) when the table
  // holds its handle, else a new one, evicting the earliest-expiring entry
  // when the table is full.
  std::string register_(const ElementData& element, std::optional<std::string> parent_ref,
                        std::optional<std::string> shell_kind);
  // The element behind `ref`, freshly read by the provider.
  std::expected<ElementData, QueryError> resolve(const std::string& ref);
  // Removes every reference whose expiry has come.
  void expire_references();
  // Tells the provider which handles the table still needs.
  void retain_handles();
  // The next observation identifier; moves the counter.
  std::string next_observation();

  const Reference* reference(std::string_view ref) const;
  std::size_t reference_count() const { return table_.size(); }

  // One query operation: context, find, get, children or ancestors.
  std::expected<QueryResult, QueryError> run_query(const Query& query);
  // The focused application's first active or focused child.
  std::expected<ElementData, QueryError> active_window();

  // The engine's entry point: upkeep, dispatch, one outcome.
  Outcome execute(Query query);

 private:
  std::uint64_t wall_ms() const;
  bool project(QueryRun& run, const std::string& ref);
  void run_context(QueryRun& run);
  std::expected<void, QueryError> run_find(QueryRun& run, const Query& query,
                                           const quarl_core::selector::SelectorGroup& group);
  std::expected<void, QueryError> run_get(QueryRun& run, const std::string& ref);
  std::expected<void, QueryError> run_children(QueryRun& run, const std::string& ref);
  std::expected<void, QueryError> run_ancestors(QueryRun& run, const std::string& ref);
  Outcome screenshot(const Query& query);
  Outcome action(const Query& query);

  std::string epoch_;
  std::shared_ptr<quarl_core::provider::Provider> provider_;
  std::shared_ptr<quarl_core::input::InputProvider> input_;
  bool input_grant_ = false;
  Clocks clocks_;
  std::unordered_map<std::string, Reference> table_;
  // Handle of each stored element to its reference, for reuse.
  std::unordered_map<std::uint64_t, std::string> by_handle_;
  std::uint64_t reference_counter_ = 0;
  std::uint64_t observation_counter_ = 0;
};

}  // namespace pelm_accessibility::uiql
