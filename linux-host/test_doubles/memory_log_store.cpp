#include "linux-host/test_doubles/memory_log_store.hpp"

namespace linux_host::unified_log {

namespace {

class MemoryEnumerator : public Enumerator {
 public:
  MemoryEnumerator(std::vector<Entry> entries, Predicate p)
      : entries_(std::move(entries)), predicate_(std::move(p)) {}
  bool next(Entry& out) override {
    while (at_ < entries_.size()) {
      const Entry& e = entries_[at_++];
      if (!predicate_ || predicate_(e)) {
        out = e;
        return true;
      }
    }
    return false;
  }

 private:
  std::vector<Entry> entries_;
  Predicate predicate_;
  std::size_t at_ = 0;
};

}  // namespace

std::expected<std::unique_ptr<Enumerator>, int> MemoryStore::entries(UtcTime start,
                                                                     Predicate predicate) {
  std::vector<Entry> from;
  for (const auto& e : entries_) {
    // Undated entries stay in place, as a store enumerates them.
    if (!e.date || *e.date >= start) from.push_back(e);
  }
  return std::make_unique<MemoryEnumerator>(std::move(from), std::move(predicate));
}

}  // namespace linux_host::unified_log
