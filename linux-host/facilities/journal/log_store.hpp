// The system log store as the log readers see it: entries with a date, a
// composed message, a level, a subsystem, a category, a process name and a
// process id, read oldest first from a start instant, filtered by a
// predicate that the store applies.
//
// The real store is the systemd journal of the machine (local journals
// only). Its entries map as follows:
//   date        the entry's realtime timestamp (microseconds)
//   message     MESSAGE
//   level       PRIORITY: 0-2 -> 5 (fault), 3 -> 4 (error), 4-5 -> 3
//               (default), 6 -> 2 (info), 7 -> 1 (debug); none -> 0
//   subsystem   SYSLOG_IDENTIFIER
//   category    _SYSTEMD_UNIT (else _SYSTEMD_USER_UNIT)
//   process     _COMM
//   pid         _PID
// The tests' build has MemoryStore (linux-host/test_doubles/memory_log_store.hpp),
// a fixed list of entries, oldest first; the product reads the journal alone.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pelm-base/src/expected.hpp"

namespace linux_host::unified_log {

using UtcTime = std::chrono::sys_time<std::chrono::nanoseconds>;

struct Entry {
  std::optional<UtcTime> date;
  std::optional<std::string> message;
  std::optional<int> level;
  std::optional<std::string> subsystem;
  std::optional<std::string> category;
  std::optional<std::string> process;
  std::optional<std::int64_t> pid;
};

using Predicate = std::function<bool(const Entry&)>;

class Enumerator {
 public:
  virtual ~Enumerator() = default;
  // Fills `out` with the next entry that the predicate keeps; false at the
  // end.
  virtual bool next(Entry& out) = 0;
};

class Store {
 public:
  virtual ~Store() = default;
  // Entries dated at or after `start`, oldest first (an empty predicate
  // keeps every entry). Fails with an errno value.
  virtual std::expected<std::unique_ptr<Enumerator>, int> entries(UtcTime start,
                                                                  Predicate predicate) = 0;
};

// The machine's journal. Fails with the errno of the open.
std::expected<std::unique_ptr<Store>, int> open_journal();

}  // namespace linux_host::unified_log
