// An administrator authorization obtained through the system's prompt and
// handed to the service in external form (64 lowercase hexadecimal
// characters), which the service checks itself.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "pelm-base/src/expected.hpp"

namespace linux_host::admin_prompt {
class Authorization;
}

namespace pelm_platform::mac::authorization {

class AuthorizationError {
 public:
  enum class Kind { Cancelled, Failed };
  static AuthorizationError cancelled() { return {Kind::Cancelled, 0}; }
  static AuthorizationError failed(std::int32_t status) { return {Kind::Failed, status}; }
  Kind kind() const { return kind_; }
  std::int32_t status() const { return status_; }
  // "cancelled", "failed with status <n>".
  std::string to_string() const;
  bool operator==(const AuthorizationError&) const = default;

 private:
  AuthorizationError(Kind kind, std::int32_t status) : kind_(kind), status_(status) {}
  Kind kind_;
  std::int32_t status_;
};

inline constexpr std::int32_t kStatusCanceled = -60006;

class AdminAuthorization {
 public:
  // Asks for the administrator right with `prompt` shown in the dialog.
  static std::expected<AdminAuthorization, AuthorizationError> acquire(const std::string& prompt);

  AdminAuthorization(AdminAuthorization&&) noexcept;
  AdminAuthorization& operator=(AdminAuthorization&&) noexcept;
  AdminAuthorization(const AdminAuthorization&) = delete;
  AdminAuthorization& operator=(const AdminAuthorization&) = delete;
  // Frees the reference, destroying its rights.
  ~AdminAuthorization();

  // 64 lowercase hexadecimal characters; nothing when it cannot be exported.
  std::optional<std::string> external_form() const;

 private:
  AdminAuthorization(std::unique_ptr<linux_host::admin_prompt::Authorization> auth,
                     std::optional<std::string> form);
  std::unique_ptr<linux_host::admin_prompt::Authorization> auth_;
  std::optional<std::string> form_;
};

}  // namespace pelm_platform::mac::authorization
