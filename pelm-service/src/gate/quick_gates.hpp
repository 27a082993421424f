// The in-memory state of the quick-connection gates: consent prompts waiting
// for the person at the computer, operators that person recently declined,
// recent wrong unattended passwords, and the one pending join request.
//
// A plain table: the service runtime owns one behind an asynchronous mutex and
// calls every operation with it held. Nothing here blocks, reads a clock or
// fails; instants come from the caller's monotonic clock.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace pelm_service::gate {

using Clock = std::chrono::steady_clock;
using Instant = Clock::time_point;

// How long a consent prompt waits for its answer.
inline constexpr std::chrono::seconds kConsentTimeout{60};
// How long a declined operator stays declined.
inline constexpr std::chrono::seconds kDenialMemory{600};
// The window and count of the wrong-password limit: at most this many wrong
// passwords within the window.
inline constexpr std::chrono::seconds kWrongPasswordWindow{60};
inline constexpr std::size_t kMaxWrongPasswords = 5;
// How long a join request waits for its answer.
inline constexpr std::chrono::seconds kJoinTimeout{900};

struct PendingConsent {
  std::string request_id;  // fresh random UUID; the shown prompt carries it
  std::string service_connection_id;
  std::string communication_attempt_id;
  std::string agent_instance_id;         // the session agent serving the connection
  std::string operator_id;               // key of the denial memory
  std::string window_agent_instance_id;  // only this window's answer counts
  Instant deadline;                      // creation + kConsentTimeout

  friend bool operator==(const PendingConsent&, const PendingConsent&) = default;
};

struct PendingJoin {
  std::string request_id;  // the backend's id of the join request
  std::string tenant_name;
  std::string operator_name;
  std::optional<std::string> window_agent_instance_id;  // absent until a window shows it
  Instant deadline;                                     // arrival + kJoinTimeout

  friend bool operator==(const PendingJoin&, const PendingJoin&) = default;
};

class QuickGates {
 public:
  // Appends the consent unless one for the same attempt is pending already,
  // in which case the new one is discarded and the result is false.
  bool add_consent(PendingConsent consent);

  // Removes and returns the first consent with both this request id and this
  // window agent; the last consent takes its place.
  std::optional<PendingConsent> take_consent(std::string_view request_id,
                                             std::string_view window_agent_instance_id);

  // The same, matched on the attempt alone.
  std::optional<PendingConsent> take_consent_of_attempt(std::string_view communication_attempt_id);

  // Walks the consents from the first and takes out every one for which
  // `lapsed` is true; a removed consent's place is taken by the last one and
  // the walk continues at that position. The taken consents come back in the
  // order of removal. (The periodic expiry of prompts is such a walk.)
  std::vector<PendingConsent> take_consents_where(
      const std::function<bool(const PendingConsent&)>& lapsed);

  // The pending consents, in list order.
  const std::vector<PendingConsent>& consents() const { return consents_; }

  // Remembers that the person declined this operator at `instant`.
  void note_denied(const std::string& operator_id, Instant instant);

  // Forgets every denial at least kDenialMemory old, then says whether this
  // operator is still declined.
  bool operator_denied(const std::string& operator_id, Instant now);

  void note_wrong_password(Instant instant);

  // Forgets wrong passwords at least kWrongPasswordWindow old (from the
  // oldest, stopping at the first younger one), then says whether fewer than
  // kMaxWrongPasswords remain.
  bool password_attempt_allowed(Instant now);

  // The one pending join request. The join flow replaces it (a newer request)
  // and takes it (an answer or its deadline) under the same mutex.
  std::optional<PendingJoin>& pending_join() { return pending_join_; }
  const std::optional<PendingJoin>& pending_join() const { return pending_join_; }

 private:
  std::optional<PendingConsent> take_at(std::size_t index);

  std::vector<PendingConsent> consents_;
  std::deque<Instant> wrong_passwords_;
  std::optional<PendingJoin> pending_join_;
  std::unordered_map<std::string, Instant> denials_;
};

}  // namespace pelm_service::gate
