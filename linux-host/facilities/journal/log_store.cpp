#include "linux-host/facilities/journal/log_store.hpp"

#include <systemd/sd-journal.h>

#include <string_view>

namespace linux_host::unified_log {

namespace {

std::optional<std::string> field(sd_journal* j, const char* name) {
  const void* data = nullptr;
  std::size_t len = 0;
  if (sd_journal_get_data(j, name, &data, &len) < 0) return std::nullopt;
  const std::string_view all(static_cast<const char*>(data), len);
  const auto eq = all.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  return std::string(all.substr(eq + 1));
}

int level_of_priority(const std::string& p) {
  if (p.size() != 1 || p[0] < '0' || p[0] > '7') return 0;
  switch (p[0] - '0') {
    case 0:
    case 1:
    case 2:
      return 5;
    case 3:
      return 4;
    case 4:
    case 5:
      return 3;
    case 6:
      return 2;
    default:
      return 1;
  }
}

class JournalEnumerator : public Enumerator {
 public:
  JournalEnumerator(sd_journal* j, Predicate p) : j_(j), predicate_(std::move(p)) {}
  ~JournalEnumerator() override { sd_journal_close(j_); }

  bool next(Entry& out) override {
    for (;;) {
      if (sd_journal_next(j_) <= 0) return false;
      Entry e;
      std::uint64_t usec = 0;
      if (sd_journal_get_realtime_usec(j_, &usec) >= 0 &&
          usec <= static_cast<std::uint64_t>(INT64_MAX / 1000)) {
        e.date = UtcTime(std::chrono::microseconds(usec));
      }
      e.message = field(j_, "MESSAGE");
      if (auto p = field(j_, "PRIORITY")) e.level = level_of_priority(*p);
      e.subsystem = field(j_, "SYSLOG_IDENTIFIER");
      e.category = field(j_, "_SYSTEMD_UNIT");
      if (!e.category) e.category = field(j_, "_SYSTEMD_USER_UNIT");
      e.process = field(j_, "_COMM");
      if (auto pid = field(j_, "_PID")) {
        try {
          e.pid = std::stoll(*pid);
        } catch (...) {
        }
      }
      if (!predicate_ || predicate_(e)) {
        out = std::move(e);
        return true;
      }
    }
  }

 private:
  sd_journal* j_;
  Predicate predicate_;
};

class JournalStore : public Store {
 public:
  std::expected<std::unique_ptr<Enumerator>, int> entries(UtcTime start,
                                                          Predicate predicate) override {
    sd_journal* j = nullptr;
    if (const int r = sd_journal_open(&j, SD_JOURNAL_LOCAL_ONLY); r < 0) return std::unexpected(-r);
    const auto us =
        std::chrono::duration_cast<std::chrono::microseconds>(start.time_since_epoch()).count();
    // Round up: an entry is at or after `start` only from the next whole
    // microsecond on.
    const bool partial = UtcTime(std::chrono::microseconds(us)) < start;
    const std::uint64_t seek = us < 0 ? 0 : static_cast<std::uint64_t>(us) + (partial ? 1 : 0);
    if (const int r = sd_journal_seek_realtime_usec(j, seek); r < 0) {
      sd_journal_close(j);
      return std::unexpected(-r);
    }
    return std::make_unique<JournalEnumerator>(j, std::move(predicate));
  }
};

}  // namespace

std::expected<std::unique_ptr<Store>, int> open_journal() {
  // Opening once checks that the journal can be read at all.
  sd_journal* j = nullptr;
  if (const int r = sd_journal_open(&j, SD_JOURNAL_LOCAL_ONLY); r < 0) return std::unexpected(-r);
  sd_journal_close(j);
  return std::make_unique<JournalStore>();
}

}  // namespace linux_host::unified_log
