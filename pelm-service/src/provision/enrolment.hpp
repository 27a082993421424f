// Small helpers of enrolment that the command line and the device set-up
// share: where the device file of a configuration lives, and the
// registration token that the environment may supply.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "pelm-base/src/expected.hpp"
#include "pelm-base/src/secret/secret.hpp"

namespace pelm_service::provision {

inline constexpr std::string_view kRegistrationTokenVariable = "PELM_REGISTRATION_TOKEN";

// "device.bin" in the configuration file's directory ("." when it has none).
std::filesystem::path device_store(const std::filesystem::path& config_path);

// The registration token of PELM_REGISTRATION_TOKEN: empty when the variable
// is unset; "PELM_REGISTRATION_TOKEN must be valid Unicode" when it is not
// UTF-8, "PELM_REGISTRATION_TOKEN must not be empty when set" when it is
// empty. The value is a secret: never logged, never printed.
std::expected<pelm_base::secret::SecretString, std::string> registration_token_from_environment();

}  // namespace pelm_service::provision
