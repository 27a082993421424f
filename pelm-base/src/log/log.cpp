#include "pelm-base/src/log/log.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>

#include "pelm-base/src/invariant/check.hpp"
#include "pelm-base/src/invariant/mutex.hpp"
#include "pelm-base/src/text/quote.hpp"

namespace pelm_base::log {

namespace {

Mutex g_install_mutex;
// The installed subscriber. Read on every enabled event; written once.
std::shared_ptr<Subscriber> g_subscriber PELM_GUARDED_BY(g_install_mutex);
std::atomic<Subscriber*> g_subscriber_raw{nullptr};

thread_local std::vector<SpanRecord> t_spans;

std::atomic<bool> g_bridge_installed{false};

int level_rank(std::string_view name) {
  std::string lower(name);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (lower == "trace") return 0;
  if (lower == "debug") return 1;
  if (lower == "info") return 2;
  if (lower == "warn") return 3;
  if (lower == "error") return 4;
  if (lower == "off") return 5;
  return -1;
}

bool valid_target(std::string_view t) {
  if (t.empty()) return false;
  for (char c : t) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == ':' || c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// A broken invariant's message as an error event, so that it lands in the
// run's log beside standard error.
void record_invariant_failure(std::string_view message, const char* file,
                              std::uint32_t line) noexcept {
  Subscriber* sub = g_subscriber_raw.load(std::memory_order_acquire);
  constexpr std::string_view kTarget = "pelm_base::invariant";
  if (sub == nullptr || !sub->enabled(kTarget, Level::Error)) return;
  Event ev{Level::Error, kTarget, message, {}, file, line, std::span<const SpanRecord>(t_spans)};
  sub->record(ev);
}

}  // namespace

std::atomic<std::uint32_t> Callsite::generation_{1};

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Trace:
      return "TRACE";
    case Level::Debug:
      return "DEBUG";
    case Level::Info:
      return "INFO";
    case Level::Warn:
      return "WARN";
    case Level::Error:
      return "ERROR";
  }
  return "ERROR";
}

Display display(std::string_view text) { return Display{std::string(text)}; }
Display display(const char* text) { return Display{std::string(text)}; }
Display display(const std::string& text) { return Display{text}; }
Display display(const std::filesystem::path& path) { return Display{path.string()}; }

std::expected<void, std::string> install(std::shared_ptr<Subscriber> subscriber) {
  MutexLock lock(g_install_mutex);
  if (g_subscriber) return std::unexpected(std::string(kAlreadyInstalled));
  g_subscriber = std::move(subscriber);
  g_subscriber_raw.store(g_subscriber.get(), std::memory_order_release);
  invariant::set_failure_sink(&record_invariant_failure);
  Callsite::bump_generation();
  return {};
}

#ifdef PELM_TEST_HOOKS
void reset_for_tests() {
  MutexLock lock(g_install_mutex);
  g_subscriber_raw.store(nullptr, std::memory_order_release);
  Callsite::bump_generation();
  // The old subscriber is kept alive until the next installation replaces
  // it: a thread may still be inside its record().
  static std::vector<std::shared_ptr<Subscriber>> retired;
  if (g_subscriber) retired.push_back(std::move(g_subscriber));
  g_subscriber.reset();
  g_bridge_installed.store(false, std::memory_order_release);
}
#endif

// -- Filter -----------------------------------------------------------------

