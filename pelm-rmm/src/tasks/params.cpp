// The readers of the query tasks' parameters, apart from the tasks that run
// them so that they can be built on their own.
#include <cctype>
#include <limits>

#include "pelm-base/src/json/record.hpp"
#include "pelm-base/src/text/utf8.hpp"
#include "pelm-rmm/src/tasks/tasks.hpp"

namespace pelm_rmm::tasks {

namespace {

json::ReadResult read_time(const json::Value& v, std::optional<events::UtcTime>& out) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  if (!v.is_string()) return std::unexpected(json::invalid_type(v, "an RFC 3339 date and time"));
  auto t = parse_rfc3339(v.as_string());
  if (!t) return std::unexpected(json::invalid_value(v, "an RFC 3339 date and time"));
  out = *t;
  return {};
}

json::ReadResult read_sources(const json::Value& v, std::vector<std::string>& out) {
  const auto mismatch = [] {
    return json::custom_error("data did not match any variant of untagged enum Sources");
  };
  if (v.is_null()) return {};
  if (v.is_string()) {
    // A comma-separated list: pieces trimmed, empty ones dropped.
    const std::string_view s = v.as_string();
    std::size_t start = 0;
    while (start <= s.size()) {
      std::size_t comma = s.find(',', start);
      if (comma == std::string_view::npos) comma = s.size();
      const std::string_view piece =
          pelm_base::text::trim_unicode_whitespace(s.substr(start, comma - start));
      if (!piece.empty()) out.emplace_back(piece);
      start = comma + 1;
    }
    return {};
  }
  const json::Array* a = v.if_array();
  if (a == nullptr) return std::unexpected(mismatch());
  std::vector<std::string> items;
  for (const auto& item : *a) {
    if (!item.is_string()) return std::unexpected(mismatch());
    items.emplace_back(item.as_string());
  }
  out = std::move(items);
  return {};
}

int two(std::string_view s, std::size_t at) {
  if (at + 2 > s.size() || !std::isdigit(static_cast<unsigned char>(s[at])) ||
      !std::isdigit(static_cast<unsigned char>(s[at + 1]))) {
    return -1;
  }
  return (s[at] - '0') * 10 + (s[at + 1] - '0');
}

}  // namespace

TaskError TaskError::from(const json::Error& e) {
  std::string message = e.message;
  if (e.line != 0) {
    message += " at line " + std::to_string(e.line) + " column " + std::to_string(e.column);
  }
  return invalid_params(std::move(message));
}

std::optional<events::UtcTime> parse_rfc3339(std::string_view s) {
  // YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM)
  if (s.size() < 20) return std::nullopt;
  for (std::size_t i : {0u, 1u, 2u, 3u}) {
    if (!std::isdigit(static_cast<unsigned char>(s[i]))) return std::nullopt;
  }
  const int year = std::stoi(std::string(s.substr(0, 4)));
  const int month = two(s, 5), day = two(s, 8), hour = two(s, 11), minute = two(s, 14),
            second = two(s, 17);
  if (s[4] != '-' || s[7] != '-' || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') ||
      s[13] != ':' || s[16] != ':' || month < 1 || day < 1 || hour < 0 || hour > 23 || minute < 0 ||
      minute > 59 || second < 0 || second > 60) {
    return std::nullopt;
  }
  std::size_t at = 19;
  std::int64_t nanos = 0;
  if (at < s.size() && s[at] == '.') {
    ++at;
    const std::size_t first = at;
    std::int64_t scale = 100000000;
    while (at < s.size() && std::isdigit(static_cast<unsigned char>(s[at]))) {
      nanos += (s[at] - '0') * scale;
      scale /= 10;
      ++at;
    }
    if (at == first) return std::nullopt;
  }
  if (at >= s.size()) return std::nullopt;
  int offset_minutes = 0;
  if (s[at] == 'Z' || s[at] == 'z') {
    ++at;
  } else if (s[at] == '+' || s[at] == '-') {
    const int oh = two(s, at + 1), om = two(s, at + 4);
    if (oh < 0 || om < 0 || oh > 23 || om > 59 || at + 6 > s.size() || s[at + 3] != ':') {
      return std::nullopt;
    }
    offset_minutes = (oh * 60 + om) * (s[at] == '-' ? -1 : 1);
    at += 6;
  } else {
    return std::nullopt;
  }
  if (at != s.size()) return std::nullopt;
  const std::chrono::year_month_day ymd{std::chrono::year(year),
                                        std::chrono::month(static_cast<unsigned>(month)),
                                        std::chrono::day(static_cast<unsigned>(day))};
  if (!ymd.ok()) return std::nullopt;
  const std::chrono::sys_days days(ymd);
  // Computed wide: a nanosecond count only reaches from 1677 to 2262, and a
  // time beyond it is as far as the count goes (no entry is older or newer),
  // so that a query's bounds keep their meaning instead of wrapping.
  const __int128 total = (static_cast<__int128>(days.time_since_epoch().count()) * 86400 +
                          hour * 3600 + minute * 60 + std::min(second, 59) - offset_minutes * 60) *
                             1000000000 +
                         nanos;
  using Count = events::UtcTime::duration::rep;
  if (total > std::numeric_limits<Count>::max()) return events::UtcTime::max();
  if (total < std::numeric_limits<Count>::min()) return events::UtcTime::min();
  return events::UtcTime(std::chrono::nanoseconds(static_cast<Count>(total)));
}

std::expected<EventsListParams, TaskError> EventsListParams::read(const json::Value& params) {
  EventsListParams out;
  if (params.is_null()) return out;
  // The array form names every member, null for the absent ones.
  if (const json::Array* a = params.if_array(); a != nullptr && a->size() < 6) {
    return std::unexpected(
        TaskError::invalid_params("invalid length " + std::to_string(a->size()) +
                                  ", expected struct EventsListParams with 6 elements"));
  }
  json::RecordShape shape{.expecting = "struct EventsListParams",
                          .unknown = json::UnknownKeys::refuse};
  auto r = json::read_record(params, shape, [&](json::RecordReader& rr) {
    rr.optional_with("since", [&](const json::Value& v) { return read_time(v, out.since); });
    rr.optional_with("until", [&](const json::Value& v) { return read_time(v, out.until); });
    rr.optional("min_severity", out.min_severity);
    rr.optional_with("sources", [&](const json::Value& v) { return read_sources(v, out.sources); });
    rr.optional("keyword", out.keyword);
    rr.optional("limit", out.limit);
  });
  if (!r) return std::unexpected(TaskError::from(r.error()));
  return out;
}

std::expected<KillProcessParams, TaskError> KillProcessParams::read(const json::Value& params) {
  KillProcessParams out;
  if (params.is_null()) return out;
  // The array form needs at least the pid's place.
  if (const json::Array* a = params.if_array(); a != nullptr && a->empty()) {
    return std::unexpected(TaskError::invalid_params(
        "invalid length 0, expected struct KillProcessParams with 2 elements"));
  }
  // An absent or null force is false.
  json::RecordShape shape{.expecting = "struct KillProcessParams",
                          .unknown = json::UnknownKeys::refuse};
  auto r = json::read_record(params, shape, [&](json::RecordReader& rr) {
    rr.optional("pid", out.pid);
    rr.optional_with("force", [&](const json::Value& v) {
      if (v.is_null()) {
        out.force = false;
        return json::ReadResult{};
      }
      return json::read_value(v, out.force);
    });
  });
  if (!r) return std::unexpected(TaskError::from(r.error()));
  return out;
}

}  // namespace pelm_rmm::tasks
