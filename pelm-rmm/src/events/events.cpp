#include "pelm-rmm/src/events/events.hpp"

#include <algorithm>
#include <cctype>

namespace pelm_rmm::events {

std::optional<Severity> parse_severity(std::string_view text) {
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (lower == "debug") return Severity::Debug;
  if (lower == "info") return Severity::Info;
  if (lower == "warn" || lower == "warning") return Severity::Warn;
  if (lower == "err" || lower == "error") return Severity::Error;
  if (lower == "crit" || lower == "critical" || lower == "fault") return Severity::Fault;
  return std::nullopt;
}

json::Value write_event_record(const EventRecord& r) {
  return json::Value(json::Object{{"category", json::Value(r.category)},
                                  {"event_id", r.event_id},
                                  {"message", json::Value(r.message)},
                                  {"pid", r.pid},
                                  {"process", json::Value(r.process)},
                                  {"source", json::Value(r.source)},
                                  {"timestamp", json::Value(r.timestamp)}});
}

json::Value write_event_list(const std::vector<EventRecord>& records) {
  json::Array out;
  out.reserve(records.size());
  for (const auto& r : records) out.push_back(write_event_record(r));
  return json::Value(std::move(out));
}

std::expected<std::vector<EventRecord>, error::ReportError> read_entries(const EventQuery&) {
  return std::unexpected(error::ReportError::unsupported());
}

WatchHandle watch(const EventQuery&) {
  auto [tx, rx] = pelm_base::async::channel<WatchItem>(kWatchQueue);
  (void)tx.try_send(WatchItem(error::ReportError::unsupported()));
  return WatchHandle{std::move(rx)};
}

}  // namespace pelm_rmm::events
