// The structured log facade that every subsystem writes through.
//
// An event has a level, a constant target (the module path, for example
// "pelm_service::backend"), a message and key=value fields; it is recorded
// inside the spans that the current thread has entered. What becomes of an
// event (a console line, the managed file, the agent's own log) is the
// installed Subscriber's business. A filtered-out event costs one relaxed
// atomic load and a compare at its call site.
//
//   PELM_INFO("pelm_service::cli", "configuration is valid",
//             {"path", log::display(path)}, {"attempts", 3});
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "pelm-base/src/expected.hpp"

namespace pelm_base::log {

enum class Level : std::uint8_t { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4 };

// "TRACE", "DEBUG", "INFO", "WARN", "ERROR".
std::string_view level_name(Level level);

// A value written in display form: bare, without quotes or escapes (paths,
// ids, error texts).
struct Display {
  std::string text;
};

Display display(std::string_view text);
Display display(const char* text);
Display display(const std::string& text);
Display display(const std::filesystem::path& path);
template <class T>
requires requires(const T& v) { v.to_string(); }
Display display(const T& v) { return Display{v.to_string()}; }

// One field value. Text is quoted and escaped when written; it is a view,
// valid for the duration of the logging call, which is all a subscriber may
// rely on.
using Value = std::variant<bool, std::int64_t, std::uint64_t, double, std::string_view, Display>;

struct Field {
  std::string_view name;
  Value value;

  Field(std::string_view n, bool v) : name(n), value(v) {}
  template <class T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && std::is_signed_v<T>)
      Field(std::string_view n, T v)
      : name(n), value(static_cast<std::int64_t>(v)) {}
  template <class T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && std::is_unsigned_v<T>)
      Field(std::string_view n, T v)
      : name(n), value(static_cast<std::uint64_t>(v)) {}
  Field(std::string_view n, double v) : name(n), value(v) {}
  Field(std::string_view n, float v) : name(n), value(static_cast<double>(v)) {}
  Field(std::string_view n, std::string_view v) : name(n), value(v) {}
  Field(std::string_view n, const char* v) : name(n), value(std::string_view(v)) {}
  Field(std::string_view n, const std::string& v) : name(n), value(std::string_view(v)) {}
  Field(std::string_view n, Display v) : name(n), value(std::move(v)) {}
  Field(std::string_view n, const std::filesystem::path& v) : name(n), value(display(v)) {}
};

// One span of the current thread, its fields already written in field form
// ("a=1 b=\"x\"") so that subscribers do not have to keep values alive.
struct SpanRecord {
  std::string name;
  std::string fields;
};

struct Event {
  Level level;
  std::string_view target;
  std::string_view message;
  std::span<const Field> fields;
  std::string_view file;  // the source file of the call site, as the compiler names it
  std::uint32_t line;
  // The spans the thread is inside, outermost first.
  std::span<const SpanRecord> spans;
};

class Subscriber {
 public:
  virtual ~Subscriber() = default;
  // Whether events of this target and level are wanted. Called once per call
  // site and installed subscriber, then cached.
  virtual bool enabled(std::string_view target, Level level) const noexcept = 0;
  // Records one event. Must not throw and must not log.
  virtual void record(const Event& event) noexcept = 0;
};

// Installs the process-wide subscriber; a second installation fails with the
// text below and leaves the first in place.
inline constexpr std::string_view kAlreadyInstalled =
    "a global default trace dispatcher has already been set";
std::expected<void, std::string> install(std::shared_ptr<Subscriber> subscriber);

// Test builds only: removes the installed subscriber and disables the bridge
// so that one test process can try several configurations. Not for
// production code.
#ifdef PELM_TEST_HOOKS
void reset_for_tests();
#endif

// A filter of directives "target=level" separated by commas, as in
// "pelm_service=info,pelm_agent=info". The most specific directive whose
// target is the event's target or a parent module of it ("a" covers "a::b")
// decides; a bare level sets the default for every other target; a bare
// target enables all of its levels; "off" disables. Without a matching
// directive and default, events are off.
class Filter {
 public:
  static std::expected<Filter, std::string> parse(std::string_view directives);
  bool enabled(std::string_view target, Level level) const noexcept;

 private:
  struct Directive {
    std::string target;  // empty: the default
    int max_level;       // -1: off, else the most verbose Level allowed
  };
  std::vector<Directive> directives_;  // longest target first
};

