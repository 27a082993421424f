// What a validated answer of the registration gateway gives the device
// record, and the form of the enrolment credential the gateway hands out.
//
// Kept apart from the gateway client so that the device record can use it
// without the HTTP client's headers.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "pelm-base/src/secret/secret.hpp"

namespace pelm_service::registration {

// An enrolment granted by a device registration, a token registration or a
// hand-over redemption (taken by device::DeviceRecord::accept and adopt).
struct EnrollmentGrant {
  // 36 characters.
  std::string machine_enrollment_id;
  // The credential in its valid form; empty after a token registration means
  // "keep the stored credential".
  pelm_base::secret::SecretString enrollment_credential;
  // 9 ASCII digits, when the answer named one.
  std::optional<std::string> computer_id;
  // 1 to 128 bytes, when the answer named a tenant.
  std::optional<std::string> tenant_id;
};

// Whether `text` is an enrolment credential in the gateway's form: exactly 43
// characters of the URL-safe Base64 alphabet without padding that decode to
// 32 bytes, the unused low bits of the last character zero. The decoded
// bytes are wiped before the call returns.
bool registration_credential_valid(std::string_view text);

// Exactly 9 ASCII digits.
bool computer_id_valid(std::string_view text);

}  // namespace pelm_service::registration
