#include "linux-host/test_doubles/fixture_session_facts.hpp"

namespace linux_host::session_facts {

void FixtureSessionFacts::set(Values values) {
  std::lock_guard lock(mutex_);
  values_ = std::move(values);
}

std::uint32_t FixtureSessionFacts::effective_uid() {
  std::lock_guard lock(mutex_);
  return values_.euid;
}

std::optional<std::int64_t> FixtureSessionFacts::audit_session() {
  std::lock_guard lock(mutex_);
  return values_.audit_session;
}

std::optional<SessionRow> FixtureSessionFacts::current_session() {
  std::lock_guard lock(mutex_);
  return values_.current;
}

std::optional<std::vector<SessionListElement>> FixtureSessionFacts::session_list() {
  std::lock_guard lock(mutex_);
  return values_.list;
}

}  // namespace linux_host::session_facts