// Field formatting shared by every subscriber: fields in order, separated by
// single spaces; "message" as its bare text; others as name=value with text
// quoted and escaped, display values and numbers bare; a leading "r#" is
// dropped from names; fields named "log.*" are left out.
void append_value(std::string& out, const Value& value);
void append_fields(std::string& out, std::string_view message, std::span<const Field> fields);
// Text quoted with escapes for quotes, backslashes and control characters
// (C0, DEL and the C1 range U+0080..U+009F).
void append_quoted(std::string& out, std::string_view text);

// Decoration around the parts of a field, for subscribers that colour their
// output (a terminal). The empty style writes the plain field format.
struct FieldStyle {
  std::string_view name_open;
  std::string_view name_close;
  std::string_view equals_open;
  std::string_view equals_close;
};
void append_fields(std::string& out, std::string_view message, std::span<const Field> fields,
                   const FieldStyle& style);

// -- plain-text records -----------------------------------------------------
//
// Libraries that report through their own text callbacks (a log sink of a
// native library, a C callback) hand their records to `bridge_record`, which
// turns each into an event of the given target and level: it passes the
// installed subscriber's filter like any other event, is recorded inside the
// current thread's spans, and carries its origin in "log.*" fields that the
// line format leaves out. Until `install_bridge` has run, records are dropped.
inline constexpr std::string_view kBridgeAlreadyInstalled =
    "attempted to set a logger after the logging system was already initialized";
// Enables the bridge, once per process; a second call fails with the text
// above.
std::expected<void, std::string> install_bridge();
void bridge_record(Level level, std::string_view target, std::string_view text,
                   std::string_view file = {}, std::uint32_t line = 0) noexcept;

// Enters a span on the current thread for the life of the guard.
class SpanGuard {
 public:
  SpanGuard(std::string_view name, std::initializer_list<Field> fields = {});
  ~SpanGuard();
  SpanGuard(const SpanGuard&) = delete;
  SpanGuard& operator=(const SpanGuard&) = delete;

 private:
  bool entered_;
};

// The current thread's spans, outermost first.
std::span<const SpanRecord> current_spans();

// -- call sites -------------------------------------------------------------

class Callsite {
 public:
  constexpr Callsite(std::string_view target, Level level, const char* file, std::uint32_t line)
      : target_(target), level_(level), file_(file), line_(line) {}

  bool enabled() noexcept {
    const std::uint32_t gen = generation_.load(std::memory_order_acquire);
    std::uint32_t cached = cache_.load(std::memory_order_relaxed);
    if ((cached >> 1) == gen) return (cached & 1u) != 0;
    return refresh(gen);
  }
  void emit(std::string_view message, std::initializer_list<Field> fields) noexcept;

  static void bump_generation() noexcept;

 private:
  bool refresh(std::uint32_t gen) noexcept;

  std::string_view target_;
  Level level_;
  const char* file_;
  std::uint32_t line_;
  std::atomic<std::uint32_t> cache_{0};  // (generation << 1) | enabled; generation 0 = never
  static std::atomic<std::uint32_t> generation_;
};

}  // namespace pelm_base::log

#define PELM_LOG(level, target, message, ...)                                                   \
  do {                                                                                          \
    static ::pelm_base::log::Callsite pelm_log_callsite_{(target), (level), __FILE__,           \
                                                         static_cast<std::uint32_t>(__LINE__)}; \
    if (pelm_log_callsite_.enabled()) pelm_log_callsite_.emit((message), {__VA_ARGS__});        \
  } while (0)

#define PELM_TRACE(target, message, ...) \
  PELM_LOG(::pelm_base::log::Level::Trace, target, message __VA_OPT__(, ) __VA_ARGS__)
#define PELM_DEBUG(target, message, ...) \
  PELM_LOG(::pelm_base::log::Level::Debug, target, message __VA_OPT__(, ) __VA_ARGS__)
#define PELM_INFO(target, message, ...) \
  PELM_LOG(::pelm_base::log::Level::Info, target, message __VA_OPT__(, ) __VA_ARGS__)
#define PELM_WARN(target, message, ...) \
  PELM_LOG(::pelm_base::log::Level::Warn, target, message __VA_OPT__(, ) __VA_ARGS__)
#define PELM_ERROR(target, message, ...) \
  PELM_LOG(::pelm_base::log::Level::Error, target, message __VA_OPT__(, ) __VA_ARGS__)