std::expected<Filter, std::string> Filter::parse(std::string_view directives) {
  Filter filter;
  std::string_view rest = directives;
  while (true) {
    const auto comma = rest.find(',');
    std::string_view item = trim(rest.substr(0, comma));
    if (!item.empty()) {
      const auto eq = item.find('=');
      Directive d;
      if (eq == std::string_view::npos) {
        const int rank = level_rank(item);
        if (rank >= 0) {
          d.target.clear();
          d.max_level = rank == 5 ? -1 : rank;
        } else if (valid_target(item)) {
          d.target = std::string(item);
          d.max_level = 0;
        } else {
          return std::unexpected(fmt::format("invalid filter directive \"{}\"", item));
        }
      } else {
        const std::string_view target = trim(item.substr(0, eq));
        const std::string_view level = trim(item.substr(eq + 1));
        const int rank = level_rank(level);
        if (rank < 0) return std::unexpected(fmt::format("invalid log level \"{}\"", level));
        if (!target.empty() && !valid_target(target))
          return std::unexpected(fmt::format("invalid filter target \"{}\"", target));
        d.target = std::string(target);
        d.max_level = rank == 5 ? -1 : rank;
      }
      // A later directive for the same target replaces an earlier one.
      std::erase_if(filter.directives_, [&](const Directive& o) { return o.target == d.target; });
      filter.directives_.push_back(std::move(d));
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  std::stable_sort(
      filter.directives_.begin(), filter.directives_.end(),
      [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
  return filter;
}

bool Filter::enabled(std::string_view target, Level level) const noexcept {
  for (const Directive& d : directives_) {
    const bool matches = d.target.empty() || target == d.target ||
                         (target.size() > d.target.size() + 1 && target.starts_with(d.target) &&
                          target.substr(d.target.size(), 2) == "::");
    if (matches) return d.max_level >= 0 && static_cast<int>(level) >= d.max_level;
  }
  return false;
}

// -- field formatting -------------------------------------------------------

void append_quoted(std::string& out, std::string_view text) {
  pelm_base::text::append_quoted(out, text);
}

void append_value(std::string& out, const Value& value) {
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, bool>) {
          out += v ? "true" : "false";
        } else if constexpr (std::is_same_v<T, std::int64_t> || std::is_same_v<T, std::uint64_t>) {
          fmt::format_to(std::back_inserter(out), "{}", v);
        } else if constexpr (std::is_same_v<T, double>) {
          const std::size_t start = out.size();
          fmt::format_to(std::back_inserter(out), "{}", v);
          const std::string_view written(out.data() + start, out.size() - start);
          if (written.find_first_of(".eEin") == std::string_view::npos) out += ".0";
        } else if constexpr (std::is_same_v<T, std::string_view>) {
          append_quoted(out, v);
        } else {
          out += v.text;
        }
      },
      value);
}

void append_fields(std::string& out, std::string_view message, std::span<const Field> fields) {
  append_fields(out, message, fields, FieldStyle{});
}

void append_fields(std::string& out, std::string_view message, std::span<const Field> fields,
                   const FieldStyle& style) {
  bool first = true;
  auto sep = [&] {
    if (!first) out.push_back(' ');
    first = false;
  };
  if (!message.empty()) {
    sep();
    out += message;
  }
  for (const Field& f : fields) {
    std::string_view name = f.name;
    if (name.starts_with("log.")) continue;
    if (name.starts_with("r#")) name.remove_prefix(2);
    sep();
    if (name == "message") {
      if (const auto* s = std::get_if<std::string_view>(&f.value)) {
        out += *s;
        continue;
      }
      append_value(out, f.value);
      continue;
    }
    out += style.name_open;
    out += name;
    out += style.name_close;
    out += style.equals_open;
    out.push_back('=');
    out += style.equals_close;
    append_value(out, f.value);
  }
}

// -- plain-text records -----------------------------------------------------

std::expected<void, std::string> install_bridge() {
  bool expected = false;
  if (!g_bridge_installed.compare_exchange_strong(expected, true, std::memory_order_acq_rel))
    return std::unexpected(std::string(kBridgeAlreadyInstalled));
  return {};
}

void bridge_record(Level level, std::string_view target, std::string_view text,
                   std::string_view file, std::uint32_t line) noexcept {
  if (!g_bridge_installed.load(std::memory_order_acquire)) return;
  Subscriber* sub = g_subscriber_raw.load(std::memory_order_acquire);
  // No call site to cache the answer in: the filter is asked every time.
  if (sub == nullptr || !sub->enabled(target, level)) return;
  const Field fields[] = {{"log.target", target},
                          {"log.module_path", target},
                          {"log.file", file},
                          {"log.line", static_cast<std::uint64_t>(line)}};
  Event ev{level, target, text, fields, file, line, std::span<const SpanRecord>(t_spans)};
  sub->record(ev);
}

// -- spans ------------------------------------------------------------------

SpanGuard::SpanGuard(std::string_view name, std::initializer_list<Field> fields) : entered_(true) {
  SpanRecord rec;
  rec.name = std::string(name);
  append_fields(rec.fields, {}, std::span<const Field>(fields.begin(), fields.size()));
  t_spans.push_back(std::move(rec));
}

SpanGuard::~SpanGuard() {
  if (entered_ && !t_spans.empty()) t_spans.pop_back();
}

std::span<const SpanRecord> current_spans() { return t_spans; }

// -- call sites -------------------------------------------------------------

void Callsite::bump_generation() noexcept {
  // Generations wrap within 31 bits; 0 is reserved for "never computed".
  std::uint32_t g = generation_.load(std::memory_order_relaxed);
  std::uint32_t next;
  do {
    next = (g + 1) & 0x7fffffffu;
    if (next == 0) next = 1;
  } while (!generation_.compare_exchange_weak(g, next, std::memory_order_acq_rel));
}

bool Callsite::refresh(std::uint32_t gen) noexcept {
  Subscriber* sub = g_subscriber_raw.load(std::memory_order_acquire);
  const bool on = sub != nullptr && sub->enabled(target_, level_);
  cache_.store((gen << 1) | (on ? 1u : 0u), std::memory_order_relaxed);
  return on;
}

void Callsite::emit(std::string_view message, std::initializer_list<Field> fields) noexcept {
  Subscriber* sub = g_subscriber_raw.load(std::memory_order_acquire);
  if (sub == nullptr) return;
  Event ev{level_,
           target_,
           message,
           std::span<const Field>(fields.begin(), fields.size()),
           file_,
           line_,
           std::span<const SpanRecord>(t_spans)};
  sub->record(ev);
}

}  // namespace pelm_base::log
