#include "pelm-service/src/logging/logging.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <limits>

namespace pelm_service::logging {

namespace fs = std::filesystem;
namespace log = pelm_base::log;

namespace {

constexpr std::string_view kLogTarget = "pelm_service::logging";
constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kBold = "\x1b[1m";
constexpr log::FieldStyle kColourFields{"\x1b[3m", "\x1b[0m", "\x1b[2m", "\x1b[0m"};
// Per-thread format buffers larger than this are given back after the event.
constexpr std::size_t kKeptBufferBytes = 256 * 1024;

std::string_view level_column(log::Level level) {
  switch (level) {
    case log::Level::Trace:
      return "TRACE";
    case log::Level::Debug:
      return "DEBUG";
    case log::Level::Info:
      return " INFO";
    case log::Level::Warn:
      return " WARN";
    case log::Level::Error:
      return "ERROR";
  }
  return "ERROR";
}

std::string_view level_colour(log::Level level) {
  switch (level) {
    case log::Level::Trace:
      return "\x1b[35m";
    case log::Level::Debug:
      return "\x1b[34m";
    case log::Level::Info:
      return "\x1b[32m";
    case log::Level::Warn:
      return "\x1b[33m";
    case log::Level::Error:
      return "\x1b[31m";
  }
  return "";
}

void append_digits(std::string& out, long long value, int width) {
  char buf[24];
  int n = 0;
  do {
    buf[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value > 0 && n < static_cast<int>(sizeof buf));
  for (int i = n; i < width; ++i) out.push_back('0');
  while (n > 0) out.push_back(buf[--n]);
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

LogResult<void> write_whole(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(LogError::os(errno));
    }
    if (n == 0) return std::unexpected(LogError::other("failed to write whole buffer"));
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// The active file was removed while the service runs (an administrator
// clearing space, say). Losing every later event until a restart would hide
// everything that follows, so the file is created again, with the same
// no-follow and owner checks as at start-up, but only while its directory is
// still the private directory that start-up prepared; otherwise the event is
// lost.
LogResult<void> reopen_vanished(RotatingLog& log) {
  const fs::path dir = log.path.parent_path();
  Metadata st{};
  if (::lstat(dir.c_str(), &st) != 0 || !check_log_directory(dir, st, false))
    return std::unexpected(LogError::unsafe(log.path, kActiveFileDisappeared));
  return log.open();
}

// Writes one event under the log's mutex.
LogResult<void> write_event(RotatingLog& log, std::string_view event) {
  if (!log.file) {
    if (auto r = log.open(); !r) return r;
  }
  auto entry = classify_log_entry(log.path);
  if (!entry) return std::unexpected(entry.error());
  if (!*entry) {
    if (auto r = reopen_vanished(log); !r) return r;
  } else {
    auto opened = verify_opened_log(log.path, **entry, log.file.get());
    if (!opened) return std::unexpected(opened.error());
    log.size = static_cast<std::uint64_t>(opened->st_size);
  }
  if (log.size != 0 && saturating_add(log.size, event.size()) > log.max_file_bytes) {
    if (auto r = log.rotate(); !r) return r;
  }
  if (auto r = write_whole(log.file.get(), event); !r) {
    // Closed so that the next event opens the path afresh.
    log.file.reset();
    log.size = 0;
    return r;
  }
  log.size = saturating_add(log.size, event.size());
  return {};
}

std::string& thread_buffer() {
  thread_local std::string buffer;
  buffer.clear();
  return buffer;
}

void release_if_large(std::string& buffer) {
  if (buffer.capacity() > kKeptBufferBytes) std::string().swap(buffer);
}

class ConsoleSubscriber final : public log::Subscriber {
 public:
  ConsoleSubscriber(log::Filter filter, bool colour)
      : filter_(std::move(filter)), colour_(colour) {}

  bool enabled(std::string_view target, log::Level level) const noexcept override {
    return filter_.enabled(target, level);
  }

  void record(const log::Event& event) noexcept override {
    try {
      std::string& line = thread_buffer();
      append_event_line(line, event, std::chrono::system_clock::now(), colour_);
      {
        std::lock_guard lock(mutex_);
        (void)write_whole(STDOUT_FILENO, line);
      }
      release_if_large(line);
    } catch (...) {
      // Out of memory while formatting: the event is lost.
    }
  }

 private:
  log::Filter filter_;
  bool colour_;
  std::mutex mutex_;
};

class ManagedSubscriber final : public log::Subscriber {
 public:
  ManagedSubscriber(log::Filter filter, std::shared_ptr<SharedLog> log)
      : filter_(std::move(filter)), log_(std::move(log)) {}

  bool enabled(std::string_view target, log::Level level) const noexcept override {
    return filter_.enabled(target, level);
  }

  void record(const log::Event& event) noexcept override {
    try {
      std::string& line = thread_buffer();
      append_event_line(line, event, std::chrono::system_clock::now(), false);
      {
        EventWriter writer(*log_);
        writer.write(line);
      }
      release_if_large(line);
    } catch (...) {
      // Out of memory while formatting: the event is lost.
    }
  }

 private:
  log::Filter filter_;
  std::shared_ptr<SharedLog> log_;
};

log::Filter default_filter() { return *log::Filter::parse(default_log_filter); }

LogResult<void> install_with_bridge(std::shared_ptr<log::Subscriber> subscriber) {
  if (auto r = log::install(std::move(subscriber)); !r)
    return std::unexpected(LogError::other(r.error()));
  if (auto r = log::install_bridge(); !r) return std::unexpected(LogError::other(r.error()));
  return {};
}

}  // namespace

// -- the line -----------------------------------------------------------------

void append_event_time(std::string& out, std::chrono::sys_time<std::chrono::microseconds> time) {
  using namespace std::chrono;
  const auto micros = time;
  const auto day = floor<days>(micros);
  const year_month_day date{day};
  const int y = static_cast<int>(date.year());
  if (!date.ok() || y < 0 || y > 9999) {
    out += "<unknown time>";
    return;
  }
  const hh_mm_ss clock{micros - day};
  append_digits(out, y, 4);
  out.push_back('-');
  append_digits(out, static_cast<unsigned>(date.month()), 2);
  out.push_back('-');
  append_digits(out, static_cast<unsigned>(date.day()), 2);
  out.push_back('T');
  append_digits(out, clock.hours().count(), 2);
  out.push_back(':');
  append_digits(out, clock.minutes().count(), 2);
  out.push_back(':');
  append_digits(out, clock.seconds().count(), 2);
  out.push_back('.');
  append_digits(out, clock.subseconds().count(), 6);
  out.push_back('Z');
}

void append_event_line(std::string& out, const log::Event& event,
                       std::chrono::system_clock::time_point time, bool colour) {
  if (colour) out += kDim;
  append_event_time(out, std::chrono::floor<std::chrono::microseconds>(time));
  if (colour) out += kReset;
  out.push_back(' ');
  if (colour) out += level_colour(event.level);
  out += level_column(event.level);
  if (colour) out += kReset;
  out.push_back(' ');
  for (const log::SpanRecord& span : event.spans) {
    if (colour) out += kBold;
    out += span.name;
    if (colour) out += kReset;
    if (!span.fields.empty()) {
      if (colour) out += kBold;
      out.push_back('{');
      if (colour) out += kReset;
      out += span.fields;
      if (colour) out += kBold;
      out.push_back('}');
      if (colour) out += kReset;
    }
    if (colour) out += kDim;
    out.push_back(':');
    if (colour) out += kReset;
  }
  if (!event.spans.empty()) out.push_back(' ');
  log::append_fields(out, event.message, event.fields, colour ? kColourFields : log::FieldStyle{});
  out.push_back('\n');
}

// -- EventWriter --------------------------------------------------------------

EventWriter::EventWriter(SharedLog& log) : log_(log) { buffer_.reserve(512); }

EventWriter::~EventWriter() {
  try {
    (void)flush_event();
  } catch (...) {
    // Nothing about writing is reported; the event is lost.
  }
}

std::size_t EventWriter::write(std::string_view bytes) {
  const std::size_t n = bytes.size();
  if (truncated_) return n;
  if (buffer_.size() + n <= kMaxEventBytes) {
    buffer_.append(bytes);
    return n;
  }
  // Cut so that the kept bytes and the marker (with its line feed, which
  // stands in for the event's own) fill exactly kMaxEventBytes.
  constexpr std::size_t keep = kMaxEventBytes - kTruncationMarker.size();
  if (buffer_.size() >= keep) buffer_.resize(keep);
  buffer_.append(bytes.substr(0, std::min(n, keep - buffer_.size())));
  buffer_.append(kTruncationMarker);
  truncated_ = true;
  return n;
}

LogResult<void> EventWriter::flush_event() {
  if (buffer_.empty()) return {};
  LogResult<void> result;
  {
    std::lock_guard lock(log_.mutex);
    result = write_event(log_.log, buffer_);
  }
  buffer_.clear();
  return result;
}

// -- set-up -------------------------------------------------------------------

LogResult<fs::path> managed_log_path(const fs::path& config_path) {
  const auto parent = detail::path_parent(config_path);
  const fs::path dir = parent && !parent->empty() ? *parent : fs::path(".");
  fs::path path = dir / "logs" / "pelm-service.log";
  if (!detail::path_parent(path))
    return std::unexpected(LogError::other("managed log path has no parent"));
  return path;
}

LogResult<void> initialize_console() {
  log::Filter filter = default_filter();
  const std::string variable(kConsoleFilterVariable);
  if (const char* directives = std::getenv(variable.c_str());
      directives != nullptr && *directives != '\0') {
    if (auto parsed = log::Filter::parse(directives)) filter = std::move(*parsed);
  }
  // Colour codes only for a person at a terminal: in a file or a pipe they
  // are noise.
  const char* no_color = std::getenv("NO_COLOR");
  const bool colour = (no_color == nullptr || *no_color == '\0') && ::isatty(STDOUT_FILENO) == 1;
  return install_with_bridge(std::make_shared<ConsoleSubscriber>(std::move(filter), colour));
}

LogResult<void> initialize_managed(const fs::path& config_path) {
  auto path = managed_log_path(config_path);
  if (!path) return std::unexpected(path.error());
  if (auto r = prepare_log_directory(path->parent_path()); !r) return r;
  for (std::uint64_t n = 1; n <= kLogArchives; ++n) {
    if (auto r = trim_log_file(rotated_log_name(*path, n)); !r) return r;
  }
  if (auto r = trim_log_file(*path); !r) return r;

  auto shared = std::make_shared<SharedLog>(RotatingLog(*path, kMaxLogFileBytes, kLogArchives));
  if (auto r = shared->log.open(); !r) return r;
  if (shared->log.size >= shared->log.max_file_bytes) {
    if (auto r = shared->log.rotate(); !r) return r;
  }

  if (auto r = install_with_bridge(std::make_shared<ManagedSubscriber>(default_filter(), shared));
      !r)
    return r;
  PELM_INFO(kLogTarget, "managed service logging initialized", {"path", log::display(*path)},
            {"max_file_bytes", kMaxLogFileBytes}, {"archives", kLogArchives});
  return {};
}

}  // namespace pelm_service::logging
