// Unified-log events: the query that selects them, their severities, their
// records, and the two readers (a bounded list and a watch that follows the
// log).
//
//   auto records = events::list_blocking(query);            // blocking pool
//   events::WatchHandle w = events::watch(executor, query);  // records, then at most one error
//
// The log store of this platform is the machine's systemd journal (see
// linux-host/facilities/journal for how journal fields map onto entries). The
// query's level, source and keyword selection is the store's predicate,
// evaluated on each entry; the reader itself only applies `until` and the
// limit.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "linux-host/facilities/journal/log_store.hpp"
#include "pelm-base/src/async/channel.hpp"
#include "pelm-base/src/async/executor.hpp"
#include "pelm-base/src/json/value.hpp"
#include "pelm-rmm/src/error/error.hpp"

namespace pelm_rmm::events {

namespace json = pelm_base::json;
using UtcTime = std::chrono::sys_time<std::chrono::nanoseconds>;

// The five levels, rising: JSON names "debug", "info", "warning", "error",
// "critical"; log message types debug, info, default, error, fault.
enum class Severity : std::uint8_t { Debug, Info, Warning, Error, Critical };

// "debug", "info", "warn"/"warning", "err"/"error", "crit"/"critical"/"fault",
// ASCII letter case ignored; anything else ("default" too) gives none.
std::optional<Severity> parse_severity(std::string_view text);
std::string_view to_string(Severity s);
// The log message type of a level ("fault", "error", "default", ...).
std::string_view message_type(Severity s);
// The severity of an entry level: 1 debug, 2 info, 3 warning, 4 error,
// 5 critical; 0, values above 5 and no level: info.
Severity severity_of_level(std::optional<int> level);

struct EventQuery {
  std::optional<UtcTime> since;
  std::optional<UtcTime> until;
  std::optional<Severity> min_level;  // none: every level
  std::vector<std::string> sources;
  std::optional<std::string> keyword;
  std::size_t limit = 50;
};

struct EventRecord {
  UtcTime timestamp{};
  Severity severity = Severity::Info;
  std::string source;
  std::optional<std::string> category;
  std::optional<std::uint32_t> event_id;
  std::optional<std::string> process;
  std::optional<std::uint32_t> pid;
  std::string message;
};

// Keeps the first 2048 Unicode scalar values and appends "…" when the text
// has more.
std::string truncate_message(std::string text);

// The record's object (members in ascending order of their names, absent
// ones left out) and a list of them.
json::Value write_event_record(const EventRecord& record);
json::Value write_event_list(const std::vector<EventRecord>& records);

// The predicate of a query as text, e.g.
// (messageType == fault OR messageType == error OR messageType == default);
// empty when the query selects everything. Quoted values have backslashes
// doubled and double quotes escaped. Only for messages: the store evaluates
// the query itself, never this text.
std::string predicate_text(const EventQuery& query);
// Whether the query's predicate keeps the entry.
bool predicate_matches(const EventQuery& query, const linux_host::unified_log::Entry& entry);

namespace macos {
// The text of a store error (an errno value), "(no error info)" without one.
std::string describe_error(std::optional<int> err);
// Blocking: the entries the query selects, oldest first, at most its limit
// (capped at 500; 0 counts as 1).
std::expected<std::vector<EventRecord>, error::ReportError> read_entries(const EventQuery& query);
}  // namespace macos

// The job of "events.list".
std::expected<std::vector<EventRecord>, error::ReportError> list_blocking(EventQuery query);

// A running watch: records in order, then at most one error. Dropping the
// receiver stops the watch at its next look (at most one poll later).
using WatchItem = std::variant<EventRecord, error::ReportError>;
struct WatchHandle {
  pelm_base::async::Receiver<WatchItem> items;
};
inline constexpr std::size_t kWatchQueue = 128;
inline constexpr std::size_t kPollLimit = 500;

// Starts the watch's poll job on the blocking pool of `ex`.
WatchHandle watch(const pelm_base::async::Executor& ex, EventQuery query);

#ifdef PELM_TEST_HOOKS
// Replaces the journal by another store for this process (tests); an empty
// function restores the journal. The poll interval of watches too.
using StoreOpener =
    std::function<std::expected<std::unique_ptr<linux_host::unified_log::Store>, int>()>;
void set_store_opener(StoreOpener opener);
void set_poll_interval(std::chrono::milliseconds interval);
#endif

}  // namespace pelm_rmm::events
