// Unified-log events: the query that selects them, their severities, their
// records, and the two readers (a bounded list and a watch that follows the
// log).
//
// This build has no system log source to read: the list fails with
// "not supported on this platform" and a watch delivers that error as its
// one item. The query and its parameters are read and checked all the same,
// so callers see their own mistakes first.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "pelm-base/src/async/channel.hpp"
#include "pelm-base/src/json/value.hpp"
#include "pelm-rmm/src/error/error.hpp"

namespace pelm_rmm::events {

namespace json = pelm_base::json;
using UtcTime = std::chrono::sys_time<std::chrono::nanoseconds>;

// The five levels, rising.
enum class Severity : std::uint8_t { Debug, Info, Warn, Error, Fault };

// "debug", "info", "warn"/"warning", "err"/"error", "crit"/"critical"/"fault",
// in any letter case.
std::optional<Severity> parse_severity(std::string_view text);

struct EventQuery {
  std::vector<std::string> sources;
  std::optional<std::string> keyword;
  std::optional<UtcTime> since;
  std::optional<UtcTime> until;
  std::size_t limit = 50;
  std::optional<Severity> min_level;  // none: every level
};

struct EventRecord {
  std::string timestamp;
  std::string source;
  std::string category;
  std::uint64_t event_id = 0;
  std::string process;
  std::uint32_t pid = 0;
  std::string message;
};

// The record's object (members in ascending order of their names) and a list.
json::Value write_event_record(const EventRecord& record);
json::Value write_event_list(const std::vector<EventRecord>& records);

// Blocking: the entries the query selects, at most its limit.
std::expected<std::vector<EventRecord>, error::ReportError> read_entries(const EventQuery& query);

// A running watch: records in order, then at most one error; closed when the
// watch has stopped. Dropping it stops the watch.
using WatchItem = std::variant<EventRecord, error::ReportError>;
struct WatchHandle {
  pelm_base::async::Receiver<WatchItem> items;
};
inline constexpr std::size_t kWatchQueue = 128;

WatchHandle watch(const EventQuery& query);

}  // namespace pelm_rmm::events
