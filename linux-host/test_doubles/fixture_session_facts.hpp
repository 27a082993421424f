// Session facts that answer what a test sets.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "linux-host/facilities/logind/session_facts.hpp"

namespace linux_host::session_facts {

class FixtureSessionFacts final : public SessionFacts {
 public:
  struct Values {
    std::uint32_t euid = 501;
    std::optional<std::int64_t> audit_session;
    std::optional<SessionRow> current;
    std::optional<std::vector<SessionListElement>> list;
  };
  explicit FixtureSessionFacts(Values values) : values_(std::move(values)) {}
  void set(Values values);

  std::uint32_t effective_uid() override;
  std::optional<std::int64_t> audit_session() override;
  std::optional<SessionRow> current_session() override;
  std::optional<std::vector<SessionListElement>> session_list() override;

 private:
  std::mutex mutex_;
  Values values_;
};

}  // namespace linux_host::session_facts
