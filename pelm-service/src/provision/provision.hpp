// Provisioning: what an administrator, a deployment tool or the elevated
// install gives the machine before the service first runs, and the body of
// `init` that turns it into a configuration file and a device file.
//
// Inputs, by precedence:
// - gateway: a forced managed preference "gateway", else --gw, else the
//   configuration's own gateway;
// - registration token: PELM_REGISTRATION_TOKEN, else a forced managed
//   preference "registration_token", else a token baked into the tail of the
//   installer package named by --token-from, else none.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "pelm-base/src/async/executor.hpp"
#include "pelm-base/src/error/os_error.hpp"
#include "pelm-base/src/expected.hpp"
#include "pelm-base/src/secret/secret.hpp"

namespace pelm_service::provision {

using pelm_base::secret::SecretString;

// The marker of a token appended to an installer package, and where it is
// looked for.
inline constexpr std::string_view kTokenMarker = "PELM-ENROLL:";
inline constexpr std::size_t kTokenLength = 43;
inline constexpr std::size_t kTokenSearchBytes = 65536;

struct InitOptions {
  std::optional<std::string> gateway;               // --gw
  std::filesystem::path config_path;                // resolved and absolute
  std::optional<std::filesystem::path> token_from;  // --token-from
  bool allow_insecure_ws = false;                   // --allow-insecure-ws
};

// The forced string value of `key` in the domain "com.zedeviv", or none
// (not forced, not a string, or empty). Managed preferences that are not
// protected are ignored with a warning.
std::optional<SecretString> managed_preference(std::string_view key);

// The last qualifying token in the last 64 KiB of `path`: "PELM-ENROLL:"
// followed by 43 characters of A-Z, a-z, 0-9, "_" and "-". None when no
// occurrence qualifies; the error of open, stat, seek or read otherwise.
std::expected<std::optional<SecretString>, pelm_base::error::OsError> baked_token(
    const std::filesystem::path& path);
// The search of baked_token over bytes already read.
std::optional<SecretString> find_baked_token(std::string_view tail);

class ProvisionError {
 public:
  explicit ProvisionError(std::string text) : text_(std::move(text)) {}
  const std::string& to_string() const { return text_; }

 private:
  std::string text_;
};

// Writes the configuration (when missing) and the device file, prints
// "initialized unregistered device <swid>" or "preserved registered device
// <enrollment id>" on standard output and gives that line (without its line
// break). Nothing is printed on failure.
pelm_base::async::Task<std::expected<std::string, ProvisionError>> initialize_device(
    InitOptions options);
// The same, blocking (what initialize_device runs on the blocking pool).
std::expected<std::string, ProvisionError> initialize_device_blocking(InitOptions options);

}  // namespace pelm_service::provision
