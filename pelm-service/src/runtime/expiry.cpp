// The one-second maintenance step: what has lapsed (control leases, consent
// prompts, the join request) is ended and the parties concerned are told;
// then the join prompt and the window state are brought up to date.
#include <chrono>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "pelm-base/src/async/time.hpp"
#include "pelm-base/src/log/log.hpp"
#include "pelm-service/src/runtime/runtime.hpp"

namespace pelm_service::runtime {

namespace log = pelm_base::log;
using namespace std::chrono_literals;

namespace {
constexpr auto kCloseNoticeLimit = 500ms;
}  // namespace

Task<void> ServiceRuntime::expire_leases(ControlTx control) {
  const Instant at = now();
  std::vector<state::ConnectionRecord> records;
  {
    auto registry = co_await connections->lock();
    records = registry->all();
  }
  struct Expired {
    state::ConnectionRecord record;
    std::string attempt;
  };
  std::vector<Expired> expired;
  for (auto& record : records) {
    if (!record.communication_attempt_id || !record.lease_deadline) continue;
    if (*record.lease_deadline > at) continue;
    std::string attempt = *record.communication_attempt_id;
    expired.push_back(Expired{std::move(record), std::move(attempt)});
  }
  if (expired.empty()) co_return;

  // The registry drops the attempts at once; the agents and the backend are
  // told afterwards.
  {
    auto registry = co_await connections->lock();
    for (const auto& e : expired) {
      (void)registry->clear_attempt(e.record.service_connection_id, e.attempt);
    }
  }
  std::vector<std::string> errors;
  for (auto& e : expired) {
    const std::string prefix =
        "connection " + e.record.service_connection_id + " attempt " + e.attempt + ": ";
    auto notice = close_attempt(std::move(e.record), e.attempt, "lease_expired", control);
    auto bounded = co_await async::timeout(kCloseNoticeLimit, std::move(notice));
    if (!bounded) {
      errors.push_back(prefix + "notification timed out");
    } else if (!*bounded) {
      errors.push_back(prefix + bounded->error().to_string());
    }
  }
  if (!errors.empty()) {
    PELM_WARN(kLogTarget, "expired input authorities were revoked, but close notifications failed",
              {"error_count", errors.size()}, {"errors", log::display(text_list(errors))});
  }
}

Task<void> ServiceRuntime::expire_consents() {
  const Instant at = now();
  std::vector<state::ConnectionRecord> records;
  {
    auto registry = co_await connections->lock();
    records = registry->all();
  }
  std::set<std::string, std::less<>> live_windows;
  {
    const auto handles = co_await all_agent_handles();
    for (const auto& h : handles) {
      if (h.reservation.role == std::string_view("launcher") && !h.outbound_closed()) {
        live_windows.insert(h.agent_instance_id);
      }
    }
  }
  // The record whose bound attempt is the consent's, if any.
  auto bound_record = [&records](const gate::PendingConsent& c) -> const state::ConnectionRecord* {
    for (const auto& r : records) {
      if (r.service_connection_id == c.service_connection_id && r.communication_attempt_id &&
          *r.communication_attempt_id == c.communication_attempt_id) {
        return &r;
      }
    }
    return nullptr;
  };
  auto status_of = [&](const gate::PendingConsent& c) -> std::optional<std::string> {
    if (c.deadline <= at) return std::string("no_answer");
    if (!bound_record(c) || !live_windows.contains(c.window_agent_instance_id)) {
      return std::string("consent_unavailable");
    }
    return std::nullopt;
  };
  std::vector<gate::PendingConsent> lapsed;
  {
    auto g = co_await gates->lock();
    lapsed = g->take_consents_where(
        [&status_of](const gate::PendingConsent& c) { return status_of(c).has_value(); });
  }
  for (const auto& consent : lapsed) {
    const std::string status = *status_of(consent);
    co_await close_window_prompt(protocol::PromptKind::consent, consent.request_id,
                                 consent.window_agent_instance_id);
    if (const auto* record = bound_record(consent)) {
      co_await answer_quick_gate(*record, consent.communication_attempt_id, status);
    }
  }
}

Task<void> ServiceRuntime::expire_join() {
  const Instant at = now();
  std::optional<gate::PendingJoin> lapsed;
  {
    auto g = co_await gates->lock();
    auto& pending = g->pending_join();
    if (pending && pending->deadline <= at) {
      lapsed = std::move(pending);
      pending.reset();
    }
  }
  // A join request that no window showed lapses silently.
  if (lapsed && lapsed->window_agent_instance_id) {
    co_await close_window_prompt(protocol::PromptKind::join, lapsed->request_id,
                                 *lapsed->window_agent_instance_id);
  }
}

Task<void> ServiceRuntime::maintenance_step(ControlTx control, SessionsTx /*sessions_tx*/) {
  co_await expire_leases(std::move(control));
  co_await expire_consents();
  co_await expire_join();
  co_await prompt_pending_join();
  co_await push_window_state();
}

}  // namespace pelm_service::runtime
