// Setting up the service's logging, once per process and before anything
// else logs: to standard output for commands run in a terminal, or to the
// managed, size-rotated file "logs/pelm-service.log" beside the configuration
// for the service itself.
//
// One event is one line: the UTC time with microseconds and "Z", the level in
// five columns, the enclosing spans with their fields, then the message and
// the fields (no module target), and a line feed. The managed file never
// holds colour escapes and cuts an event at 65536 bytes.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "pelm-base/src/expected.hpp"
#include "pelm-base/src/log/log.hpp"
#include "pelm-service/src/logging/rotating_log.hpp"

namespace pelm_service::logging {

inline constexpr std::string_view default_log_filter = "pelm_service=info,pelm_agent=info";
// The environment variable that may hold filter directives for the console.
inline constexpr std::string_view kConsoleFilterVariable = "PELM_LOG";

inline constexpr std::size_t kMaxEventBytes = 65536;
inline constexpr std::string_view kTruncationMarker = " [event truncated]\n";

// Appends the time as 2025-01-31T08:15:02.123456Z, or "<unknown time>" when
// its year does not fit in four digits.
void append_event_time(std::string& out, std::chrono::sys_time<std::chrono::microseconds> time);
// Appends one event line (with its line feed); `colour` adds terminal escapes.
void append_event_line(std::string& out, const pelm_base::log::Event& event,
                       std::chrono::system_clock::time_point time, bool colour);

// The rotating log behind the mutex that every writer holds for one event.
struct SharedLog {
  explicit SharedLog(RotatingLog rotating) : log(std::move(rotating)) {}
  std::mutex mutex;
  RotatingLog log;
};

// Collects one formatted event and writes it to the shared log when dropped,
// in one write call. Longer events are cut to kMaxEventBytes, ending in
// kTruncationMarker.
class EventWriter {
 public:
  explicit EventWriter(SharedLog& log);
  ~EventWriter();
  EventWriter(const EventWriter&) = delete;
  EventWriter& operator=(const EventWriter&) = delete;

  // Always reports the whole count as written.
  std::size_t write(std::string_view bytes);
  // Writes the buffered event (rotating first when it would not fit) and
  // empties the buffer. The destructor calls it and drops its error; the
  // result is there for tests.
  LogResult<void> flush_event();

  const std::string& buffer() const { return buffer_; }
  bool truncated() const { return truncated_; }

 private:
  std::string buffer_;
  SharedLog& log_;
  bool truncated_ = false;
};

// "<config dir>/logs/pelm-service.log", the config dir being "." when the
// path has none.
LogResult<std::filesystem::path> managed_log_path(const std::filesystem::path& config_path);

// Events to standard output; the filter from PELM_LOG when set and valid,
// else default_log_filter; colours when standard output is a terminal and
// NO_COLOR is not set to a non-empty value.
LogResult<void> initialize_console();
// Events to the managed log file beside `config_path`, with the default
// filter. Prepares the directory, trims oversized files, opens (and if full,
// rotates) the active file, installs the subscriber and the bridge for
// plain-text records, and logs "managed service logging initialized".
LogResult<void> initialize_managed(const std::filesystem::path& config_path);

}  // namespace pelm_service::logging
