#include "pelm-rmm/src/events/events.hpp"

#include <atomic>
#include <mutex>
#include <thread>

#include "pelm-base/src/async/task.hpp"
#include "pelm-base/src/error/os_error.hpp"
#include "pelm-base/src/text/lowercase.hpp"
#include "pelm-base/src/text/utf8.hpp"
#include "pelm-rmm/src/pmon/pmon.hpp"

namespace pelm_rmm::events {

namespace ul = linux_host::unified_log;
using namespace std::chrono_literals;

namespace {

constexpr std::size_t kMaxMessageScalars = 2048;

std::mutex g_hooks_mu;
std::function<std::expected<std::unique_ptr<ul::Store>, int>()> g_opener;
std::atomic<std::int64_t> g_poll_ms{500};

std::expected<std::unique_ptr<ul::Store>, int> open_store() {
  {
    std::lock_guard lock(g_hooks_mu);
    if (g_opener) return g_opener();
  }
  return ul::open_journal();
}

std::string quoted(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// A text that is empty counts as absent.
std::optional<std::string> present(std::optional<std::string> v) {
  if (v && v->empty()) return std::nullopt;
  return v;
}

// A read with an explicit limit (the watch asks for more than one read's cap
// when it must skip records it has already delivered).
std::expected<std::vector<EventRecord>, error::ReportError> read_limited(const EventQuery& query,
                                                                         std::size_t limit) {
  auto store = open_store();
  if (!store) {
    const std::string text = macos::describe_error(store.error());
    const std::string folded = pelm_base::text::ascii_lowercase(text);
    if (folded.find("permission") != std::string::npos ||
        folded.find("not permitted") != std::string::npos) {
      return std::unexpected(
          error::ReportError::permission_denied("OSLogStore.local denied: " + text));
    }
    return std::unexpected(
        error::ReportError::platform("OSLogStore.localStoreAndReturnError failed: " + text));
  }
  const UtcTime start = query.since ? *query.since
                                    : std::chrono::time_point_cast<std::chrono::nanoseconds>(
                                          std::chrono::system_clock::now()) -
                                          3600s;
  const bool filtered = query.min_level || !query.sources.empty() || query.keyword;
  ul::Predicate predicate;
  if (filtered) {
    predicate = [&query](const ul::Entry& e) { return predicate_matches(query, e); };
  }
  auto entries = (*store)->entries(start, std::move(predicate));
  if (!entries) {
    return std::unexpected(
        error::ReportError::platform("OSLogStore entriesEnumeratorWithOptions failed: " +
                                     macos::describe_error(entries.error())));
  }
  std::vector<EventRecord> out;
  out.reserve(std::min<std::size_t>(limit, 64));
  ul::Entry e;
  while (out.size() < limit && (*entries)->next(e)) {
    if (!e.date) continue;
    EventRecord r;
    r.timestamp = *e.date;
    r.message = truncate_message(e.message.value_or(""));
    r.severity = severity_of_level(e.level);
    std::optional<std::string> subsystem = present(std::move(e.subsystem));
    r.category = present(std::move(e.category));
    r.process = present(std::move(e.process));
    if (e.pid) r.pid = static_cast<std::uint32_t>(std::clamp<std::int64_t>(*e.pid, 0, UINT32_MAX));
    r.source = subsystem ? *subsystem : r.process ? *r.process : std::string("unknown");
    if (query.until && r.timestamp > *query.until) continue;
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace

std::optional<Severity> parse_severity(std::string_view text) {
  const std::string lower = pelm_base::text::ascii_lowercase(text);
  if (lower == "debug") return Severity::Debug;
  if (lower == "info") return Severity::Info;
  if (lower == "warn" || lower == "warning") return Severity::Warning;
  if (lower == "err" || lower == "error") return Severity::Error;
  if (lower == "crit" || lower == "critical" || lower == "fault") return Severity::Critical;
  return std::nullopt;
}

std::string_view to_string(Severity s) {
  switch (s) {
    case Severity::Debug:
      return "debug";
    case Severity::Info:
      return "info";
    case Severity::Warning:
      return "warning";
    case Severity::Error:
      return "error";
    case Severity::Critical:
      break;
  }
  return "critical";
}

std::string_view message_type(Severity s) {
  switch (s) {
    case Severity::Debug:
      return "debug";
    case Severity::Info:
      return "info";
    case Severity::Warning:
      return "default";
    case Severity::Error:
      return "error";
    case Severity::Critical:
      break;
  }
  return "fault";
}

Severity severity_of_level(std::optional<int> level) {
  switch (level.value_or(0)) {
    case 1:
      return Severity::Debug;
    case 3:
      return Severity::Warning;
    case 4:
      return Severity::Error;
    case 5:
      return Severity::Critical;
    default:
      return Severity::Info;
  }
}

std::string truncate_message(std::string text) {
  const std::size_t kept = pelm_base::text::utf8_first_chars(text, kMaxMessageScalars).size();
  if (kept == text.size()) return text;
  text.resize(kept);
  text += "\u2026";
  return text;
}

json::Value write_event_record(const EventRecord& r) {
  json::Object o;
  if (r.category) o.push_back("category", json::Value(*r.category));
  if (r.event_id) o.push_back("event_id", json::Value(*r.event_id));
  o.push_back("message", json::Value(r.message));
  if (r.pid) o.push_back("pid", json::Value(*r.pid));
  if (r.process) o.push_back("process", json::Value(*r.process));
  o.push_back("severity", json::Value(to_string(r.severity)));
  o.push_back("source", json::Value(r.source));
  o.push_back("timestamp", json::Value(pmon::timestamp_text(r.timestamp)));
  return json::Value(std::move(o));
}

json::Value write_event_list(const std::vector<EventRecord>& records) {
  json::Array out;
  out.reserve(records.size());
  for (const auto& r : records) out.push_back(write_event_record(r));
  return json::Value(std::move(out));
}

std::string predicate_text(const EventQuery& q) {
  std::vector<std::string> clauses;
  if (q.min_level) {
    std::string c = "(";
    for (int l = static_cast<int>(Severity::Critical); l >= static_cast<int>(*q.min_level); --l) {
      if (c.size() > 1) c += " OR ";
      c += "messageType == ";
      c += message_type(static_cast<Severity>(l));
    }
    clauses.push_back(c + ")");
  }
  if (!q.sources.empty()) {
    std::string list;
    for (const auto& s : q.sources) {
      if (!list.empty()) list += ", ";
      list += quoted(s);
    }
    clauses.push_back("(subsystem IN {" + list + "} OR process IN {" + list + "})");
  }
  if (q.keyword) clauses.push_back("composedMessage CONTAINS[c] " + quoted(*q.keyword));
  std::string out;
  for (const auto& c : clauses) {
    if (!out.empty()) out += " AND ";
    out += c;
  }
  return out;
}

bool predicate_matches(const EventQuery& q, const ul::Entry& e) {
  if (q.min_level && severity_of_level(e.level) < *q.min_level) return false;
  if (!q.sources.empty()) {
    const auto in = [&](const std::optional<std::string>& v) {
      return v && std::find(q.sources.begin(), q.sources.end(), *v) != q.sources.end();
    };
    if (!in(e.subsystem) && !in(e.process)) return false;
  }
  if (q.keyword) {
    const std::string message = pelm_base::text::to_lowercase(e.message.value_or(""));
    if (message.find(pelm_base::text::to_lowercase(*q.keyword)) == std::string::npos) return false;
  }
  return true;
}

namespace macos {

std::string describe_error(std::optional<int> err) {
  if (!err) return "(no error info)";
  return pelm_base::error::os_error_text(*err);
}

std::expected<std::vector<EventRecord>, error::ReportError> read_entries(const EventQuery& query) {
  const std::size_t limit = query.limit == 0 ? 1 : std::min(query.limit, kPollLimit);
  return read_limited(query, limit);
}

}  // namespace macos

std::expected<std::vector<EventRecord>, error::ReportError> list_blocking(EventQuery query) {
  return macos::read_entries(query);
}

namespace {

// Polls the store from the cursor on and sends what is new. A poll that
// comes back full resumes at its last timestamp and skips the records of
// that instant it has already sent, so entries that share a timestamp
// across a poll boundary are neither lost nor repeated.
void watch_blocking(EventQuery query, pelm_base::async::Sender<WatchItem> tx) {
  UtcTime cursor = query.since ? *query.since
                               : std::chrono::time_point_cast<std::chrono::nanoseconds>(
                                     std::chrono::system_clock::now());
  std::size_t skip = 0;  // records at `cursor` already delivered
  while (!tx.is_closed()) {
    EventQuery poll = query;
    poll.since = cursor;
    auto records = read_limited(poll, kPollLimit + skip);
    if (!records) {
      (void)tx.blocking_send(WatchItem(std::move(records.error())));
      return;
    }
    std::size_t dropped = 0;
    std::vector<EventRecord> fresh;
    for (auto& r : *records) {
      if (dropped < skip && r.timestamp == cursor) {
        ++dropped;
        continue;
      }
      fresh.push_back(std::move(r));
    }
    if (!fresh.empty()) {
      const bool full = records->size() == kPollLimit + skip;
      const UtcTime last = fresh.back().timestamp;
      if (full) {
        std::size_t at_last = 0;
        for (const auto& r : fresh) at_last += r.timestamp == last ? 1 : 0;
        skip = (last == cursor ? skip : 0) + at_last;
        cursor = last;
      } else {
        cursor = last + 1ns;
        skip = 0;
      }
      for (auto& r : fresh) {
        if (tx.is_closed()) return;
        if (!tx.blocking_send(WatchItem(std::move(r)))) return;
      }
    }
    // Sleep in short steps so that a consumer that goes away is noticed.
    const auto until =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(g_poll_ms.load());
    while (std::chrono::steady_clock::now() < until) {
      if (tx.is_closed()) return;
      std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
          50ms, until - std::chrono::steady_clock::now()));
    }
  }
}

}  // namespace

WatchHandle watch(const pelm_base::async::Executor& ex, EventQuery query) {
  auto [tx, rx] = pelm_base::async::channel<WatchItem>(kWatchQueue);
  auto job = [q = std::move(query), t = std::move(tx)]() mutable {
    watch_blocking(std::move(q), std::move(t));
  };
  (void)pelm_base::async::spawn_blocking(ex, std::move(job));
  return WatchHandle{std::move(rx)};
}

#ifdef PELM_TEST_HOOKS
void set_store_opener(StoreOpener opener) {
  std::lock_guard lock(g_hooks_mu);
  g_opener = std::move(opener);
}
void set_poll_interval(std::chrono::milliseconds interval) { g_poll_ms = interval.count(); }
#endif

}  // namespace pelm_rmm::events
