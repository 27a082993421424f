// A log store over a fixed list of entries, oldest first.
#pragma once

#include <memory>
#include <utility>
#include <vector>

#include "linux-host/facilities/journal/log_store.hpp"

namespace linux_host::unified_log {

class MemoryStore : public Store {
 public:
  explicit MemoryStore(std::vector<Entry> entries) : entries_(std::move(entries)) {}
  std::expected<std::unique_ptr<Enumerator>, int> entries(UtcTime start,
                                                          Predicate predicate) override;

 private:
  std::vector<Entry> entries_;
};

}  // namespace linux_host::unified_log
