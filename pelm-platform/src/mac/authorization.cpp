#include "pelm-platform/src/mac/authorization.hpp"

#include "linux-host/facilities/pkexec/admin_prompt.hpp"
#include "linux-host/session/chooser.hpp"
#include "linux-host/stores/admin_authorizations/external_form.hpp"
#include "pelm-base/src/secret/secret.hpp"

namespace pelm_platform::mac::authorization {

namespace prompt = linux_host::admin_prompt;

std::string AuthorizationError::to_string() const {
  return kind_ == Kind::Cancelled ? "cancelled" : "failed with status " + std::to_string(status_);
}

AdminAuthorization::AdminAuthorization(std::unique_ptr<prompt::Authorization> auth,
                                       std::optional<std::string> form)
    : auth_(std::move(auth)), form_(std::move(form)) {}

AdminAuthorization::AdminAuthorization(AdminAuthorization&&) noexcept = default;
AdminAuthorization& AdminAuthorization::operator=(AdminAuthorization&& other) noexcept {
  if (this != &other) {
    if (auth_) auth_->free(true);
    if (form_) pelm_base::secret::wipe(*form_);
    auth_ = std::move(other.auth_);
    form_ = std::move(other.form_);
  }
  return *this;
}

AdminAuthorization::~AdminAuthorization() {
  if (auth_) auth_->free(true);
  if (form_) pelm_base::secret::wipe(*form_);
}

std::expected<AdminAuthorization, AuthorizationError> AdminAuthorization::acquire(
    const std::string& prompt_text) {
  std::unique_ptr<prompt::Authorization> auth;
  const std::int32_t created = prompt::system_prompt()->create(auth);
  if (created != prompt::kStatusSuccess || !auth) {
    return std::unexpected(AuthorizationError::failed(created));
  }
  const prompt::RightRequest right{
      .name = "system.privilege.admin",
      .value = "",
      .prompt = prompt_text,
      .flags =
          prompt::kFlagInteractionAllowed | prompt::kFlagExtendRights | prompt::kFlagPreAuthorize,
  };
  const std::int32_t status = auth->copy_rights(right);
  auto fail = [&](std::int32_t s) {
    auth->free(true);
    return std::unexpected(s == prompt::kStatusCanceled ? AuthorizationError::cancelled()
                                                        : AuthorizationError::failed(s));
  };
  if (status != prompt::kStatusSuccess) return fail(status);
  // The form the service checks is registered now, while the right is held
  // (on this platform the registration is where the desktop's prompt shows).
  auto form = linux_host::authorization::register_external_form(*auth);
  if (!form) return fail(form.error());
  std::string text = linux_host::authorization::hex(*form);
  pelm_base::secret::secure_zero(form->data(), form->size());
  return AdminAuthorization(std::move(auth), std::move(text));
}

std::optional<std::string> AdminAuthorization::external_form() const { return form_; }

}  // namespace pelm_platform::mac::authorization
