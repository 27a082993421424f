#include "pelm-service/src/gate/quick_gates.hpp"

#include <utility>

namespace pelm_service::gate {

namespace {

// The age of an entry, or nothing when the stored instant lies after `now`
// (then the age is undefined and the entry stays).
std::optional<Clock::duration> age(Instant stored, Instant now) {
  if (stored > now) return std::nullopt;
  return now - stored;
}

}  // namespace

std::optional<PendingConsent> QuickGates::take_at(std::size_t index) {
  if (index >= consents_.size()) return std::nullopt;
  PendingConsent taken = std::move(consents_[index]);
  if (index + 1 != consents_.size()) consents_[index] = std::move(consents_.back());
  consents_.pop_back();
  return taken;
}

bool QuickGates::add_consent(PendingConsent consent) {
  for (const PendingConsent& pending : consents_) {
    if (pending.communication_attempt_id == consent.communication_attempt_id) return false;
  }
  consents_.push_back(std::move(consent));
  return true;
}

std::optional<PendingConsent> QuickGates::take_consent(std::string_view request_id,
                                                       std::string_view window_agent_instance_id) {
  for (std::size_t i = 0; i < consents_.size(); ++i) {
    if (consents_[i].request_id == request_id &&
        consents_[i].window_agent_instance_id == window_agent_instance_id) {
      return take_at(i);
    }
  }
  return std::nullopt;
}

std::optional<PendingConsent> QuickGates::take_consent_of_attempt(
    std::string_view communication_attempt_id) {
  for (std::size_t i = 0; i < consents_.size(); ++i) {
    if (consents_[i].communication_attempt_id == communication_attempt_id) return take_at(i);
  }
  return std::nullopt;
}

std::vector<PendingConsent> QuickGates::take_consents_where(
    const std::function<bool(const PendingConsent&)>& lapsed) {
  std::vector<PendingConsent> taken;
  std::size_t i = 0;
  while (i < consents_.size()) {
    if (lapsed(consents_[i])) {
      taken.push_back(*take_at(i));
    } else {
      ++i;
    }
  }
  return taken;
}

void QuickGates::note_denied(const std::string& operator_id, Instant instant) {
  denials_.insert_or_assign(operator_id, instant);
}

bool QuickGates::operator_denied(const std::string& operator_id, Instant now) {
  std::erase_if(denials_, [now](const auto& entry) {
    const auto a = age(entry.second, now);
    return a.has_value() && *a >= kDenialMemory;
  });
  return denials_.contains(operator_id);
}

void QuickGates::note_wrong_password(Instant instant) { wrong_passwords_.push_back(instant); }

bool QuickGates::password_attempt_allowed(Instant now) {
  while (!wrong_passwords_.empty()) {
    const auto a = age(wrong_passwords_.front(), now);
    if (!a.has_value() || *a < kWrongPasswordWindow) break;
    wrong_passwords_.pop_front();
  }
  return wrong_passwords_.size() < kMaxWrongPasswords;
}

}  // namespace pelm_service::gate
